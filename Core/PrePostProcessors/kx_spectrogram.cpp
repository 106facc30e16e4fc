/*
 * Initialize prepares the weights, buffers and FFT settings that each compute call reuses.
 * Computing overwrites the shared FFT buffers, so concurrent calls need separate objects. Input
 * shorter than one window succeeds with zero rows.
 */
#include "Core/PrePostProcessors/kx_spectrogram.h"

#include <cmath>

namespace KX
{

int Spectrogram::fftLengthFor( int window_length )
{
	int n = 1;
	// The 2^30 bound keeps the shift from overflowing; 400 gives 512.
	while( n < window_length && n < ( 1 << 30 ) )
		n <<= 1;
	return n;
}

bool Spectrogram::Initialize( int window_length, int step_length )
{
	// Above 2^30 samples the FFT length would not fit an int.
	if( window_length < 2 || window_length > ( 1 << 30 ) || step_length < 1 )
	{
		m_initialized = false;
		return false;
	}
	// Stored before the early return, so a new step applies without a rebuild.
	m_stepLength = step_length;
	if( m_initialized && window_length == m_windowLength )
		return true;  // same window: keep weights and FFT plan

	m_windowLength = window_length;
	m_fftLength = fftLengthFor( window_length );

	m_window.resize( static_cast< size_t >( window_length ) );
	constexpr double twoPi = 6.283185307179586;
	for( int i = 0; i < window_length; i++ )
		m_window[ i ] = 0.5 - 0.5 * std::cos( twoPi * i / window_length );

	// Clears old samples too: going from 512 to 400 keeps length 512, but entries 400 to 511 must
	// become zero.
	m_fftInput.assign( static_cast< size_t >( m_fftLength ), 0.0 );
	m_fftOutput.resize( static_cast< size_t >( m_fftLength / 2 + 1 ) );
	// Without this flag fwd would write all m_fftLength bins, past the end of m_fftOutput.
	m_fft.SetFlag( Eigen::FFT< double >::HalfSpectrum );
	m_initialized = true;
	return true;
}

bool Spectrogram::ComputeSquaredMagnitudeSpectrogram( const std::vector< double > &input,
	std::vector< std::vector< double > > *output )
{
	if( !m_initialized || output == nullptr )
		return false;

	const size_t W = static_cast< size_t >( m_windowLength );
	const size_t S = static_cast< size_t >( m_stepLength );
	// The size test prevents unsigned wraparound. With 1000 samples, W 400 and S 160, 1 + 600 /
	// 160 gives 4 rows.
	const size_t rows = input.size() < W ? 0 : 1 + ( input.size() - W ) / S;
	const size_t bins = m_fftOutput.size();

	output->resize( rows );
	for( size_t r = 0; r < rows; r++ )
	{
		const double *samples = input.data() + r * S;
		for( size_t i = 0; i < W; i++ )
			m_fftInput[ i ] = samples[ i ] * m_window[ i ];  // tail beyond W stays zero

		m_fft.fwd( m_fftOutput.data(), m_fftInput.data(), m_fftLength );

		auto &row = ( *output )[ r ];
		row.resize( bins );
		for( size_t m = 0; m < bins; m++ )
		{
			const double re = m_fftOutput[ m ].real();
			const double im = m_fftOutput[ m ].imag();
			row[ m ] = re * re + im * im;
		}
	}
	return true;
}

}  // namespace KX
