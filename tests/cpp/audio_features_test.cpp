#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "Core/PrePostProcessors/kx_mel_filterbank.h"
#include "Core/PrePostProcessors/kx_spectrogram.h"

namespace
{

using Rows = std::vector< std::vector< double > >;

std::vector< double > randomSamples( size_t n, unsigned seed )
{
	std::mt19937 gen( seed );
	std::uniform_real_distribution< double > dist( -1.0, 1.0 );
	std::vector< double > v( n );
	for( auto &x : v )
		x = dist( gen );
	return v;
}

// Plain O(N^2) DFT of each periodic-Hann-weighted window, zero-padded to nfft.
Rows naiveSpectrogram( const std::vector< double > &x, int W, int S, int nfft )
{
	const double pi = std::acos( -1.0 );
	Rows rows;
	for( size_t start = 0; start + W <= x.size(); start += S )
	{
		std::vector< double > row( nfft / 2 + 1 );
		for( int m = 0; m <= nfft / 2; m++ )
		{
			std::complex< double > acc = 0;
			for( int n = 0; n < W; n++ )
			{
				const double w = 0.5 - 0.5 * std::cos( 2 * pi * n / W );
				acc += x[ start + n ] * w * std::polar( 1.0, -2 * pi * double( m ) * n / nfft );
			}
			row[ m ] = std::norm( acc );
		}
		rows.push_back( row );
	}
	return rows;
}

double mel( double f )
{
	return 1127.0 * std::log( 1.0 + f / 700.0 );
}

// The mel weighting written out bin by bin, without precomputed tables.
std::vector< double > naiveFilterbank( const std::vector< double > &row, int L, double rate, int C, double lo, double hi )
{
	std::vector< double > centre( C + 1 );
	for( int i = 0; i <= C; i++ )
		centre[ i ] = mel( lo ) + ( mel( hi ) - mel( lo ) ) * ( i + 1 ) / ( C + 1 );
	const double hz = rate / ( 2.0 * ( L - 1 ) );
	const int start = int( 1.5 + lo / hz ), end = int( hi / hz );
	std::vector< double > out( C, 0.0 );
	for( int i = start; i <= end; i++ )
	{
		const double m = mel( i * hz );
		int band = -1;
		while( band + 1 < C && centre[ band + 1 ] < m )
			band++;
		const double w = band >= 0 ? ( centre[ band + 1 ] - m ) / ( centre[ band + 1 ] - centre[ band ] )
									: ( centre[ 0 ] - m ) / ( centre[ 0 ] - mel( lo ) );
		const double v = std::sqrt( row[ i ] );
		if( band >= 0 )
			out[ band ] += v * w;
		if( band + 1 < C )
			out[ band + 1 ] += v - v * w;
	}
	return out;
}

double maxAbs( const Rows &rows )
{
	double m = 0;
	for( const auto &r : rows )
		for( double v : r )
			m = std::max( m, std::fabs( v ) );
	return m;
}

}  // namespace

TEST( Spectrogram, MatchesNaiveDftOnRandomInput )
{
	struct Case
	{
		int W, S, samples, nfft;
	};
	const Case cases[] = {
		{ 400, 160, 15600, 512 },  // the audio defaults: 96 rows of 257 bins
		{ 512, 100, 2000, 512 },   // window already a power of two
		{ 513, 513, 2100, 1024 },  // one past a power of two, no overlap
		{ 2, 1, 7, 2 },            // smallest window
		{ 3, 5, 20, 4 },           // step longer than the window skips samples
		{ 100, 7, 100, 128 },      // exactly one window
	};
	unsigned seed = 1;
	for( const auto &c : cases )
	{
		SCOPED_TRACE( "W=" + std::to_string( c.W ) + " S=" + std::to_string( c.S ) );
		const auto x = randomSamples( c.samples, seed++ );
		KX::Spectrogram sp;
		ASSERT_TRUE( sp.Initialize( c.W, c.S ) );
		EXPECT_EQ( sp.output_frequency_channels(), c.nfft / 2 + 1 );
		Rows got;
		ASSERT_TRUE( sp.ComputeSquaredMagnitudeSpectrogram( x, &got ) );
		const Rows want = naiveSpectrogram( x, c.W, c.S, c.nfft );
		ASSERT_EQ( got.size(), want.size() );
		EXPECT_EQ( got.size(), size_t( 1 + ( c.samples - c.W ) / c.S ) );
		const double scale = maxAbs( want );
		for( size_t r = 0; r < want.size(); r++ )
		{
			ASSERT_EQ( got[ r ].size(), want[ r ].size() );
			for( size_t m = 0; m < want[ r ].size(); m++ )
				ASSERT_NEAR( got[ r ][ m ], want[ r ][ m ], 1e-10 * scale ) << "row " << r << " bin " << m;
		}
	}
}

TEST( Spectrogram, RefusalAndReinitialisation )
{
	const auto x = randomSamples( 64, 7 );
	Rows out = { { 42.0 } };
	KX::Spectrogram sp;
	EXPECT_FALSE( sp.ComputeSquaredMagnitudeSpectrogram( x, &out ) ) << "never initialised";
	EXPECT_EQ( out, Rows( { { 42.0 } } ) );

	struct Case
	{
		int W, S;
		bool ok;
	};
	const Case cases[] = { { 1, 1, false }, { 0, 1, false }, { -4, 1, false }, { 2, 0, false }, { 16, -1, false },
		{ ( 1 << 30 ) + 1, 1, false }, { 2, 1, true }, { 16, 8, true } };
	for( const auto &c : cases )
	{
		ASSERT_TRUE( sp.Initialize( 8, 4 ) );
		EXPECT_EQ( sp.Initialize( c.W, c.S ), c.ok ) << c.W << "," << c.S;
		// A refused initialisation leaves no usable earlier state behind.
		out = { { 42.0 } };
		EXPECT_EQ( sp.ComputeSquaredMagnitudeSpectrogram( x, &out ), c.ok );
		if( !c.ok )
		{
			EXPECT_EQ( out, Rows( { { 42.0 } } ) );
		}
	}

	// Input shorter than a window: no rows, and stale rows are dropped.
	ASSERT_TRUE( sp.Initialize( 100, 10 ) );
	out = { { 1.0 }, { 2.0 } };
	EXPECT_TRUE( sp.ComputeSquaredMagnitudeSpectrogram( x, &out ) );
	EXPECT_TRUE( out.empty() );

	// Switching window and step between calls gives the result of a fresh object.
	ASSERT_TRUE( sp.Initialize( 20, 3 ) );
	ASSERT_TRUE( sp.ComputeSquaredMagnitudeSpectrogram( x, &out ) );
	ASSERT_TRUE( sp.Initialize( 9, 5 ) );
	ASSERT_TRUE( sp.ComputeSquaredMagnitudeSpectrogram( x, &out ) );
	KX::Spectrogram fresh;
	Rows want;
	ASSERT_TRUE( fresh.Initialize( 9, 5 ) );
	ASSERT_TRUE( fresh.ComputeSquaredMagnitudeSpectrogram( x, &want ) );
	EXPECT_EQ( out, want );
}

TEST( Spectrogram, SineEnergySitsInItsBin )
{
	// 1 kHz at 16 kHz with a 512-point FFT lies on bin 32.
	std::vector< double > x( 512 );
	const double pi = std::acos( -1.0 );
	for( size_t n = 0; n < x.size(); n++ )
		x[ n ] = std::sin( 2 * pi * 1000.0 * n / 16000.0 );
	KX::Spectrogram sp;
	ASSERT_TRUE( sp.Initialize( 512, 512 ) );
	Rows out;
	ASSERT_TRUE( sp.ComputeSquaredMagnitudeSpectrogram( x, &out ) );
	ASSERT_EQ( out.size(), 1u );
	const auto &row = out[ 0 ];
	const auto peak = std::max_element( row.begin(), row.end() ) - row.begin();
	EXPECT_EQ( peak, 32 );
	// Hann window of a full-period sine: |X[32]| = N/4 (the window's mean times N/2).
	EXPECT_NEAR( row[ 32 ], std::pow( 512.0 / 4, 2 ), 1e-6 );
}

TEST( MfccMelFilterbank, DefaultGeometry )
{
	KX::MfccMelFilterbank fb;
	ASSERT_TRUE( fb.Initialize( 257, 16000, 64, 125, 7500 ) );
	EXPECT_EQ( fb.startIndex(), 5 );
	EXPECT_EQ( fb.endIndex(), 240 );

	// The upper edge reaches past the last bin at 8031.25 Hz and beyond.
	for( double hi : { 8031.25, 8500.0 } )
	{
		ASSERT_TRUE( fb.Initialize( 257, 16000, 64, 125, hi ) );
		std::vector< double > out;
		fb.Compute( std::vector< double >( 257, 1.0 ), &out );
		EXPECT_TRUE( out.empty() ) << hi;
	}
}

TEST( MfccMelFilterbank, MatchesNaiveWeightingOnRandomRows )
{
	struct Case
	{
		int L;
		double rate;
		int C;
		double lo, hi;
		int rowLength;
	};
	const Case cases[] = {
		{ 257, 16000, 64, 125, 7500, 257 },  // the audio defaults
		{ 513, 16000, 40, 0, 8000, 513 },    // full range, upper edge on the last bin
		{ 257, 16000, 1, 300, 3000, 257 },   // one band: every bin feeds band 0 or nothing
		{ 33, 8000, 16, 100, 3900, 33 },     // more bands than bins per band
		{ 257, 16000, 8, 125, 7500, 300 },   // rows longer than configured
		{ 65, 16000, 10, 1000, 12000, 200 }, // upper edge beyond this input length: longer rows mapped on the fly
	};
	unsigned seed = 100;
	for( const auto &c : cases )
	{
		SCOPED_TRACE( "L=" + std::to_string( c.L ) + " C=" + std::to_string( c.C ) );
		KX::MfccMelFilterbank fb;
		ASSERT_TRUE( fb.Initialize( c.L, c.rate, c.C, c.lo, c.hi ) );
		auto row = randomSamples( c.rowLength, seed++ );
		for( auto &v : row )
			v = v * v * 1e4;  // squared magnitudes
		std::vector< double > got = { -1.0 };
		fb.Compute( row, &got );
		const auto want = naiveFilterbank( row, c.L, c.rate, c.C, c.lo, c.hi );
		ASSERT_EQ( got.size(), want.size() );
		for( size_t b = 0; b < want.size(); b++ )
			EXPECT_NEAR( got[ b ], want[ b ], 1e-12 * ( 1 + std::fabs( want[ b ] ) ) ) << "band " << b;
	}
}

TEST( MfccMelFilterbank, RefusalsLeaveOutputUntouched )
{
	struct Case
	{
		int L;
		double rate;
		int C;
		double lo, hi;
	};
	const double nan = std::nan( "" );
	const Case refused[] = {
		{ 257, 16000, 0, 125, 7500 },    // no channel
		{ 257, 0, 64, 125, 7500 },       // rate zero
		{ 257, -16000, 64, 125, 7500 },  // rate negative
		{ 257, nan, 64, 125, 7500 },     // rate not a number
		{ 1, 16000, 64, 125, 7500 },     // too few bins
		{ 257, 16000, 64, -1, 7500 },    // negative lower edge
		{ 257, 16000, 64, 7500, 7500 },  // empty range
		{ 257, 16000, 64, 7500, 125 },   // reversed range
		{ 257, 16000, 64, nan, 7500 },
		{ 257, 16000, 64, 125, nan },
	};
	const std::vector< double > row( 257, 4.0 );
	for( const auto &c : refused )
	{
		KX::MfccMelFilterbank fb;
		ASSERT_TRUE( fb.Initialize( 257, 16000, 64, 125, 7500 ) );
		EXPECT_FALSE( fb.Initialize( c.L, c.rate, c.C, c.lo, c.hi ) );
		std::vector< double > out = { 9.0 };
		fb.Compute( row, &out );
		EXPECT_EQ( out, std::vector< double >( { 9.0 } ) ) << "refused configuration must not compute";
	}

	// Rows that end at or before the upper edge's bin are not computed either.
	KX::MfccMelFilterbank fb;
	std::vector< double > out = { 9.0 };
	fb.Compute( row, &out );
	EXPECT_EQ( out, std::vector< double >( { 9.0 } ) ) << "never initialised";
	ASSERT_TRUE( fb.Initialize( 257, 16000, 64, 125, 7500 ) );
	fb.Compute( std::vector< double >( 240, 1.0 ), &out );
	EXPECT_EQ( out, std::vector< double >( { 9.0 } ) );
	fb.Compute( std::vector< double >( 241, 0.0 ), &out );
	EXPECT_EQ( out, std::vector< double >( 64, 0.0 ) );
}
