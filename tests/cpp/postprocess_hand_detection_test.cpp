/*
 * Runs the hand decoder that the factory builds for "HandDetection" over small made-up output
 * tensors and checks the JSON it returns or the error it raises. A model is built from JSON
 * settings, a frame of four tensors goes in through LoadInput, and forward decodes it. Tensors are
 * matched to their roles by id, so the frame may list them in another order than the settings do.
 * forward uses up the loaded frame, so a further call needs another LoadInput first. The error
 * cases feed wrong counts, ids, lengths and types and expect a KXException.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "Core/PrePostProcessors/kx_postprocess_hand_detection.h"
#include "support/kx_postprocess_fixtures.h"
#include "support/kx_test_support.h"

using KX::json;
using kxtest::postParams;
using kxtest::tensorOf;

namespace
{

std::unique_ptr< KX::Postprocess > handModel( json post = json::object() )
{
	// Ids in role order: landmarks, score, handedness, world landmarks. A case that brings its own
	// list keeps it, which is how the error cases pass three ids or an unknown one.
	if( !post.contains( "PostProcessorInputs" ) )
		post[ "PostProcessorInputs" ] = { 7, 8, 9, 10 };
	return kxtest::decoderOf( "HandDetection", post );
}

// 63 values: keypoint i at (x0 + i, y0 + i, z0 - i).
std::vector< float > points( float x0, float y0, float z0 )
{
	std::vector< float > v;
	for( int i = 0; i < 21; i++ )
		v.insert( v.end(), { x0 + i, y0 + i, z0 - i } );
	return v;
}

// The four outputs with ids 10, 9, 8, 7: world landmarks, handedness, score, landmarks.
KX::BasicTensorVector handFrame( float score, const std::vector< float > &landmarks = points( 10, 20, 1 ) )
{
	KX::BasicTensorVector v;
	// y starts at 500 and x at -3.5, outside the image, so a clamp wrongly applied to world
	// landmarks would show in the result.
	v.push_back( tensorOf< float >( 10, { 1, 63 }, points( -3.5f, 500, -3.5f ) ) );
	v.push_back( tensorOf< float >( 9, { 1, 1 }, { 0.25f } ) );
	v.push_back( tensorOf< float >( 8, { 1, 1 }, { score } ) );
	// The shape follows the length of the vector, so a case can pass 62 or 3 values and still get
	// a consistent tensor.
	v.push_back( tensorOf< float >( 7, { 1, landmarks.size() }, landmarks ) );
	return v;
}

}  // namespace

TEST( HandDetection, DecodesOneHandByTensorIds )
{
	auto p = handModel();
	p->LoadInput( handFrame( 0.9f, points( -3.5f, 300, -3.5f ) ) );
	const json result = p->forward();
	ASSERT_EQ( result.size(), 1u );
	const json &hand = result[ 0 ];
	EXPECT_EQ( hand[ "score" ].get< float >(), 0.9f );
	EXPECT_EQ( hand[ "handedness" ].get< float >(), 0.25f );
	ASSERT_EQ( hand[ "landmarks" ].size(), 21u );
	const json &wrist = hand[ "landmarks" ][ 0 ];
	EXPECT_EQ( wrist[ "label" ], "Wrist" );
	EXPECT_EQ( wrist[ "category_id" ], 0 );
	EXPECT_EQ( wrist[ "connect" ], ( json{ 1, 5, 9, 13, 17 } ) );
	// x below 0 clamps to 0, y above InputH to 224, z unchanged; world landmarks never clamp.
	EXPECT_EQ( wrist[ "landmark" ], ( json{ 0.0f, 224.0f, -3.5f } ) );
	EXPECT_EQ( wrist[ "world_landmark" ], ( json{ -3.5f, 500.0f, -3.5f } ) );
	// Point 4 is (-3.5 + 4, 300 + 4, -3.5 - 4) = (0.5, 304, -7.5); only y is out of range and
	// becomes 224.
	const json &thumbTip = hand[ "landmarks" ][ 4 ];
	EXPECT_EQ( thumbTip[ "label" ], "ThumbTip" );
	EXPECT_EQ( thumbTip[ "connect" ], ( json{ 3 } ) );
	EXPECT_EQ( thumbTip[ "landmark" ], ( json{ 0.5f, 224.0f, -7.5f } ) );
	EXPECT_EQ( hand[ "landmarks" ][ 20 ][ "label" ], "PinkyFingerTip" );
	EXPECT_EQ( hand[ "landmarks" ][ 20 ][ "connect" ], ( json{ 19 } ) );
	// Links run both ways: point 0 lists 9, and point 9 lists 0 besides its neighbour 10.
	EXPECT_EQ( hand[ "landmarks" ][ 9 ][ "connect" ], ( json{ 10, 0 } ) );
}

TEST( HandDetection, PresenceScoreMustExceedThreshold )
{
	const float nan = std::numeric_limits< float >::quiet_NaN();
	struct Case
	{
		float score;
		size_t hands;
	};
	// The comparison is strict: 0.5 is exact in float and double, so it equals the threshold and
	// gives no hand, while the next float above it gives one. Comparing NaN with > is false, so
	// NaN gives no hand either.
	const Case cases[] = { { float( 0.5 ), 0 }, { std::nextafter( 0.5f, 1.0f ), 1 }, { nan, 0 }, { 0.1f, 0 } };
	for( const auto &c : cases )
	{
		auto p = handModel( { { "OutputConfThreshold", 0.5 } } );
		p->LoadInput( handFrame( c.score ) );
		EXPECT_EQ( p->forward().size(), c.hands ) << c.score;
	}
}

TEST( HandDetection, QuantisedAndIntegerInputs )
{
	// (200 - 128) * 0.5 = 36.
	EXPECT_EQ( KX::hand::tensorDequantize( tensorOf< uint8_t >( 0, { 1 }, { 200 }, { -1, { { 0.5, 128 } } } ) ),
		( std::vector< float >{ 36.0f } ) );
	// Without quantisation parameters the integers are only converted to float.
	EXPECT_EQ( KX::hand::tensorDequantize( tensorOf< int32_t >( 0, { 2 }, { -3, 300 } ) ), ( std::vector< float >{ -3.0f, 300.0f } ) );

	auto p = handModel();
	auto frame = handFrame( 0.9f );
	// Slot 2 is the score and keeps id 8, by which the decoder finds it. It dequantises to 36,
	// passes the threshold and is reported as it is, not limited to 1.
	frame[ 2 ] = tensorOf< uint8_t >( 8, { 1 }, { 200 }, { -1, { { 0.5, 128 } } } );
	p->LoadInput( frame );
	const json result = p->forward();
	ASSERT_EQ( result.size(), 1u );
	EXPECT_EQ( result[ 0 ][ "score" ], 36.0 );
}

TEST( HandDetection, Errors )
{
	struct Case
	{
		std::string name;
		json post;
		std::function< KX::BasicTensorVector() > frame;
		std::string text;
	};
	// Each text is a fragment searched for in the message. The case with score 0 and three
	// landmark values shows that the length is checked even when there is no hand to report.
	const Case cases[] = {
		{ "five tensors", json::object(),
			[] {
				auto v = handFrame( 0.9f );
				v.push_back( tensorOf< float >( 11, { 1 }, { 1 } ) );
				return v;
			},
			"Condition 'number of input tensors == 4' is not met: number of input tensors is 5" },
		{ "three ids", { { "PostProcessorInputs", { 7, 8, 9 } } }, [] { return handFrame( 0.9f ); },
			"Condition 'configuration number of input tensors == 4' is not met: configuration number of input tensors is 3" },
		{ "unknown id", { { "PostProcessorInputs", { 7, 8, 9, 11 } } }, [] { return handFrame( 0.9f ); },
			"Condition 'world_coords.empty() is false' is not met: world_coords.empty() is true" },
		{ "empty score", json::object(),
			[] {
				auto v = handFrame( 0.9f );
				v[ 2 ] = tensorOf< float >( 8, { 0 }, {} );
				return v;
			},
			"Condition 'input_score.empty() is false' is not met" },
		{ "per-axis quantisation", json::object(),
			[] {
				auto v = handFrame( 0.9f );
				// Two scale and zero-point pairs along axis 0; the dequantiser accepts one pair
				// per tensor.
				v[ 1 ] = tensorOf< uint8_t >( 9, { 2 }, { 1, 2 }, { 0, { { 0.5, 0 }, { 0.5, 0 } } } );
				return v;
			},
			"Condition 'quantization vector size == 1' is not met: quantization vector size is 2. Per axis "
			"quantization is not supported" },
		{ "short landmarks", json::object(), [] { return handFrame( 0.9f, std::vector< float >( 62, 1.0f ) ); },
			"number of landmark values" },
		{ "short landmarks without a hand", json::object(), [] { return handFrame( 0.0f, std::vector< float >( 3, 1.0f ) ); },
			"number of landmark values" },
		{ "int8 landmarks", json::object(),
			[] {
				auto v = handFrame( 0.9f );
				v[ 3 ] = tensorOf< int8_t >( 7, { 63 }, {} );
				return v;
			},
			"Hand detection: not supported output tensor data type int8" },
	};
	for( const auto &c : cases )
	{
		auto p = handModel( c.post );
		p->LoadInput( c.frame() );
		const std::string what = kxtest::whatOf< KXException >( [&] { p->forward(); } );
		EXPECT_NE( what.find( c.text ), std::string::npos ) << c.name << ": " << what;
	}
}

TEST( HandDetection, ForwardConsumesTheFrame )
{
	auto p = handModel();
	const auto frame = handFrame( 0.9f );
	p->LoadInput( frame );
	EXPECT_EQ( p->forward().size(), 1u );
	// The decoder holds no tensors after the first forward, so the count check fails until
	// LoadInput fills it again.
	EXPECT_NE( kxtest::whatOf< KXException >( [&] { p->forward(); } ).find( "number of input tensors is 0" ), std::string::npos );
	p->LoadInput( frame );
	EXPECT_EQ( p->forward().size(), 1u );
}
