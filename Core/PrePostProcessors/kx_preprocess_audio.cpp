#include "Core/PrePostProcessors/kx_preprocess_audio.h"

namespace KX
{

// Placeholder until the spectrogram pipeline lands: an audio input is refused at configuration.
struct AudioPreprocess::AudioPreproc_impl
{
};

AudioPreprocess::AudioPreprocess() : m_impl( std::make_unique< AudioPreproc_impl >() ) {}

AudioPreprocess::~AudioPreprocess() = default;

void AudioPreprocess::configure( const json &, size_t )
{
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotImplemented,
		"Audio pre-processing is not available in this build" );
}

BasicTensorVector AudioPreprocess::forward( const BasicTensor & )
{
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotImplemented,
		"Audio pre-processing is not available in this build" );
}

}  // namespace KX
