/*
 * Checks the body-part model, whose result is a pair: the detected poses, then the part
 * segmentation with its two serialised tensors. Most tests build a complete six-tensor frame, load
 * it and call forward on a decoder from bodyPixModel(). The same object is often used for several
 * frames, to show that neither a good nor a failed frame leaves anything behind. The last test
 * drives the segmenter alone, with tensors placed straight into its input list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_segmentation.h"
#include "support/kx_pose_scene.h"
#include "support/kx_frame_errors.h"
#include "support/kx_postprocess_fixtures.h"
#include "support/kx_test_support.h"

using KX::json;
using kxtest::PoseScene;
using kxtest::postParams;
using kxtest::tensorOf;

namespace
{

constexpr size_t N = 17;  // map height and width

// Takes the parameters by value so that it can add a pose threshold of 0.5 when the test gives
// none; a value set by the test is kept.
std::unique_ptr< KX::Postprocess > bodyPixModel( json post = json::object() )
{
	if( !post.contains( "PoseThreshold" ) )
		post[ "PoseThreshold" ] = 0.5;
	return kxtest::decoderOf( "BodyPix", post );
}

std::vector< float > segmentValues()
{
	// The values rise from -20 to 288 / 7 - 20, about 21.1, and all differ, so a shifted or
	// transposed map cannot compare equal.
	std::vector< float > v;
	for( size_t i = 0; i < N * N; i++ )
		v.push_back( float( i ) / 7 - 20 );
	return v;
}

// Part values of pixel p, part k; pixel 0 has 24 equal values.
std::vector< float > partValues()
{
	// The values stay within -40 and 40. Even at the full spread of 80, a softmax share is at
	// least about e^-80 / 24, or 7.5e-37, which a float can still hold, so the order of two shares
	// remains visible.
	std::vector< float > v;
	for( size_t p = 0; p < N * N; p++ )
		for( size_t k = 0; k < 24; k++ )
			v.push_back( p == 0 ? 3.f : float( std::sin( double( p * 24 + k ) ) * 40 ) );
	return v;
}

// The six outputs of a body-part model with one person: ids 0 to 5.
KX::BasicTensorVector bodyPixFrame()
{
	// The person is shifted by 4 rows and 4 columns, which puts the nose at cell (1 + 4, 4 + 4) =
	// (5, 8).
	PoseScene scene( N, N, -10 );
	scene.personAdd( 4, 4, 6, 4 );
	KX::BasicTensorVector frame = scene.tensors( 16 );
	frame.push_back( tensorOf< float >( 3, { 1, N, N, 1 }, segmentValues(), {}, "float_segments" ) );
	frame.push_back( tensorOf< float >( 4, { 1, N, N, 24 }, partValues(), {}, "float_part_heatmaps" ) );
	frame.push_back( tensorOf< float >( 5, { 1, N, N, 32 }, {}, {}, "float_long_offsets" ) );
	return frame;
}

// Copies the binary field byte by byte into floats, since a byte buffer need not be aligned for
// float access.
std::vector< float > floatsOf( const json &serialised )
{
	const auto &bytes = serialised[ "data" ].get_binary();
	std::vector< float > v( bytes.size() / sizeof( float ) );
	std::memcpy( v.data(), bytes.data(), v.size() * sizeof( float ) );
	return v;
}


}  // namespace

TEST( BodyPix, PosesAndPartProbabilities )
{
	auto p = bodyPixModel();
	p->LoadInput( bodyPixFrame() );
	const json result = p->forward();
	ASSERT_TRUE( result.is_array() );
	ASSERT_EQ( result.size(), 2u );

	const json &poses = result[ 0 ];
	ASSERT_EQ( poses.size(), 1u );
	// Landmarks are [x, y], so the nose cell (5, 8) reads 8 * 16 first and 5 * 16 second.
	EXPECT_EQ( poses[ 0 ][ "landmarks" ][ 0 ][ "landmark" ], json( { 8 * 16.0, 5 * 16.0 } ) );

	const json &parts = result[ 1 ];
	EXPECT_EQ( parts.size(), 2u );
	const json &heatmaps = parts[ "heatmaps" ], &bodyparts = parts[ "bodyparts" ];
	EXPECT_EQ( heatmaps[ "name" ], "heatmaps" );
	EXPECT_EQ( heatmaps[ "shape" ], json( { N, N } ) );
	EXPECT_EQ( heatmaps[ "type" ], "KX_FLT" );
	EXPECT_EQ( heatmaps[ "id" ], 0 );
	EXPECT_EQ( heatmaps[ "quantization" ], json( { { "axis", -1 }, { "scale", { 1.0 } }, { "zero", { 0 } } } ) );
	// The segment map must come through unchanged, with no sigmoid applied; only the part values
	// are turned into probabilities.
	EXPECT_EQ( floatsOf( heatmaps ), segmentValues() );

	EXPECT_EQ( bodyparts[ "name" ], "bodyparts" );
	EXPECT_EQ( bodyparts[ "shape" ], json( { N, N, 24 } ) );
	const std::vector< float > probabilities = floatsOf( bodyparts );
	ASSERT_EQ( probabilities.size(), N * N * 24 );
	const std::vector< float > raw = partValues();
	for( size_t p = 0; p < N * N; p++ )
	{
		float sum = 0;
		for( size_t k = 0; k < 24; k++ )
			sum += probabilities[ p * 24 + k ];
		// The softmax runs over the 24 parts of one pixel, so each pixel sums to 1 on its own.
		ASSERT_NEAR( sum, 1, 1e-5 ) << p;
		// Softmax keeps the order of the raw values.
		EXPECT_EQ( raw[ p * 24 + 1 ] < raw[ p * 24 + 2 ], probabilities[ p * 24 + 1 ] < probabilities[ p * 24 + 2 ] );
	}
	// Pixel 0 has 24 equal inputs and must share the probability evenly, 1 / 24 each.
	for( size_t k = 0; k < 24; k++ )
		EXPECT_FLOAT_EQ( probabilities[ k ], 1.f / 24 );
}

TEST( BodyPix, PartInputsInEitherOrderAndFrameAfterFrame )
{
	auto p = bodyPixModel();
	p->LoadInput( bodyPixFrame() );
	const json expected = p->forward();

	KX::BasicTensorVector swapped = bodyPixFrame();
	// The tensors move within the list but keep their ids and names, so a decoder that went by
	// position would read the wrong maps.
	std::swap( swapped[ 3 ], swapped[ 4 ] );
	std::swap( swapped[ 0 ], swapped[ 5 ] );
	p->LoadInput( swapped );
	EXPECT_EQ( p->forward(), expected );

	// A frame without people: the members hold nothing of the previous one.
	KX::BasicTensorVector empty = bodyPixFrame();
	// The last 17 is the number of keypoint channels, which happens to equal N. With each logit at
	// -10 nobody is found, and the pose part must be an empty array, not null.
	empty[ 0 ] = tensorOf< float >( 0, { 1, N, N, 17 }, std::vector< float >( N * N * 17, -10 ), {}, "float_heatmaps" );
	p->LoadInput( empty );
	EXPECT_EQ( p->forward()[ 0 ], json::array() );
}

TEST( BodyPix, FailedFrameDoesNotSpoilTheNext )
{
	auto p = bodyPixModel();
	KX::BasicTensorVector misnamed = bodyPixFrame();
	// Only the name differs: without its "float_" prefix the tensor is not picked up, and one of
	// the two part inputs remains.
	misnamed[ 4 ] = tensorOf< float >( 4, { 1, N, N, 24 }, partValues(), {}, "part_heatmaps" );
	EXPECT_NE( kxtest::frameError( *p, misnamed ).find( "number of input tensors is 1, number of expected tensors is 2" ),
		std::string::npos );

	p->LoadInput( bodyPixFrame() );
	EXPECT_EQ( p->forward()[ 0 ].size(), 1u );
}

TEST( BodyPix, FrameErrors )
{
	KX::BasicTensorVector five = bodyPixFrame();
	five.pop_back();
	auto p = bodyPixModel();
	std::string what = kxtest::frameError( *p, five );
	EXPECT_EQ( what.rfind( "[ERROR]Execution failed\nCondition 'number of input tensors == 6' is not met: number of "
						   "input tensors is 5\n",
				   0 ),
		0u )
		<< what;

	// The pose decoder finds its maps by id, the part segmenter does not.
	p = bodyPixModel( { { "PostProcessorInputs", { 0, 1, 2 } } } );
	// The listed ids cover the three pose maps but neither part input, so the segmenter is the
	// stage that fails.
	what = kxtest::frameError( *p, bodyPixFrame() );
	EXPECT_EQ( what.rfind( "[ERROR]Execution failed\nCondition 'input_heatmap.empty() is false' is not met: "
						   "input_heatmap.empty() is true\n",
				   0 ),
		0u )
		<< what;
}

TEST( BodyPix, PartSegmenterInputErrors )
{
	const KX::BasicTensor segments = tensorOf< float >( 3, { 1, N, N, 1 }, segmentValues(), {}, "float_segments" );
	struct Case
	{
		std::string name;
		json post;
		KX::BasicTensor segments, parts;
		std::string text;
	};
	// Without 'PostProcessorInputs' the segmenter has to recognise its tensors, and a last
	// dimension of 12 matches nothing. With the ids given, that step no longer stops a badly
	// shaped tensor, and the later size checks are reached: a shape of 1 x 17 x 17 holds 289
	// values where 17 * 17 * 24 = 6936 are needed.
	const Case cases[] = {
		{ "part maps of 12 values", json::object(), segments, tensorOf< float >( 4, { 1, N, N, 12 }, {} ),
			"[ERROR]Functionality is not supported\nDetectionPostprocess: input tensor is unknown\n" },
		{ "segments of rank 3", json::object(), tensorOf< float >( 3, { N, N, 1 }, {} ),
			tensorOf< float >( 4, { 1, N, N, 24 }, {} ),
			"[ERROR]Execution failed\nCondition 'ishape.size() == 4' is not met: ishape.size() is 3\n" },
		{ "segment map smaller than the part maps", json::object(), tensorOf< float >( 3, { 1, N - 1, N, 1 }, {} ),
			tensorOf< float >( 4, { 1, N, N, 24 }, {} ),
			"[ERROR]Incorrect value of parameter\nBody-part segmentation post processor: the segment map holds 272 "
			"values for 17 x 17 pixels\n" },
		{ "part maps smaller than their shape says", { { "PostProcessorInputs", { 3, 4 } } }, segments,
			tensorOf< float >( 4, { 1, N, N }, {} ),
			"[ERROR]Incorrect value of parameter\nBody-part segmentation post processor: the part maps hold 289 values "
			"for 17 x 17 pixels\n" },
		{ "part maps of rank 2", { { "PostProcessorInputs", { 3, 4 } } }, segments, tensorOf< float >( 4, { N, N }, {} ),
			"[ERROR]Incorrect value of parameter\nBody-part segmentation post processor: the part maps need a shape "
			"[N, H, W, 24], tensor #4 has 2 dimensions\n" },
		{ "one identifier", { { "PostProcessorInputs", { 3 } } }, segments, tensorOf< float >( 4, { 1, N, N, 24 }, {} ),
			"[ERROR]Incorrect value of parameter\nBody-part segmentation post processor: 'PostProcessorInputs' must "
			"name two tensors, it names 1\n" },
	};
	for( const auto &c : cases )
	{
		KX::BodyPixSegmentationPostprocess segmenter;
		segmenter.configure( postParams( c.post ) );
		// Filling the list directly bypasses LoadInput, so the checks under test are those made in
		// forward. A new segmenter for each case keeps one failure from affecting the next.
		segmenter.m_input = { c.segments, c.parts };
		const std::string what = kxtest::whatOf< KXException >( [&] { segmenter.forward(); } );
		EXPECT_EQ( what.rfind( c.text, 0 ), 0u ) << c.name << ": " << what;
	}
}
