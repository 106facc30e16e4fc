// The JPEG pre-processor: the input is one frame handed to image pre-processors of an 8x8
// three-channel model in several configurations (normalised floats, quantised bytes, turned,
// NCHW and SLICE2), and to the decoder alone for pictures of any size up to a cap. A refused
// frame must leave each pre-processor usable for the next.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Core/PrePostProcessors/kx_preprocess_base.h"
#include "Utilities/kx_image_utils.h"
#include "Utilities/kx_tensor_structs.h"
#include "support/kx_fuzz_support.h"

namespace
{

using KX::json;

// Largest picture the decoder alone decodes (values: width * height * 3).
constexpr uint64_t DECODE_CAP = uint64_t( 1 ) << 22;

json modelOf( const json &pre )
{
	return { { "ConfigVersion", 8 },
		{ "MODEL_PARAMETERS", { { { "ModelInputN", 1 }, { "ModelInputH", 8 }, { "ModelInputW", 8 }, { "ModelInputC", 3 } } } },
		{ "PRE_PROCESS", { pre } } };
}

std::vector< std::unique_ptr< KX::Preprocess > > &preprocessors()
{
	static std::vector< std::unique_ptr< KX::Preprocess > > all = [] {
		const json configurations[] = {
			json::object(),
			{ { "InputColorSpace", "BGR" }, { "InputNormMean", { 0.5, 0.4, 0.3 } }, { "InputNormStd", { 0.2, 0.2, 0.2 } } },
			{ { "InputQuantEn", true } },
			{ { "InputQuantEn", true }, { "InputQuantScale", 1.0 }, { "InputScaleEn", false } },
			{ { "InputImgRotation", 90 }, { "InputTensorLayout", "NCHW" } },
			{ { "InputImgSliceType", "SLICE2" }, { "InputQuantEn", true }, { "InputQuantScale", 0.02 },
				{ "InputQuantOffset", 3 } },
		};
		std::vector< std::unique_ptr< KX::Preprocess > > v;
		for( const json &c : configurations )
			v.push_back( std::make_unique< KX::Preprocess >( modelOf( c ) ) );
		return v;
	}();
	return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
	KX::BasicTensorVector frames( 1 );
	frames[ 0 ].alloc< char >( 0, "", { size } );
	if( size )
		std::memcpy( frames[ 0 ].data(), data, size );
	for( auto &p : preprocessors() )
	{
		try
		{
			const KX::BasicTensorVector out = p->forward( frames );
			// Touch every value: the output borrows the pre-processor's buffer.
			volatile uint8_t sink = 0;
			const auto *bytes = static_cast< const uint8_t * >( out.at( 0 ).data() );
			for( size_t i = 0; i < out[ 0 ].byte_size(); ++i )
				sink = sink ^ bytes[ i ];
		}
		catch( const std::exception & )
		{
			// Refused frame.
		}
	}
	try
	{
		std::vector< unsigned char > pixels;
		KX::jpeg_decompress( data, uint32_t( size ), KX::PIXEL_FORMAT_RGB, pixels, []( uint64_t n ) {
			if( n > DECODE_CAP )
				throw std::length_error( "picture above the cap" );
		} );
	}
	catch( const std::exception & )
	{
	}
	return 0;
}
