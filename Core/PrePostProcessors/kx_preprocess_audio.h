// Audio pre-processor: a waveform of one raw element type becomes a log-mel spectrogram
// tensor [1, InputH, InputW, 1] (time frames by mel bands), as floats or quantised bytes.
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

	// One tensor with the input's id and name, borrowing this object's buffer until the next call.
	BasicTensorVector forward( const BasicTensor &input ) override;

	// Reads the settings of model input `index`, prepares the filterbank and the output buffer.
	void configure( const json &params, size_t index ) override;

	class AudioPreproc_impl;

private:
	std::unique_ptr< AudioPreproc_impl > m_impl;
};

}  // namespace KX
