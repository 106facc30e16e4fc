// Squared-magnitude spectrogram of a waveform: periodic Hann windows of W samples every S
// samples, each zero-padded to the next power of two and transformed by a real FFT.
#pragma once

#include <complex>
#include <vector>

#include <unsupported/Eigen/FFT>

namespace KX
{

class Spectrogram
{
public:
	// Sets window length and step; refuses (and becomes uninitialised) when the window is
	// shorter than 2 or longer than 2^30 samples, or the step below 1.
	bool Initialize( int window_length, int step_length );

	// One row per full window of `input` (window k covers samples [k*S, k*S + W)); each row
	// holds Re^2 + Im^2 of the FFT bins 0 .. Nfft/2. False, `output` untouched, when not initialised.
	bool ComputeSquaredMagnitudeSpectrogram( const std::vector< double > &input,
		std::vector< std::vector< double > > *output );

	// FFT length for a window: the smallest power of two not below it (at most 2^30).
	static int fftLengthFor( int window_length );

	// Bins per row (Nfft/2 + 1); 0 when not initialised.
	int output_frequency_channels() const { return m_initialized ? m_fftLength / 2 + 1 : 0; }

private:
	bool m_initialized = false;
	int m_windowLength = 0;
	int m_stepLength = 0;
	int m_fftLength = 0;
	std::vector< double > m_window;                    // Hann weights, W entries
	std::vector< double > m_fftInput;                  // windowed, zero-padded samples
	std::vector< std::complex< double > > m_fftOutput; // Nfft/2 + 1 bins
	Eigen::FFT< double > m_fft;
};

}  // namespace KX
