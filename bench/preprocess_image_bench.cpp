// Image pre-processing of JPEG frames against a bare libjpeg-turbo decode of the same file.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Core/PrePostProcessors/kx_preprocess_base.h"
#include "tests/cpp/support/kx_test_jpeg.h"

namespace
{

std::string jpegOfSize( int side )
{
	return kxtest::jpegEncode( kxtest::rgbPicture( side, side ), side, side, 3, JCS_RGB, 90 );
}

// Decode only: the library's defaults, RGB output, into a buffer allocated once.
void BM_JpegDecodeBare( benchmark::State &state )
{
	const int side = static_cast< int >( state.range( 0 ) );
	const std::string jpeg = jpegOfSize( side );
	std::vector< unsigned char > out( static_cast< size_t >( side ) * side * 3 );
	for( auto _ : state )
	{
		// The decompressor is created and destroyed in each pass, so its setup counts towards the
		// measured time.
		jpeg_decompress_struct cinfo;
		jpeg_error_mgr err;
		// Must be in place before jpeg_create_decompress, which can already report errors through
		// it. The standard handler ends the process on a fatal error.
		cinfo.err = jpeg_std_error( &err );
		jpeg_create_decompress( &cinfo );
		jpeg_mem_src( &cinfo, reinterpret_cast< const unsigned char * >( jpeg.data() ), jpeg.size() );
		jpeg_read_header( &cinfo, TRUE );
		// jpeg_read_header sets default output settings, so this has to come after it, and before
		// jpeg_start_decompress, which acts on it.
		cinfo.out_color_space = JCS_RGB;
		jpeg_start_decompress( &cinfo );
		while( cinfo.output_scanline < cinfo.output_height )
		{
			// Rows are packed without padding: at side 224, row 10 starts at byte 10 * 224 * 3 =
			// 6720. jpeg_read_scanlines advances output_scanline, which moves this pointer and
			// ends the loop.
			JSAMPROW row = out.data() + static_cast< size_t >( cinfo.output_scanline ) * side * 3;
			jpeg_read_scanlines( &cinfo, &row, 1 );
		}
		jpeg_finish_decompress( &cinfo );
		jpeg_destroy_decompress( &cinfo );
		benchmark::DoNotOptimize( out.data() );
	}
}

// Encoding, configuration and filling the frame happen once before the loop, so the timing covers
// forward and the release of its output.
void preprocessRun( benchmark::State &state, const KX::json &pre )
{
	const int side = static_cast< int >( state.range( 0 ) );
	const std::string jpeg = jpegOfSize( side );
	KX::json params = { { "MODEL_PARAMETERS",
		{ { { "ModelInputN", 1 }, { "ModelInputH", side }, { "ModelInputW", side }, { "ModelInputC", 3 } } } } };
	params[ "PRE_PROCESS" ] = { pre };
	KX::Preprocess preprocess( params );
	KX::BasicTensorVector frame( 1 );
	// The frame carries the compressed file, so its shape is the JPEG's length in bytes, not the
	// picture's dimensions.
	frame[ 0 ].alloc< signed char >( 0, "", { jpeg.size() } );
	std::memcpy( frame[ 0 ].data(), jpeg.data(), jpeg.size() );
	for( auto _ : state )
	{
		KX::BasicTensorVector out = preprocess.forward( frame );
		benchmark::DoNotOptimize( out[ 0 ].data() );
	}
}

// Normalised float NHWC: scaled by 1/255, then per-channel mean and standard deviation.
void BM_ImagePreprocessFloat( benchmark::State &state )
{
	// For example, a first-channel byte of 255 scales to 1.0 and becomes (1.0 - 0.485) / 0.229,
	// about 2.25.
	preprocessRun( state, { { "InputScaleEn", true }, { "InputNormMean", { 0.485, 0.456, 0.406 } },
							  { "InputNormStd", { 0.229, 0.224, 0.225 } } } );
}

// Quantised model input that is an identity: decoded bytes pass through.
void BM_ImagePreprocessUint8PassThrough( benchmark::State &state )
{
	preprocessRun( state, { { "InputQuantEn", true } } );
}

}  // namespace

BENCHMARK( BM_JpegDecodeBare )->Arg( 224 )->Arg( 640 )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_ImagePreprocessFloat )->Arg( 224 )->Arg( 640 )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_ImagePreprocessUint8PassThrough )->Arg( 224 )->Arg( 640 )->Unit( benchmark::kMicrosecond );

BENCHMARK_MAIN();
