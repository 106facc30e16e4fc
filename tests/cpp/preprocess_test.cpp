/*
 * Checks how a Preprocess object, built from a JSON configuration, turns frames of bytes into
 * tensors with a shape, an element type and quantisation parameters, and which errors it raises on
 * the way. A typical test makes a configuration with modelOf, builds a Preprocess from it, sends a
 * frame through run and reads the result with valuesOf. Bad configurations are expected to throw
 * from the constructor and bad frames from forward; expectError compares the text of such an
 * exception. Output tensors borrow memory that belongs to the Preprocess object, so that object
 * has to outlive them, and their values have to be read before the next frame is sent.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <regex>
#include <vector>

#include "Core/PrePostProcessors/kx_preprocess_base.h"
#include "Core/PrePostProcessors/kx_preprocess_image.h"
#include "Utilities/kx_trace.h"
#include "support/kx_test_jpeg.h"
#include "support/kx_test_support.h"

using namespace KX;

namespace
{

// A frame as Python hands it over: a one-dimensional owned int8 byte tensor.
BasicTensor pyFrame( const void *bytes, size_t size )
{
	BasicTensor t;
	t.alloc< signed char >( 0, "", { size } );
	// An empty vector may hand over a null pointer, which memcpy must not be given even for a
	// length of zero.
	if( size )
		std::memcpy( t.data(), bytes, size );
	return t;
}

// The length passed on is in bytes, not elements: three floats become a tensor of 12 signed chars.
template< typename T >
BasicTensor pyFrame( const std::vector< T > &values )
{
	return pyFrame( values.data(), values.size() * sizeof( T ) );
}

// A frame as a socket delivers it: untyped char bytes.
BasicTensor socketFrame( const std::string &bytes )
{
	BasicTensor t;
	// In C++ char and signed char are distinct types, so this frame reaches the code under test
	// with another element type than one from pyFrame.
	t.alloc< char >( 0, "", { bytes.size() } );
	std::memcpy( t.data(), bytes.data(), bytes.size() );
	return t;
}

// Builds a configuration with a single model input. MODEL_PARAMETERS is an array with one object,
// because settings are looked up by input index. A null pre leaves PRE_PROCESS out altogether, so
// a section that is present but null has to be written by hand.
json modelOf( const json &pre, int n = 1, int h = 2, int w = 2, int c = 1 )
{
	json j = { { "MODEL_PARAMETERS", { { { "ModelInputN", n }, { "ModelInputH", h }, { "ModelInputW", w }, { "ModelInputC", c } } } } };
	if( !pre.is_null() )
		j[ "PRE_PROCESS" ] = pre;
	return j;
}

// Sends one frame to a pre-processor with one input. The input vector dies on return, whereas the
// result may still point into p, so p has to live as long as the result is read.
BasicTensorVector run( Preprocess &p, BasicTensor frame )
{
	BasicTensorVector in;
	in.push_back( std::move( frame ) );
	return p.forward( in );
}

// Copies the elements out, so the values survive a later frame. If data gives a null pointer for
// T, the test is marked as failed and an empty vector comes back, which lets the caller carry on
// without reading through null.
template< typename T >
std::vector< T > valuesOf( const BasicTensor &t )
{
	const T *p = t.data< T >();
	EXPECT_NE( p, nullptr ) << "element type " << t.numpyTypeGet();
	return p ? std::vector< T >( p, p + t.linear_size() ) : std::vector< T >();
}

std::string escape( const std::string &s )
{
	// In the replacement, $& stands for the matched character, so each special character gets a
	// backslash in front: "1.5" becomes "1\.5". Without this the brackets and dots in messages
	// would act as pattern syntax.
	return std::regex_replace( s, std::regex( R"([.^$|()\[\]{}*+?\\])" ), R"(\$&)" );
}

// Matches the whole text, not a part of it: a fixed heading, the message, then the place of the
// throw, each ending in a newline. The message is escaped, while the result of locationPattern
// goes in as a pattern.
void expectError( const std::string &what, const std::string &message, const std::string &file, const std::string &function )
{
	EXPECT_TRUE( std::regex_match( what,
		std::regex( "\\[ERROR\\]Incorrect value of parameter\n" + escape( message ) + "\n" +
			kxtest::locationPattern( file, function ) + "\n" ) ) )
		<< what;
}

}  // namespace

// The number of pre-processors is read indirectly: each case sends one frame too many and takes
// the expected count from the error message.
TEST( PreprocessFrame, SectionShapesGiveThePreprocessors )
{
	struct Case
	{
		const char *what;
		json params;
		size_t inputs;
	};
	// The members of the object in the last case are plain numbers, not objects with settings, and
	// still count as one input each.
	const Case cases[] = {
		{ "no section: one image input from MODEL_PARAMETERS", modelOf( nullptr, 1, 1, 1, 1 ), 1 },
		{ "empty array", { { "PRE_PROCESS", json::array() } }, 0 },
		{ "null", { { "PRE_PROCESS", nullptr } }, 0 },
		{ "object of two members: two image inputs", { { "PRE_PROCESS", { { "a", 1 }, { "b", 2 } } } }, 2 },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		json params = c.params;
		// Replaces whatever the case held, since most cases carry no MODEL_PARAMETERS of their
		// own.
		params[ "MODEL_PARAMETERS" ] = { { { "ModelInputN", 1 }, { "ModelInputH", 1 }, { "ModelInputW", 1 }, { "ModelInputC", 1 } } };
		// Each input reads the entry at its own index, so two inputs need two entries.
		if( c.inputs == 2 )
			params[ "MODEL_PARAMETERS" ] = { params[ "MODEL_PARAMETERS" ][ 0 ], params[ "MODEL_PARAMETERS" ][ 0 ] };
		Preprocess p( params );
		const std::string what = kxtest::whatOf< KXException >( [ & ] {
			// These tensors are default-made and hold no frame, so the count has to be compared
			// before a frame is looked at.
			BasicTensorVector frames( c.inputs + 1 );
			p.forward( frames );
		} );
		expectError( what,
			"Preprocessor: the number of elements in the input frame data " + std::to_string( c.inputs + 1 ) +
				" does not match the number of model inputs " + std::to_string( c.inputs ),
			"kx_preprocess_base.cpp", "KX::Preprocess::forward" );
		// With no inputs, an empty list of frames is the matching one and gives an empty result
		// instead of an error.
		if( c.inputs == 0 )
		{
			EXPECT_TRUE( p.forward( {} ).empty() );
		}
	}
}

TEST( PreprocessFrame, InputTypesInOrderAndErrors )
{
	json params = modelOf( json::array( { { { "InputType", "Tensor" }, { "InputRawDataType", "KX_UINT8" } },
								  { { "InputType", "Image" }, { "InputImgFmt", "RAW" } } } ),
		1, 1, 1, 2 );
	// Both inputs have two elements, but input 0 is 1x1x1x2 and input 1 is 1x1x2x1, so the output
	// shapes reveal which entry each input used.
	params[ "MODEL_PARAMETERS" ].push_back( { { "ModelInputN", 1 }, { "ModelInputH", 1 }, { "ModelInputW", 2 }, { "ModelInputC", 1 } } );
	Preprocess p( params );
	BasicTensorVector frames;
	frames.push_back( pyFrame( std::vector< uint8_t >{ 3, 4 } ) );
	// Allocating again gives the frame the id 5 and the name "first", which must reappear on the
	// output. The values of this tensor are not compared below, just its id, name and shape.
	frames.back().alloc< signed char >( 5, "first", { 2 } );
	frames.push_back( socketFrame( std::string( "\x07\x08", 2 ) ) );
	const BasicTensorVector out = p.forward( frames );
	ASSERT_EQ( out.size(), 2u );
	EXPECT_EQ( out[ 0 ].id(), 5 );
	EXPECT_EQ( out[ 0 ].name(), "first" );
	EXPECT_EQ( out[ 0 ].shape(), ( std::vector< size_t >{ 1, 1, 1, 2 } ) );  // raw tensor: input 0's MODEL_PARAMETERS
	EXPECT_EQ( out[ 1 ].shape(), ( std::vector< size_t >{ 1, 1, 2, 1 } ) );  // image: input 1's
	EXPECT_EQ( valuesOf< float >( out[ 1 ] ), ( std::vector< float >{ 7, 8 } ) );

	const std::string fn = "KX::Preprocess::forward";
	const std::string what = kxtest::whatOf< KXException >( [ & ] {
		BasicTensorVector three( 3 );
		p.forward( three );
	} );
	expectError( what,
		"Preprocessor: the number of elements in the input frame data 3 does not match the number of model inputs 2",
		"kx_preprocess_base.cpp", fn );

	// Type names are matched exactly, including case, and an empty string counts as an unknown
	// type, not as a missing key that would fall back to an image.
	for( const char *type : { "image", "Raw", "" } )
	{
		const std::string w = kxtest::whatOf< KXException >(
			[ & ] { Preprocess bad( modelOf( json::array( { { { "InputType", type } } } ) ) ); } );
		expectError( w, std::string( "Preprocessor: unknown input type '" ) + type + "'", "kx_preprocess_base.cpp",
			"KX::Preprocess::Preprocess" );
	}
	// A type that is not a string must throw too, but neither the class nor the text of the
	// exception is pinned down.
	EXPECT_ANY_THROW( Preprocess( modelOf( json::array( { { { "InputType", 3 } } } ) ) ) );
}

TEST( TensorPreprocess, Conversions )
{
	struct Case
	{
		const char *what;
		json pre;
		// Raw bytes even for float input, since a frame arrives as bytes whatever its configured
		// element type is.
		std::vector< uint8_t > frame;
		KXType type;
		// A double holds every float and uint8 value exactly, so one column serves both output
		// types without rounding.
		std::vector< double > expect;
		double scale;
		// The configured offset may have a fraction, which is cut off towards zero: 2.9 gives 2
		// and -2.9 gives -2, not -3.
		int64_t zero;
	};
	// Packs floats into the byte form of the frame column, four bytes each. It copies with memcpy
	// because the bytes of the result are not float objects.
	auto floats = []( std::vector< float > v ) {
		std::vector< uint8_t > b( v.size() * 4 );
		std::memcpy( b.data(), v.data(), b.size() );
		return b;
	};
	// Dequantising computes (value - offset) * scale: (30 - 10) * 0.5 = 10. Quantising computes
	// round(value / scale) + offset, clamped to 0..255: 1.25 / 0.5 = 2.5 rounds to the even 2 and
	// gives 5, 1.75 gives 4 + 3 = 7, and -10 gives -17, clamped to 0. NaN becomes 0. With scale 0
	// the reciprocal is infinite, so positive values end at 255, negative ones at 0, and 0 times
	// infinity is NaN, hence 0. A uint8 frame with quantisation on is copied unchanged, but still
	// reports its scale and offset.
	const Case cases[] = {
		{ "dequantise", { { "InputQuantScale", 0.5 }, { "InputQuantOffset", 10 } }, { 30, 0, 10, 255 }, KX_FLT,
			{ 10.0, -5.0, 0.0, 122.5 }, 0.5, 10 },
		{ "quantise, ties to even",
			{ { "InputRawDataType", "KX_FLT" }, { "InputQuantEn", true }, { "InputQuantScale", 0.5 }, { "InputQuantOffset", 3 } },
			floats( { 1.2f, 1.25f, 1.75f, -10.f } ), KX_UINT8, { 5, 5, 7, 0 }, 0.5, 3 },
		{ "quantise, clamp high and NaN",
			{ { "InputRawDataType", "KX_FLT" }, { "InputQuantEn", true }, { "InputQuantScale", 0.5 }, { "InputQuantOffset", 3 } },
			floats( { 200.f, std::nanf( "" ), 0.f, 126.f } ), KX_UINT8, { 255, 0, 3, 255 }, 0.5, 3 },
		{ "scale 0: infinite reciprocal", { { "InputRawDataType", "KX_FLT" }, { "InputQuantEn", true }, { "InputQuantScale", 0 } },
			floats( { 1.f, -1.f, 0.f, 1e-30f } ), KX_UINT8, { 255, 0, 0, 255 }, 0, 0 },
		{ "zero point truncated", { { "InputImgRawDataType", "KX_FLT" }, { "InputQuantEn", true },
									  { "InputQuantOffset", 2.9 } },
			floats( { 1.f, 2.f, 3.f, 4.f } ), KX_UINT8, { 3, 4, 5, 6 }, 1, 2 },
		{ "negative zero point truncated", { { "InputQuantOffset", -2.9 } }, { 0, 1, 2, 3 }, KX_FLT, { 2, 3, 4, 5 }, 1, -2 },
		{ "uint8 copy with quantisation", { { "InputQuantEn", true }, { "InputQuantScale", 0.25 }, { "InputQuantOffset", 7 } },
			{ 1, 2, 250, 255 }, KX_UINT8, { 1, 2, 250, 255 }, 0.25, 7 },
		{ "float copy", { { "InputImgRawDataType", "KX_FLT" } }, floats( { 1.5f, -2.f, 3e9f, 0.f } ), KX_FLT,
			{ 1.5, -2, 3e9, 0 }, 1, 0 },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		json pre = c.pre;
		// Has to be set, because an input without a type is treated as an image.
		pre[ "InputType" ] = "Tensor";
		Preprocess p( modelOf( json::array( { pre } ), 1, 1, 4, 1 ) );
		// If the caller's mode leaked through, 1.2 / 0.5 = 2.4 would round up to 3 and give 6
		// where the table has 5.
		std::fesetround( FE_UPWARD );  // quantising sets round-to-nearest itself
		const BasicTensorVector out = run( p, pyFrame( c.frame ) );
		// The rounding mode belongs to the thread, so it is put back before the checks and the
		// next case.
		std::fesetround( FE_TONEAREST );
		ASSERT_EQ( out.size(), 1u );
		const BasicTensor &t = out[ 0 ];
		EXPECT_EQ( t.dataTypeGet(), c.type );
		EXPECT_EQ( t.shape(), ( std::vector< size_t >{ 1, 1, 4, 1 } ) );
		EXPECT_TRUE( t.external() );
		EXPECT_EQ( t.quant_params().m_axis, -1 );
		// Stops the test here if the count is wrong, because the next lines index element 0.
		ASSERT_EQ( t.quant_params().quant_params().size(), 1u );
		EXPECT_EQ( t.quant_params().quant_params()[ 0 ].scale, c.scale );
		EXPECT_EQ( t.quant_params().quant_params()[ 0 ].zero, c.zero );
		// Widened to double element by element, so that one comparison covers both output types.
		std::vector< double > got;
		if( c.type == KX_FLT )
			for( float v : valuesOf< float >( t ) )
				got.push_back( v );
		else
			for( uint8_t v : valuesOf< uint8_t >( t ) )
				got.push_back( v );
		EXPECT_EQ( got, c.expect );
	}
}

TEST( TensorPreprocess, FrameSizesAndConfiguration )
{
	const json pre = json::array( { { { "InputType", "Tensor" }, { "InputRawDataType", "KX_FLT" } } } );
	// Three floats, so a full frame takes 12 bytes.
	Preprocess p( modelOf( pre, 1, 1, 3, 1 ) );
	EXPECT_EQ( run( p, pyFrame( std::vector< uint8_t >( 12, 0 ) ) )[ 0 ].linear_size(), 3u );
	EXPECT_EQ( run( p, socketFrame( std::string( 13, '\0' ) ) )[ 0 ].linear_size(), 3u );  // 13th byte ignored
	// Sizes are counted in whole elements: 11 bytes / 4 = 2 floats, which is the 2 in the message.
	// For the same reason 13 bytes above count as 3 and pass.
	expectError( kxtest::whatOf< KXException >( [ & ] { run( p, pyFrame( std::vector< uint8_t >( 11, 0 ) ) ); } ),
		"Incorrect input tensor size: the model configuration file defines input frame to be NxHxWxC = 1x1x3x1 = 3 "
		"elements, while the size of supplied frame is 2 elements",
		"kx_preprocess_base.cpp", "KX::TensorPreprocess::forward" );
	// A failed frame leaves the pre-processor usable.
	EXPECT_EQ( run( p, pyFrame( std::vector< float >{ 1, 2, 3 } ) )[ 0 ].data< float >()[ 2 ], 3.f );

	// Covers a type name that exists but is not accepted here, a wrong case and an empty string.
	// The name is repeated unchanged at the end of the message.
	for( const char *raw : { "KX_INT8", "KX_DBL", "kx_flt", "" } )
		expectError( kxtest::whatOf< KXException >( [ & ] {
			Preprocess( modelOf( json::array( { { { "InputType", "Tensor" }, { "InputRawDataType", raw } } } ) ) );
		} ),
			std::string( "Not supported raw data type " ) + raw, "kx_preprocess_base.cpp",
			"KX::TensorPreprocess::configure" );

	// Fallbacks read at the input's own index.
	json two = { { "PRE_PROCESS", { { { "InputType", "Tensor" }, { "InputN", 1 }, { "InputH", 1 }, { "InputW", 1 }, { "InputC", 1 } },
									  { { "InputType", "Tensor" } } } },
		{ "MODEL_PARAMETERS", { { { "ModelInputN", 9 }, { "ModelInputH", 9 }, { "ModelInputW", 9 }, { "ModelInputC", 9 } },
								  { { "ModelInputN", 2 }, { "ModelInputH", 1 }, { "ModelInputW", 1 }, { "ModelInputC", 1 }, { "ModelQuantEn", true } } } } };
	// Input 0 has its own InputN to InputC, so the 9s in its MODEL_PARAMETERS entry must not be
	// used: its frame is 1 byte, far short of 9x9x9x9. Input 1 has none and takes 2x1x1x1 and
	// ModelQuantEn from entry 1.
	Preprocess p2( two );
	BasicTensorVector frames;
	frames.push_back( pyFrame( std::vector< uint8_t >{ 1 } ) );
	frames.push_back( pyFrame( std::vector< uint8_t >{ 2, 3 } ) );
	const auto out = p2.forward( frames );
	// Stays float because ModelQuantEn stands in the entry of input 1; reading it from there for
	// input 0 would give KX_UINT8.
	EXPECT_EQ( out[ 0 ].dataTypeGet(), KX_FLT );
	EXPECT_EQ( out[ 1 ].shape(), ( std::vector< size_t >{ 2, 1, 1, 1 } ) );
	EXPECT_EQ( out[ 1 ].dataTypeGet(), KX_UINT8 );

	// With neither InputN nor a MODEL_PARAMETERS section there is no fallback left. The message
	// must name the key and the index; the text around it is left open.
	const std::string missing = kxtest::whatOf< KXException >(
		[ & ] { Preprocess( json{ { "PRE_PROCESS", { { { "InputType", "Tensor" } } } } } ); } );
	EXPECT_NE( missing.find( "Incorrect JSON configuration: parameter 'ModelInputN' in section 'MODEL_PARAMETERS[ 0 ]' is missing" ),
		std::string::npos )
		<< missing;
}

TEST( Preprocessors, NonPositiveDimensionsAreRefused )
{
	for( const char *type : { "Tensor", "Image" } )
		for( int bad : { 0, -2 } )
		{
			// InputC overrides the model's 3 while the other dimensions come from ModelInputH and
			// its neighbours, so the message shows 1x4x4x0 or 1x4x4x-2.
			const std::string what = kxtest::whatOf< KXException >( [ & ] {
				Preprocess( modelOf( json::array( { { { "InputType", type }, { "InputC", bad } } } ), 1, 4, 4, 3 ) );
			} );
			expectError( what,
				"Incorrect model input dimensions: NxHxWxC = 1x4x4x" + std::to_string( bad ) +
					" for input 0; every dimension must be positive",
				"kx_preprocess_base.cpp", "KX::PreprocessBase::inputShapeGet" );
		}
}

// Dimensions whose product wraps would let a short frame pass the size check.
TEST( Preprocessors, DimensionsWhoseProductOverflowsAreRefused )
{
	struct Case
	{
		int n, h, w, c;
	};
	// The first case is 2^16 four times over, and the third is 2^2 * 2^30 * 2^30 * 2^2; both come
	// to 2^64, which wraps to 0 in 64 bits. The second is far beyond 64 bits and does not wrap to
	// such a round number.
	const Case cases[] = { { 65536, 65536, 65536, 65536 }, { 1, 2147483647, 2147483647, 2147483647 },
		{ 4, 1 << 30, 1 << 30, 4 } };
	for( const char *type : { "Tensor", "Image" } )
		for( const Case &c : cases )
		{
			const json pre = json::array( { { { "InputType", type }, { "InputImgFmt", "RAW" }, { "InputImgRotation", 90 } } } );
			// No frame is sent: the constructor itself has to throw, before a size derived from
			// the product is put to use.
			const std::string what =
				kxtest::whatOf< KXException >( [ & ] { Preprocess( modelOf( pre, c.n, c.h, c.w, c.c ) ); } );
			const std::string dims =
				std::to_string( c.n ) + "x" + std::to_string( c.h ) + "x" + std::to_string( c.w ) + "x" + std::to_string( c.c );
			expectError( what, "Incorrect model input dimensions: NxHxWxC = " + dims + " for input 0; the frame size overflows",
				"kx_preprocess_base.cpp", "KX::PreprocessBase::inputShapeGet" );
		}
}

TEST( ImagePreprocess, RawImagesThroughTheStages )
{
	struct Case
	{
		const char *what;
		json pre;
		std::vector< int > dims;  // N, H, W, C
		std::vector< float > frame;
		// NCHW moves the channels forward, so 1x1x2x3 becomes 1x3x1x2. SLICE2 halves height and
		// width and makes four times the channels, so 1x2x4x1 becomes 1x1x2x4, and with NCHW after
		// it 1x4x1x2.
		std::vector< size_t > shape;
		std::vector< float > expect;
	};
	// Read as a 3x3 image, the rows are 1 2 3, 4 5 6 and 7 8 9; a clockwise quarter turn puts the
	// first column, read upwards, in the first row: 7 4 1.
	const std::vector< float > nine{ 1, 2, 3, 4, 5, 6, 7, 8, 9 };
	// Narrowed to float before use, as the results are compared exactly and a product in double
	// could differ in the last bit.
	const float k = float( 1.0 / 255 );
	// Normalising computes (value - mean) / std: (255 - 128) / 2 = 63.5. Angles go to whole
	// quarter turns, so 45 counts as 90, 44 as 0 and 540 as 180, while -90 does nothing. A turn
	// moves whole pixels within one image: with two channels, 1 2 | 3 4 over 5 6 | 7 8 becomes 5 6
	// | 1 2 over 7 8 | 3 4. SLICE2 reads each 2x2 block column by column, so 1 2 over 3 4 gives 1
	// 3 2 4. NCHW gathers one channel after another: pixels 1 2 3 and 4 5 6 give 1 4, 2 5, 3 6.
	const Case cases[] = {
		{ "plain bytes", {}, { 1, 1, 2, 2 }, { 0, 128, 255, 7 }, { 1, 1, 2, 2 }, { 0, 128, 255, 7 } },
		{ "scaled", { { "InputScaleEn", true } }, { 1, 1, 1, 2 }, { 255, 51 }, { 1, 1, 1, 2 }, { 255 * k, 51 * k } },
		{ "scaled by old keys", { { "InputImgNormEn", true }, { "InputImgNormCoeff", 0.5 } }, { 1, 1, 1, 2 }, { 4, 6 },
			{ 1, 1, 1, 2 }, { 2, 3 } },
		{ "mean and std", { { "InputNormMean", { 128, 128, 128 } }, { "InputNormStd", { 2, 2, 2 } } }, { 1, 1, 1, 3 },
			{ 255, 0, 128 }, { 1, 1, 1, 3 }, { 63.5f, -64.0f, 0.0f } },
		{ "rotate 90, single channel", { { "InputImgRotation", 90 } }, { 1, 3, 3, 1 }, nine, { 1, 3, 3, 1 },
			{ 7, 4, 1, 8, 5, 2, 9, 6, 3 } },
		{ "rotate 45 rounds to 90", { { "InputImgRotation", 45 } }, { 1, 3, 3, 1 }, nine, { 1, 3, 3, 1 },
			{ 7, 4, 1, 8, 5, 2, 9, 6, 3 } },
		{ "rotate 270", { { "InputImgRotation", 270 } }, { 1, 3, 3, 1 }, nine, { 1, 3, 3, 1 }, { 3, 6, 9, 2, 5, 8, 1, 4, 7 } },
		{ "rotate 180 via 540", { { "InputImgRotation", 540 } }, { 1, 3, 3, 1 }, nine, { 1, 3, 3, 1 },
			{ 9, 8, 7, 6, 5, 4, 3, 2, 1 } },
		{ "rotate -90 turns nothing", { { "InputImgRotation", -90 } }, { 1, 3, 3, 1 }, nine, { 1, 3, 3, 1 }, nine },
		{ "rotate 44 turns nothing", { { "InputImgRotation", 44 } }, { 1, 3, 3, 1 }, nine, { 1, 3, 3, 1 }, nine },
		{ "non-square is never turned", { { "InputImgRotation", 90 } }, { 1, 1, 3, 3 }, nine, { 1, 1, 3, 3 }, nine },
		{ "whole pixels turn, per image", { { "InputImgRotation", 90 } }, { 2, 2, 2, 2 },
			{ 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18 }, { 2, 2, 2, 2 },
			{ 5, 6, 1, 2, 7, 8, 3, 4, 15, 16, 11, 12, 17, 18, 13, 14 } },
		{ "NCHW", { { "InputTensorLayout", "NCHW" } }, { 1, 1, 2, 3 }, { 1, 2, 3, 4, 5, 6 }, { 1, 3, 1, 2 },
			{ 1, 4, 2, 5, 3, 6 } },
		{ "NCHW per image", { { "InputFmt", "NCHW" } }, { 2, 1, 1, 2 }, { 1, 2, 3, 4 }, { 2, 2, 1, 1 }, { 1, 2, 3, 4 } },
		{ "lower-case layout and slice change nothing", { { "InputTensorLayout", "nchw" }, { "InputImgSliceType", "slice2" } },
			{ 1, 2, 2, 1 }, { 1, 2, 3, 4 }, { 1, 2, 2, 1 }, { 1, 2, 3, 4 } },
		{ "SLICE2", { { "InputImgSliceType", "SLICE2" } }, { 1, 2, 2, 1 }, { 1, 2, 3, 4 }, { 1, 1, 1, 4 }, { 1, 3, 2, 4 } },
		{ "SLICE2 per image", { { "InputImgSliceType", "SLICE2" } }, { 2, 2, 2, 1 }, { 1, 2, 3, 4, 5, 6, 7, 8 },
			{ 2, 1, 1, 4 }, { 1, 3, 2, 4, 5, 7, 6, 8 } },
		{ "SLICE2 then NCHW", { { "InputImgSliceType", "SLICE2" }, { "InputTensorLayout", "NCHW" } }, { 1, 2, 4, 1 },
			{ 1, 2, 3, 4, 5, 6, 7, 8 }, { 1, 4, 1, 2 }, { 1, 3, 5, 7, 2, 4, 6, 8 } },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		// The case with empty braces holds a null json; it becomes an object before the shared
		// keys are added.
		json pre = c.pre.is_null() ? json::object() : c.pre;
		pre[ "InputImgFmt" ] = "RAW";
		// Float input lets the table use values that the stages merely move around, with no
		// decoding in between.
		pre[ "InputRawDataType" ] = "KX_FLT";
		Preprocess p( modelOf( json::array( { pre } ), c.dims[ 0 ], c.dims[ 1 ], c.dims[ 2 ], c.dims[ 3 ] ) );
		const BasicTensorVector out = run( p, pyFrame( c.frame ) );
		ASSERT_EQ( out.size(), 1u );
		EXPECT_EQ( out[ 0 ].shape(), c.shape );
		EXPECT_EQ( out[ 0 ].dataTypeGet(), KX_FLT );
		EXPECT_EQ( out[ 0 ].quant_params().quant_params()[ 0 ].scale, 1.0 );
		EXPECT_EQ( valuesOf< float >( out[ 0 ] ), c.expect );
	}
}

TEST( ImagePreprocess, QuantisedOutputs )
{
	struct Case
	{
		const char *what;
		json pre;
		std::vector< uint8_t > frame;
		std::vector< uint8_t > expect;
		// The scale that the output reports, which need not equal the configured one: a configured
		// 0 is reported as 1.
		double scale;
		int64_t zero;
	};
	// Used as both the scaling coefficient and the quantisation scale, so the two cancel: 17
	// becomes 17/255 and then 17 again.
	const double third = 1.0 / 255;
	// In the last case 200.7 is cut to 200, 1 / 2 = 0.5 rounds to the even 0 and gives 200, 3 / 2
	// = 1.5 rounds to 2 and gives 202, and 255 ends at 328, clamped to 255. The expected scale of
	// the second case repeats the path through a float reciprocal and back. Scale 0 counts as 1
	// here, unlike for tensor inputs, where it gives an infinite reciprocal.
	const Case cases[] = {
		{ "pass-through ignores mean and std",
			{ { "InputQuantEn", true }, { "InputNormMean", { 100 } }, { "InputNormStd", { 3 } } }, { 0, 17, 255, 3 },
			{ 0, 17, 255, 3 }, 1.0, 0 },
		{ "scale and quantise back", { { "InputQuantEn", true }, { "InputScaleEn", true }, { "InputScaleCoeff", third },
										 { "InputQuantScale", third } },
			{ 0, 17, 255, 3 }, { 0, 17, 255, 3 }, double( 1.0f / ( 1.0f / float( third ) ) ), 0 },
		{ "scale 0 is treated as 1", { { "InputQuantEn", true }, { "InputQuantScale", 0 } },
			{ 1, 2, 3, 4 }, { 1, 2, 3, 4 }, 1.0, 0 },
		{ "offset and clamp", { { "InputQuantEn", true }, { "InputQuantScale", 2 }, { "InputQuantOffset", 200.7 } },
			{ 0, 1, 3, 255 }, { 200, 200, 202, 255 }, 2.0, 200 },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		json pre = c.pre;
		pre[ "InputImgFmt" ] = "RAW";
		// No raw data type is set, so the frame is taken as bytes, and four of them fill 1x2x2x1.
		Preprocess p( modelOf( json::array( { pre } ), 1, 2, 2, 1 ) );
		const BasicTensorVector out = run( p, pyFrame( c.frame ) );
		EXPECT_EQ( out[ 0 ].dataTypeGet(), KX_UINT8 );
		EXPECT_EQ( valuesOf< uint8_t >( out[ 0 ] ), c.expect );
		EXPECT_DOUBLE_EQ( out[ 0 ].quant_params().quant_params()[ 0 ].scale, c.scale );
		EXPECT_EQ( out[ 0 ].quant_params().quant_params()[ 0 ].zero, c.zero );
		EXPECT_EQ( out[ 0 ].quant_params().m_axis, -1 );
	}
}

TEST( ImagePreprocess, ConfigurationAndFrameErrors )
{
	const std::string cfg = "KX::ImagePreprocess::configure";
	struct Case
	{
		json pre;
		std::string message;
	};
	// The last row has three means but one deviation; the lists must pair up, even though a single
	// pair on its own would be accepted.
	const Case cases[] = {
		{ { { "InputImgFmt", "BMP" } }, "Unknown image format BMP" },
		{ { { "InputColorSpace", "GRAY" }, { "InputImgFmt", "RAW" } }, "Unknown image color space GRAY" },
		{ { { "InputImgFmt", "RAW" }, { "InputRawDataType", "KX_INT8" } }, "Not supported raw data type KX_INT8" },
		{ { { "InputImgFmt", "RAW" }, { "InputImgRawDataType", "uint8" } }, "Not supported raw data type uint8" },
		{ { { "InputNormMean", { 1, 2, 3 } }, { "InputNormStd", { 1 } } },
			"Image normalization mean and StDev arrays must have equal size" },
	};
	for( const auto &c : cases )
		expectError( kxtest::whatOf< KXException >( [ & ] { Preprocess( modelOf( json::array( { c.pre } ) ) ); } ),
			c.message, "kx_preprocess_image.cpp", cfg );

	// Raw frames of the wrong size.
	Preprocess fl( modelOf( json::array( { { { "InputImgFmt", "RAW" }, { "InputImgRawDataType", "KX_FLT" } } } ), 1, 2, 2, 1 ) );
	EXPECT_NO_THROW( run( fl, pyFrame( std::vector< uint8_t >( 16 ) ) ) );
	// 17 bytes still hold four whole floats, so the spare byte is ignored; 15 bytes hold three and
	// are refused below.
	EXPECT_NO_THROW( run( fl, pyFrame( std::vector< uint8_t >( 17 ) ) ) );
	expectError( kxtest::whatOf< KXException >( [ & ] { run( fl, pyFrame( std::vector< uint8_t >( 15 ) ) ); } ),
		"Incorrect input frame size: the model configuration file defines input frame to be NxHxWxC = 1x2x2x1 = 4 "
		"elements, while the size of supplied frame is 3 elements",
		"kx_preprocess_image.cpp", "KX::ImagePreprocess::decode_image" );

	// PNG is accepted by configuration; every frame fails the size check.
	Preprocess png( modelOf( json::array( { { { "InputImgFmt", "PNG" } } } ), 1, 2, 2, 1 ) );
	// Four bytes would be exactly right for a raw image of this size, yet the count reported for a
	// PNG frame is 0.
	expectError( kxtest::whatOf< KXException >( [ & ] { run( png, pyFrame( std::vector< uint8_t >( 4 ) ) ); } ),
		"Incorrect input frame size: the model configuration file defines input frame to be NxHxWxC = 1x2x2x1 = 4 "
		"elements, while the size of supplied frame is 0 elements",
		"kx_preprocess_image.cpp", "KX::ImagePreprocess::decode_image" );
}

TEST( ImagePreprocess, JpegFramesAndTheHeaderSizeCheck )
{
	const auto picture = kxtest::rgbPicture( 8, 6 );
	const std::string jpeg = kxtest::jpegEncode( picture, 8, 6, 3, JCS_RGB, 100 );
	// JPEG loses detail, so the outputs are compared with what the decoder returns for the same
	// bytes, not with the original picture.
	std::vector< unsigned char > decoded;
	jpeg_decompress( reinterpret_cast< const unsigned char * >( jpeg.data() ), uint32_t( jpeg.size() ), PIXEL_FORMAT_RGB,
		decoded );

	struct Case
	{
		json pre;
		KXType type;
	};
	for( const Case &c : { Case{ json::object(), KX_FLT }, Case{ { { "InputQuantEn", true } }, KX_UINT8 },
			 Case{ { { "InputQuantEn", true }, { "InputQuantScale", 1.0 }, { "InputScaleEn", false } }, KX_UINT8 } } )
	{
		// The encoder takes width before height, the model height before width: the 8 by 6 picture
		// is 1x6x8x3 here.
		Preprocess p( modelOf( json::array( { c.pre } ), 1, 6, 8, 3 ) );
		const auto out = run( p, socketFrame( jpeg ) );
		EXPECT_EQ( out[ 0 ].dataTypeGet(), c.type );
		EXPECT_EQ( out[ 0 ].shape(), ( std::vector< size_t >{ 1, 6, 8, 3 } ) );
		if( c.type == KX_FLT )
			EXPECT_EQ( valuesOf< float >( out[ 0 ] ), std::vector< float >( decoded.begin(), decoded.end() ) );
		else
			EXPECT_EQ( valuesOf< uint8_t >( out[ 0 ] ), decoded );
	}

	// A wrong-sized JPEG is refused from its header, with the frame size message.
	Preprocess small( modelOf( json::array( { json::object() } ), 1, 4, 4, 3 ) );
	// The supplied size is that of the decoded image, 8 * 6 * 3 = 144, not the length of the
	// compressed data.
	expectError( kxtest::whatOf< KXException >( [ & ] { run( small, socketFrame( jpeg ) ); } ),
		"Incorrect input frame size: the model configuration file defines input frame to be NxHxWxC = 1x4x4x3 = 48 "
		"elements, while the size of supplied frame is 144 elements",
		"kx_preprocess_image.cpp", "KX::ImagePreprocess::decode_image" );
	const std::string notJpeg = kxtest::whatOf< KXException >( [ & ] { run( small, socketFrame( "hello" ) ); } );
	// Searching backwards from position 0 can match just at the start, so this is a prefix test.
	// 0x68 and 0x65 are the letters h and e of "hello".
	EXPECT_EQ( notJpeg.rfind( "[ERROR]Operation failed\nJPEG library error: Not a JPEG file: starts with 0x68 0x65\n", 0 ), 0u )
		<< notJpeg;
	// The pre-processor stays usable after failed frames.
	const std::string square = kxtest::jpegEncode( kxtest::rgbPicture( 4, 4 ), 4, 4, 3, JCS_RGB );
	EXPECT_EQ( run( small, socketFrame( square ) )[ 0 ].linear_size(), 48u );
}

TEST( ImagePreprocess, JpegFloatOutputsMatchAPlainReference )
{
	// Decoded bytes, turned as whole pixels, then each element e scaled and normalised with
	// channel e mod M, then quantised: the order of the stages that the pre-processor must match
	// however it interleaves them with decoding.
	const int side = 24;
	const std::string jpeg = kxtest::jpegEncode( kxtest::rgbPicture( side, side ), side, side, 3, JCS_RGB, 90 );
	std::vector< unsigned char > decoded;
	jpeg_decompress( reinterpret_cast< const unsigned char * >( jpeg.data() ), uint32_t( jpeg.size() ), PIXEL_FORMAT_RGB,
		decoded );

	struct Case
	{
		const char *what;
		json pre;
		// The same 24 * 24 * 3 = 1728 decoded values are given different shapes: 1x24x72x1 and
		// 2x12x24x3 hold equally many, so one JPEG serves the whole table.
		std::vector< int > dims;  // N, H, W, C
	};
	const json mean3 = { 0.485, 0.456, 0.406 }, std3 = { 0.229, 0.224, 0.225 };
	// The list of means is indexed by element, not by channel. With two means and three channels,
	// the first pixel uses 100, 20, 100 and the second 20, 100, 20.
	const Case cases[] = {
		{ "bytes as floats", json::object(), { 1, side, side, 3 } },
		{ "scaled", { { "InputScaleEn", true } }, { 1, side, side, 3 } },
		{ "scaled, mean and std", { { "InputScaleEn", true }, { "InputNormMean", mean3 }, { "InputNormStd", std3 } },
			{ 1, side, side, 3 } },
		{ "one mean for all channels", { { "InputNormMean", { 100 } }, { "InputNormStd", { 7 } } }, { 1, side, side, 3 } },
		{ "two means cycle across pixels", { { "InputNormMean", { 100, 20 } }, { "InputNormStd", { 7, 3 } } },
			{ 1, side, side, 3 } },
		{ "three means over one-channel pixels", { { "InputNormMean", mean3 }, { "InputNormStd", std3 } },
			{ 1, side, 3 * side, 1 } },
		{ "turned, mean and std",
			{ { "InputImgRotation", 90 }, { "InputScaleEn", true }, { "InputNormMean", mean3 }, { "InputNormStd", std3 } },
			{ 1, side, side, 3 } },
		{ "turned, two means", { { "InputImgRotation", 270 }, { "InputNormMean", { 1, 2 } }, { "InputNormStd", { 3, 4 } } },
			{ 1, side, side, 3 } },
		{ "two images", { { "InputNormMean", mean3 }, { "InputNormStd", std3 } }, { 2, side / 2, side, 3 } },
		{ "quantised", { { "InputQuantEn", true }, { "InputScaleEn", true }, { "InputNormMean", mean3 },
						   { "InputNormStd", std3 }, { "InputQuantScale", 0.02 }, { "InputQuantOffset", 100 } },
			{ 1, side, side, 3 } },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		const size_t N = c.dims[ 0 ], H = c.dims[ 1 ], W = c.dims[ 2 ], C = c.dims[ 3 ];
		// A fresh copy for each case, because the turn below works in place and decoded is needed
		// again.
		std::vector< unsigned char > pixels = decoded;
		const int degrees = c.pre.value( "InputImgRotation", 0 );
		// Images that are not square stay as they are, and each image of a batch is turned on its
		// own. The angles in the table are multiples of 90, so the division gives exact quarter
		// turns.
		if( H == W && degrees != 0 )
			for( size_t b = 0; b < N; b++ )
				imageRotate( degrees / 90, pixels.data() + b * H * W * C, H, C );
		const std::vector< float > mean = c.pre.value( "InputNormMean", std::vector< float >{} );
		const std::vector< float > stdev = c.pre.value( "InputNormStd", std::vector< float >{} );
		const float k = c.pre.value( "InputScaleEn", false ) ? float( 1.0 / 255 ) : 1.f;
		std::vector< float > expect( pixels.size() );
		// Multiplies by the reciprocal of the deviation instead of dividing by it: the two can
		// differ in the last bit, and the comparison below is exact.
		for( size_t e = 0; e < pixels.size(); e++ )
			expect[ e ] = mean.empty() ? float( pixels[ e ] ) * k
									   : ( float( pixels[ e ] ) * k - mean[ e % mean.size() ] ) *
					( 1.f / stdev[ e % mean.size() ] );

		Preprocess p( modelOf( json::array( { c.pre } ), c.dims[ 0 ], c.dims[ 1 ], c.dims[ 2 ], c.dims[ 3 ] ) );
		for( int frame = 0; frame < 2; frame++ )  // the second frame reuses the buffers
		{
			const auto out = run( p, socketFrame( jpeg ) );
			EXPECT_EQ( out[ 0 ].shape(), ( std::vector< size_t >{ N, H, W, C } ) );
			if( !c.pre.value( "InputQuantEn", false ) )
			{
				EXPECT_EQ( valuesOf< float >( out[ 0 ] ), expect );
				continue;
			}
			const float reciprocal = 1.f / float( c.pre[ "InputQuantScale" ].get< double >() );
			const float zero = float( c.pre[ "InputQuantOffset" ].get< double >() );
			std::vector< uint8_t > quantised( expect.size() );
			// nearbyint follows the current rounding mode, so the reference fixes it instead of
			// relying on what ran before.
			std::fesetround( FE_TONEAREST );
			// Rounds first, then adds the offset, then clamps. For a first-channel byte of 0: (0 -
			// 0.485) / 0.229 is about -2.118, times 50 about -105.9, rounded -106, plus 100 is -6,
			// clamped to 0.
			for( size_t e = 0; e < expect.size(); e++ )
				quantised[ e ] = uint8_t( std::min( 255.f, std::max( 0.f, std::nearbyint( expect[ e ] * reciprocal ) + zero ) ) );
			EXPECT_EQ( valuesOf< uint8_t >( out[ 0 ] ), quantised );
		}
	}
}

TEST( ImagePreprocess, OutputsBorrowTheWorkingBuffer )
{
	Preprocess p( modelOf( json::array( { { { "InputImgFmt", "RAW" } } } ), 1, 1, 1, 2 ) );
	const BasicTensorVector first = run( p, pyFrame( std::vector< uint8_t >{ 1, 2 } ) );
	const void *buffer = first[ 0 ].data();
	EXPECT_TRUE( first[ 0 ].external() );
	const BasicTensorVector second = run( p, pyFrame( std::vector< uint8_t >{ 3, 4 } ) );
	EXPECT_EQ( second[ 0 ].data(), buffer );
	// The first result now shows the second frame's values, since both point at the same buffer. A
	// caller that wants to keep a result has to copy it before the next call.
	EXPECT_EQ( valuesOf< float >( first[ 0 ] ), ( std::vector< float >{ 3, 4 } ) );
}

KX_TRACE_GROUP( ImagePreprocess );

TEST( ImagePreprocess, TraceScopesAtLevelFull )
{
	// The level outlives this test, so it is raised just for this run and set back below, before
	// the trace is read.
	__kx_trace_ImagePreprocess = KXTrace::LevelFull;
	// Slicing, NCHW and quantising are switched on together because the scopes searched for below
	// include one for each of these stages.
	json pre = { { "InputImgFmt", "RAW" }, { "InputRawDataType", "KX_FLT" }, { "InputImgSliceType", "SLICE2" },
		{ "InputTensorLayout", "NCHW" }, { "InputQuantEn", true } };
	Preprocess p( modelOf( json::array( { pre } ), 1, 2, 2, 1 ) );
	run( p, pyFrame( std::vector< float >{ 1, 2, 3, 4 } ) );
	__kx_trace_ImagePreprocess = KXTrace::LevelNone;

	KXTrace::TracingFacility *facility = manageTracingFacility( nullptr );
	// Has to come before the file is read, or records that are still waiting could be absent from
	// the text.
	facility->flushAndWait();
	const std::string text = kxtest::fileRead( facility->traceFilePathGet() );
	// The newline added to each name in the search keeps "ImagePreprocess::forward" from being
	// found merely as the start of "ImagePreprocess::forward::quantize".
	for( const char *scope : { "ImagePreprocess::forward", "ImagePreprocess::forward::quantize",
			 "ImagePreprocess::forward::SLICE2", "ImagePreprocess::slice", "ImagePreprocess::forward::roll_dimensions" } )
		EXPECT_NE( text.find( std::string( scope ) + "\n" ), std::string::npos ) << scope << "\n" << text;
}
