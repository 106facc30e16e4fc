/*
 * Spreads the magnitudes of a spectrum row over overlapping triangular mel bands. Initialize must
 * succeed first: it derives the band centres and bin range and tabulates binMap's result for the
 * bins of the declared row length. Compute then makes one pass over the range, giving part of a
 * bin to its band and the rest to the next one.
 */
#include "Core/PrePostProcessors/kx_mel_filterbank.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace KX
{

namespace
{

// Truncates toward zero, saturating at the int range (NaN gives INT_MAX).
int truncateToInt( double v )
{
	// Written as a negation so that NaN, which fails the comparison, also takes this branch
	// instead of an undefined cast.
	if( !( v < static_cast< double >( INT_MAX ) ) )
		return INT_MAX;
	if( v <= static_cast< double >( INT_MIN ) )
		return INT_MIN;
	return static_cast< int >( v );
}

}  // namespace

double MfccMelFilterbank::FreqToMel( double freq )
{
	return 1127.0 * std::log( 1.0 + freq / 700.0 );
}

bool MfccMelFilterbank::Initialize( int input_length, double input_sample_rate, int output_channel_count,
	double lower_frequency_limit, double upper_frequency_limit )
{
	m_initialized = false;
	if( output_channel_count < 1 || !( input_sample_rate > 0 ) || input_length < 2 ||
		!( lower_frequency_limit >= 0 ) || !( upper_frequency_limit > lower_frequency_limit ) )
		return false;

	m_channels = output_channel_count;
	m_melLow = FreqToMel( lower_frequency_limit );
	const double melHigh = FreqToMel( upper_frequency_limit );
	const double melSpan = melHigh - m_melLow;
	// One entry more than channels: the last one equals the upper limit and serves as the falling
	// edge of the last band.
	m_centres.resize( static_cast< size_t >( m_channels ) + 1 );
	for( int i = 0; i <= m_channels; i++ )
		m_centres[ i ] = m_melLow + melSpan * ( i + 1 ) / ( m_channels + 1 );

	m_hzPerBin = input_sample_rate / ( 2.0 * ( input_length - 1 ) );
	// With 16000 Hz and 257 bins a bin spans 31.25 Hz: a lower limit of 20 Hz gives 1.5 + 0.64, so
	// bin 2; an upper limit of 4000 Hz gives bin 128.
	m_startIndex = truncateToInt( 1.5 + lower_frequency_limit / m_hzPerBin );
	m_endIndex = truncateToInt( upper_frequency_limit / m_hzPerBin );

	// Tables for the bins a row of input_length holds; longer rows are mapped on the fly.
	const int tableEnd = std::min( m_endIndex, input_length - 1 );
	const size_t tableSize = tableEnd >= m_startIndex ? static_cast< size_t >( tableEnd - m_startIndex ) + 1 : 0;
	m_band.resize( tableSize );
	m_weight.resize( tableSize );
	for( size_t k = 0; k < tableSize; k++ )
		binMap( m_startIndex + static_cast< int >( k ), m_band[ k ], m_weight[ k ] );

	m_initialized = true;
	return true;
}

void MfccMelFilterbank::binMap( int i, int &band, double &weight ) const
{
	const double mel = FreqToMel( i * m_hzPerBin );
	// Only centres 0 .. channels-1 can start a band: a bin at the upper edge stays in the last one.
	const auto first = m_centres.begin();
	band = static_cast< int >( std::lower_bound( first, first + m_channels, mel ) - first ) - 1;
	if( band >= 0 )
		weight = ( m_centres[ band + 1 ] - mel ) / ( m_centres[ band + 1 ] - m_centres[ band ] );
	else
		weight = ( m_centres[ 0 ] - mel ) / ( m_centres[ 0 ] - m_melLow );
}

void MfccMelFilterbank::Compute( const std::vector< double > &input, std::vector< double > *output ) const
{
	if( !m_initialized || output == nullptr || input.size() <= static_cast< size_t >( m_endIndex ) )
		return;

	output->assign( static_cast< size_t >( m_channels ), 0.0 );
	double *out = output->data();
	const size_t tableCount = m_band.size();
	// A 64-bit counter, since m_endIndex can be INT_MAX and an int could not step past it.
	for( long long i = m_startIndex; i <= m_endIndex; i++ )
	{
		const size_t k = static_cast< size_t >( i - m_startIndex );
		int band;
		double weight;
		if( k < tableCount )
		{
			band = m_band[ k ];
			weight = m_weight[ k ];
		}
		else
			binMap( static_cast< int >( i ), band, weight );

		const double v = std::sqrt( input[ i ] );
		const double weighted = v * weight;
		if( band >= 0 )
			out[ band ] += weighted;
		// The last band has no successor, so the rest of its bins is dropped. For band -1 this
		// line alone feeds channel 0.
		if( band + 1 < m_channels )
			out[ band + 1 ] += v - weighted;
	}
}

}  // namespace KX
