// One default audio frame (15600 int16 samples to a [1, 96, 64, 1] log-mel tensor) against the
// FFT work it contains (96 real FFTs of 512 points).
#include <benchmark/benchmark.h>

#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include <unsupported/Eigen/FFT>

#include "Core/PrePostProcessors/kx_preprocess_audio.h"

namespace
{

// The fixed seed gives both benchmarks the same samples, so their figures rest on equal input.
std::vector< int16_t > noise()
{
	std::mt19937 gen( 1 );
	std::uniform_int_distribution< int > dist( -32768, 32767 );
	std::vector< int16_t > v( 15600 );
	for( auto &x : v )
		x = static_cast< int16_t >( dist( gen ) );
	return v;
}

void AudioFrame( benchmark::State &state )
{
	KX::AudioPreprocess pp;
	pp.configure( { { "PRE_PROCESS", { { { "InputType", "Audio" }, { "InputH", 96 }, { "InputW", 64 },
								   { "InputRawDataType", "KX_INT16" } } } } },
		0 );
	const auto samples = noise();
	KX::BasicTensor frame;
	// The tensor holds raw bytes, so its one dimension is 15600 * 2 = 31200; InputRawDataType
	// above names the sample type.
	frame.alloc< signed char >( 0, "", { samples.size() * sizeof( int16_t ) } );
	std::memcpy( frame.data(), samples.data(), frame.byte_size() );
	for( auto _ : state )
	{
		auto out = pp.forward( frame );
		benchmark::DoNotOptimize( out[ 0 ].data() );
	}
}
BENCHMARK( AudioFrame );

void FftOnly( benchmark::State &state )
{
	const auto samples = noise();
	Eigen::FFT< double > fft;
	// Limits fwd to 512 / 2 + 1 = 257 bins; without it the mirrored half would be written past the
	// end of out.
	fft.SetFlag( Eigen::FFT< double >::HalfSpectrum );
	std::vector< double > in( 512, 0.0 );
	std::vector< std::complex< double > > out( 257 );
	for( auto _ : state )
	{
		for( size_t r = 0; r < 96; r++ )
		{
			// The last window starts at 95 * 160 = 15200 and ends exactly with the input. Elements
			// 400 to 511 keep their initial zeros as padding.
			for( size_t i = 0; i < 400; i++ )
				in[ i ] = samples[ r * 160 + i ];
			fft.fwd( out.data(), in.data(), 512 );
			benchmark::DoNotOptimize( out.data() );
		}
	}
}
BENCHMARK( FftOnly );

}  // namespace

BENCHMARK_MAIN();
