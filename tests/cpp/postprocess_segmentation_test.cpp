/*
 * Runs post-processors created by type name through LoadInput and then forward, and compares the
 * resulting JSON with serialised tensors. "None" hands each output on as it came, while
 * "Segmentation" converts integer tensors to the narrowest type that holds their values. The
 * result belongs to the last loaded frame, and a frame without tensors gives null rather than an
 * empty array.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Core/PrePostProcessors/kx_postprocess_segmentation.h"
#include "Utilities/kx_model_params.h"
#include "support/kx_postprocess_fixtures.h"
#include "support/kx_test_support.h"

using KX::json;
using kxtest::postParams;
using kxtest::tensorOf;

namespace
{

std::unique_ptr< KX::Postprocess > make( const char *type )
{
	return kxtest::decoderOf( type );
}

// The elements of a serialised tensor of element type T.
template< typename T >
std::vector< T > valuesOf( const json &serialised )
{
	const auto &bytes = serialised.at( "data" ).get_binary();
	std::vector< T > out( bytes.size() / sizeof( T ) );
	// An empty vector may return a null data pointer, which memcpy must not receive even for zero
	// bytes.
	if( !out.empty() )
		std::memcpy( out.data(), bytes.data(), out.size() * sizeof( T ) );
	return out;
}

}  // namespace

TEST( PassThrough, SerialisesEveryOutputUnchanged )
{
	auto p = make( "None" );
	const KX::BasicTensor::quant_params_t quant( 1, { { 0.5, 3 }, { 0.25, 4 } } );
	KX::BasicTensorVector frame;
	frame.push_back( tensorOf< float >( 7, { 1, 2 }, { 1.5f, -2.0f }, {}, "scores" ) );
	frame.push_back( tensorOf< int32_t >( 9, { 1, 2 }, { 300, -1 }, quant, "ids" ) );
	p->LoadInput( frame );
	const json result = p->forward();
	ASSERT_TRUE( result.is_array() );
	ASSERT_EQ( result.size(), 2u );
	EXPECT_EQ( result[ 0 ], KX::JsonHelper::tensorSerialize( frame[ 0 ] ) );
	EXPECT_EQ( result[ 1 ], KX::JsonHelper::tensorSerialize( frame[ 1 ] ) );
	EXPECT_EQ( result[ 1 ][ "type" ], "KX_INT32" );  // no narrowing
	EXPECT_EQ( valuesOf< int32_t >( result[ 1 ] ), ( std::vector< int32_t >{ 300, -1 } ) );

	// The result is taken once; a later frame starts afresh.
	EXPECT_TRUE( p->forward().is_null() );
	// Two loads without a forward between them: the second frame of one tensor replaces the first
	// of two, so the size is 1 and not 3.
	p->LoadInput( frame );
	p->LoadInput( KX::BasicTensorVector( 1 ) );
	EXPECT_EQ( p->forward().size(), 1u );
}

TEST( PassThrough, NoOutputsGiveNull )
{
	for( const char *type : { "None", "Segmentation" } )
	{
		auto p = make( type );
		p->LoadInput( {} );
		EXPECT_TRUE( p->forward().is_null() ) << type;
	}
}

TEST( Segmentation, NarrowsIntegerTensors )
{
	struct Case
	{
		KX::BasicTensor tensor;
		std::string type;
	};
	std::vector< Case > cases;
	// The minimum picks signedness and both ends pick the width: 0..20 fits 8 unsigned bits, a
	// minimum of -1 needs a signed type, 300 exceeds 255, and -200 lies below -128.
	cases.push_back( { tensorOf< int32_t >( 0, { 3 }, { 0, 7, 20 } ), "KX_UINT8" } );
	cases.push_back( { tensorOf< int32_t >( 0, { 3 }, { -1, 7, 20 } ), "KX_INT8" } );
	cases.push_back( { tensorOf< int32_t >( 0, { 3 }, { 0, 7, 300 } ), "KX_UINT16" } );
	cases.push_back( { tensorOf< int32_t >( 0, { 3 }, { -200, 7, 300 } ), "KX_INT16" } );
	cases.push_back( { tensorOf< int32_t >( 0, { 2 }, { -40000, 1 } ), "KX_INT32" } );
	cases.push_back( { tensorOf< int32_t >( 0, { 2 }, { 0, 70000 } ), "KX_UINT32" } );
	// 5000000000 is above 4294967295, so neither 32-bit type can hold it.
	cases.push_back( { tensorOf< int64_t >( 0, { 2 }, { 0, 5000000000 } ), "KX_UINT64" } );
	cases.push_back( { tensorOf< int64_t >( 0, { 2 }, { -1, 5000000000 } ), "KX_INT64" } );
	// Both limits of int32 are included in its range, so these values still narrow.
	cases.push_back( { tensorOf< int64_t >( 0, { 2 }, { -2147483648LL, 2147483647 } ), "KX_INT32" } );
	cases.push_back( { tensorOf< uint64_t >( 0, { 2 }, { 0, 4294967295ULL } ), "KX_UINT32" } );
	cases.push_back( { tensorOf< uint16_t >( 0, { 2 }, { 3, 255 } ), "KX_UINT8" } );
	// The width stays at 8 bits, yet a tensor without negative values turns unsigned.
	cases.push_back( { tensorOf< int8_t >( 0, { 2 }, { 3, 127 } ), "KX_UINT8" } );
	cases.push_back( { tensorOf< int8_t >( 0, { 2 }, { -128, 0 } ), "KX_INT8" } );
	cases.push_back( { tensorOf< int16_t >( 0, { 2 }, { -1, -2 } ), "KX_INT8" } );
	// Floating-point tensors keep their type even when each value is a whole number.
	cases.push_back( { tensorOf< float >( 0, { 2 }, { 1.0f, 2.0f } ), "KX_FLT" } );
	cases.push_back( { tensorOf< double >( 0, { 2 }, { 1.0, 2.0 } ), "KX_DBL" } );
	for( const auto &c : cases )
	{
		auto p = make( "Segmentation" );
		KX::BasicTensorVector frame;
		frame.emplace_back( c.tensor );
		p->LoadInput( frame );
		const json result = p->forward();
		ASSERT_EQ( result.size(), 1u );
		EXPECT_EQ( result[ 0 ][ "type" ], c.type ) << c.tensor.numpyTypeGet();
		// Same values, id, name, shape and quantisation.
		const KX::BasicTensor back = c.tensor.convert( KX::Sting2KXType( c.type.c_str() ) );
		EXPECT_EQ( result[ 0 ], KX::JsonHelper::tensorSerialize( back ) );
	}
}

TEST( Segmentation, UndefinedTypeFailsAfterEarlierTensors )
{
	char bytes[ 2 ] = { 1, 2 };
	KX::BasicTensor raw;
	// Plain char is a type of its own in C++, distinct from signed char and unsigned char, and the
	// tensor ends up as KX_UNDEFINED.
	raw.alloc< char >( 0, "", { 2 }, {}, bytes );
	const std::string what = kxtest::whatOf< KXException >( [&] { tensorConvert( raw ); } );
	// Searching backwards from position 0 is a prefix test, so whatever follows the message is not
	// compared.
	EXPECT_EQ( what.rfind( "[ERROR]Execution failed\nCondition '0 is true' is not met: 0 is false. "
						   "The type of tensor is not supported: KX_UNDEFINED\n",
				   0 ),
		0u )
		<< what;

	// Pass-through serialises an empty tensor in its place.
	KX::BasicTensorVector frame;
	frame.push_back( tensorOf< int32_t >( 0, { 1 }, { 5 } ) );
	frame.emplace_back( raw );
	auto pass = make( "None" );
	pass->LoadInput( frame );
	const json passed = pass->forward();
	ASSERT_EQ( passed.size(), 2u );
	EXPECT_EQ( passed[ 1 ][ "size" ], 0 );

	auto seg = make( "Segmentation" );
	// The first 40 characters cover the severity line and the start of the condition, enough to
	// show the same kind of failure.
	EXPECT_EQ( kxtest::whatOf< KXException >( [&] { seg->LoadInput( frame ); } ).substr( 0, 40 ), what.substr( 0, 40 ) );
	// The tensor holding 5 was converted before the second one threw, and it stays stored: a
	// caller that catches the error can still fetch this partial result.
	const json partial = seg->forward();
	ASSERT_EQ( partial.size(), 1u );
	EXPECT_EQ( partial[ 0 ][ "type" ], "KX_UINT8" );
}
