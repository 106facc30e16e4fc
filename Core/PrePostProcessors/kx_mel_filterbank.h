// Triangular mel-band weighting of one spectrum row. Band edges are spaced evenly on the
// mel scale mel(f) = 1127 ln(1 + f/700) between a lower and an upper frequency; each bin
// in range feeds the magnitude (square root of the squared magnitude) to its two bands.
#pragma once

#include <vector>

namespace KX
{

class MfccMelFilterbank
{
public:
	// Prepares the bands for rows of `input_length` bins spanning 0 .. rate/2. Refuses (and
	// becomes uninitialised) when channels < 1, rate <= 0, input_length < 2, lower < 0 or
	// upper <= lower.
	bool Initialize( int input_length, double input_sample_rate, int output_channel_count,
		double lower_frequency_limit, double upper_frequency_limit );

	// `output` becomes the channel values of `input`; untouched when not initialised or
	// when `input` does not reach the bin of the upper frequency.
	void Compute( const std::vector< double > &input, std::vector< double > *output ) const;

	// First and last bin that feeds a band.
	int startIndex() const { return m_startIndex; }
	int endIndex() const { return m_endIndex; }

	static double FreqToMel( double freq );

private:
	// Band of bin i (the last one whose centre lies below the bin's mel value, -1 before the
	// first) and the share of the bin's value that goes to that band.
	void binMap( int i, int &band, double &weight ) const;

	bool m_initialized = false;
	int m_channels = 0;
	double m_hzPerBin = 0;
	double m_melLow = 0;
	int m_startIndex = 0;
	int m_endIndex = -1;
	std::vector< double > m_centres;  // channels + 1 band centres, in mel
	std::vector< int > m_band;        // per bin from m_startIndex on, as far as the input length
	std::vector< double > m_weight;
};

}  // namespace KX
