// "InputType" "Audio": a waveform frame becomes a log-mel spectrogram tensor [1, H, W, 1].
#pragma once

#include <memory>

#include "Core/PrePostProcessors/kx_preprocess_base.h"

namespace KX
{

class AudioPreprocess : public PreprocessBase
{
public:
	AudioPreprocess();
	~AudioPreprocess() override;
	BasicTensorVector forward( const BasicTensor &input ) override;
	void configure( const json &params, size_t index ) override;

	struct AudioPreproc_impl;

private:
	std::unique_ptr< AudioPreproc_impl > m_impl;
};

}  // namespace KX
