/*
 * Checks the pose decoder on synthetic scenes: a PoseScene yields heatmaps, short-range offsets
 * and mid-range offsets, LoadInput hands them over, and forward turns them into a JSON array of
 * people. The decoder gives the three tensors their roles by shape, or by id when
 * "PostProcessorInputs" is set, and dequantises them before decoding. forward consumes the frame,
 * so every decode needs its own LoadInput. Other cases cover the settings read by the factory, the
 * exact error texts, and inputSelect, which moves tensors by name out of a frame into the
 * decoder's input list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_pose_detection.h"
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

std::unique_ptr< KX::Postprocess > poseModel( json post = json::object() )
{
	return kxtest::decoderOf( "PoseDetection", post );
}

// One person in a 9 x 9 map.
PoseScene onePerson()
{
	// The same background value of -10 without any person added decodes to no people, as
	// EmptyFrameHasNoPeople checks, so whatever is found here comes from the added person.
	PoseScene scene( 9, 9, -10 );
	scene.personAdd( 0, 0, 6, 4 );
	return scene;
}


// The function name expected in the source location that ends an error message.
const char *const s_forward = "KX::PoseDetectionPostprocess::forward";

}  // namespace

TEST( PoseDetection, FactoryReadsSettingsWithDefaults )
{
	auto p = poseModel();
	// The settings are members of the concrete class, so the factory's base pointer has to be cast
	// down to read them.
	auto *pose = dynamic_cast< KX::PoseDetectionPostprocess * >( p.get() );
	ASSERT_NE( pose, nullptr );
	EXPECT_EQ( pose->m_max_poses, 20 );
	EXPECT_EQ( pose->m_nms_radius, 10.f );
	EXPECT_EQ( pose->m_stride, 16 );
	EXPECT_EQ( pose->m_conf_threshold, 0.1f );
	EXPECT_EQ( pose->m_pose_threshold, 0.8f );

	// Every value differs from its default, so a setting that is not read would show. 20.5 also
	// proves that the radius is not cut to an integer.
	p = poseModel( { { "MaxDetections", 3 }, { "NMSRadius", 20.5 }, { "Stride", 8 }, { "OutputConfThreshold", 0.3 },
		{ "PoseThreshold", 0.25 } } );
	pose = dynamic_cast< KX::PoseDetectionPostprocess * >( p.get() );
	EXPECT_EQ( pose->m_max_poses, 3 );
	EXPECT_EQ( pose->m_nms_radius, 20.5f );
	EXPECT_EQ( pose->m_stride, 8 );
	EXPECT_EQ( pose->m_conf_threshold, 0.3f );
	EXPECT_EQ( pose->m_pose_threshold, 0.25f );
}

TEST( PoseDetection, OnePersonInAnyTensorOrder )
{
	const PoseScene scene = onePerson();
	KX::BasicTensorVector frame = scene.tensors( 16 );
	// The three maps differ in their last dimension, which lets the decoder tell them apart
	// without ids; the order of delivery must not matter.
	std::swap( frame[ 0 ], frame[ 2 ] );  // mid-range offsets, short-range offsets, heatmaps
	auto p = poseModel( { { "PoseThreshold", 0.5 } } );
	p->LoadInput( frame );
	const json result = p->forward();
	ASSERT_EQ( result.size(), 1u );
	const json &landmarks = result[ 0 ][ "landmarks" ];
	ASSERT_EQ( landmarks.size(), 17u );
	for( int k = 0; k < 17; k++ )
	{
		EXPECT_EQ( landmarks[ k ][ "label" ], pose::s_KeypointNames[ k ] );
		// cells holds row then column, while a landmark is x then y, hence index 1 before index 0.
		// Each cell is 16 pixels wide, so row 2, column 3 would give (48, 32).
		EXPECT_EQ( landmarks[ k ][ "landmark" ],
			json( { PoseScene::cells[ k ][ 1 ] * 16.0, PoseScene::cells[ k ][ 0 ] * 16.0 } ) )
			<< k;
	}
	// A keypoint without links still has the key, with an empty array and not null.
	EXPECT_EQ( landmarks[ 0 ][ "connect" ], json::array() );
	EXPECT_EQ( landmarks[ 5 ][ "connect" ], json( { 7, 11, 6 } ) );
	EXPECT_GT( result[ 0 ][ "score" ].get< double >(), 0.9 );

	// The frame was consumed: a second forward has no tensors.
	EXPECT_NE( kxtest::whatOf< KXException >( [&] { p->forward(); } )
				   .find( "Condition 'number of input tensors == 3' is not met: number of input tensors is 0" ),
		std::string::npos );

	// The next frame decodes again.
	p->LoadInput( scene.tensors( 16 ) );
	EXPECT_EQ( p->forward().size(), 1u );
}

TEST( PoseDetection, TensorsChosenByPostProcessorInputs )
{
	const PoseScene scene = onePerson();
	KX::BasicTensorVector frame = scene.tensors( 16 );
	// Heatmaps 5, short-range offsets 6, mid-range offsets 7, delivered as 7, 5, 6.
	const int ids[] = { 5, 6, 7 };
	KX::BasicTensorVector byId;
	// The index picks both the map and its id: 2 gives the mid-range offsets with id 7, 0 the
	// heatmaps with 5, 1 the short-range offsets with 6.
	for( int i : { 2, 0, 1 } )
	{
		const KX::BasicTensor &t = frame[ size_t( i ) ];
		// The tensor constructor wants a non-const data pointer and t is a const reference, hence
		// the cast.
		byId.push_back( KX::BasicTensor( ids[ i ], "", t.shape(), KX_FLT, {}, const_cast< void * >( t.data() ) ) );
	}
	auto p = poseModel( { { "PoseThreshold", 0.5 }, { "PostProcessorInputs", { 5, 6, 7 } } } );
	p->LoadInput( byId );
	EXPECT_EQ( p->forward().size(), 1u );

	// Identifier 9 matches no role: the mid-range offsets are missing.
	byId[ 0 ] = KX::BasicTensor( 9, "", frame[ 2 ].shape(), KX_FLT, {}, frame[ 2 ].data() );
	// Ids 5 and 6 are still found, so the count of three passes and the failure appears only when
	// the third role stays empty.
	const std::string what = kxtest::frameError( *p, byId );
	EXPECT_NE( what.find( "Condition 'input_mids.empty() is false' is not met: input_mids.empty() is true" ),
		std::string::npos )
		<< what;
	EXPECT_TRUE( std::regex_search( what, std::regex( kxtest::locationPattern( "kx_postprocess_pose_detection.cpp", s_forward ) ) ) )
		<< what;
}

TEST( PoseDetection, FrameErrors )
{
	const PoseScene scene = onePerson();
	const KX::BasicTensorVector good = scene.tensors( 16 );
	// Works on a copy of good, so each case differs from a valid frame in one tensor only.
	auto withTensor = [&]( size_t i, KX::BasicTensor t ) {
		KX::BasicTensorVector v = good;
		v[ i ] = std::move( t );
		return v;
	};
	KX::BasicTensorVector four = good;
	four.push_back( good[ 0 ] );

	// Without ids a last dimension of 32 fits no role and is refused at once. A second heatmap
	// tensor is recognised, but leaves the short-range role empty. The smaller map passes the role
	// check by its 34 channels and fails on its size: 8 * 9 * 34 = 2448 values against 9 * 9 * 34
	// = 2754.
	kxtest::frameErrorsExpect( &poseModel, {
		{ "four tensors", json::object(), four,
			"[ERROR]Execution failed\nCondition 'number of input tensors == 3' is not met: number of input tensors is 4\n" },
		{ "stride 0", { { "Stride", 0 } }, good,
			"[ERROR]Execution failed\nCondition 'stride number > 0' is not met: stride number is 0\n" },
		{ "unknown tensor", json::object(), withTensor( 1, tensorOf< float >( 1, { 1, 9, 9, 32 }, {} ) ),
			"[ERROR]Functionality is not supported\nDetectionPostprocess: input tensor is unknown\n" },
		{ "no dimensions", json::object(), withTensor( 1, tensorOf< float >( 1, {}, {} ) ),
			"[ERROR]Functionality is not supported\nDetectionPostprocess: input tensor is unknown\n" },
		{ "first tensor of rank 2", json::object(), withTensor( 0, tensorOf< float >( 0, { 81, 17 }, {} ) ),
			"[ERROR]Incorrect value of parameter\nPose detection post processor: the first input tensor needs a shape "
			"[N, H, W, C], it has 2 dimensions\n" },
		{ "short-range offsets of a smaller map", json::object(),
			withTensor( 1, tensorOf< float >( 1, { 1, 8, 9, 34 }, {} ) ),
			"[ERROR]Incorrect value of parameter\nPose decoder: the short-range offsets hold 2448 values, 9 x 9 x 34 = "
			"2754 expected\n" },
		{ "two identifiers", { { "PostProcessorInputs", { 0, 1 } } }, good,
			"[ERROR]Incorrect value of parameter\nPose detection post processor: 'PostProcessorInputs' must name three "
			"tensors, it names 2\n" },
		{ "two heatmaps", json::object(), withTensor( 1, good[ 0 ] ),
			"[ERROR]Execution failed\nCondition 'input_shorts.empty() is false' is not met: input_shorts.empty() is "
			"true\n" },
		{ "int8 heatmaps", json::object(), withTensor( 0, tensorOf< int8_t >( 0, { 1, 9, 9, 17 }, {} ) ),
			"[ERROR]Functionality is not supported\nPose decoder: the input tensor #0 type int8 is not supported\n" },
		{ "negative MaxDetections", { { "MaxDetections", -1 } }, good,
			"[ERROR]Incorrect value of parameter\nPose decoder: the maximum number of people -1 is negative\n" },
	} );
}

TEST( PoseDetection, EmptyFrameHasNoPeople )
{
	auto p = poseModel();
	p->LoadInput( PoseScene( 9, 9, -10 ).tensors( 16 ) );
	// No people is an empty array, so callers can loop over the result without a null check.
	EXPECT_EQ( p->forward(), json::array() );
}

TEST( PoseDetection, TensorDequantize )
{
	using Q = KX::BasicTensor::quant_params_t;
	const Q offset( -1, { { 0.5, 128 } } );
	// The second argument is a factor on top of the tensor's own scale: (200 - 128) * 0.5 / 16 =
	// 2.25, 128 gives 0, and (0 - 128) * 0.5 / 16 = -4.
	EXPECT_EQ( pose::tensorDequantize( tensorOf< uint8_t >( 0, { 3 }, { 200, 128, 0 }, offset ), 1.f / 16 ),
		( std::vector< float >{ 2.25f, 0, -4 } ) );
	// An int32 tensor without quantisation is only converted: 32 stays 32, and the factor 1/16 is
	// not applied.
	EXPECT_EQ( pose::tensorDequantize( tensorOf< int32_t >( 0, { 2 }, { 32, -7 } ), 1.f / 16 ),
		( std::vector< float >{ 32, -7 } ) );
	// A float tensor does get the factor: 32 / 16 = 2 and -8 / 16 = -0.5.
	EXPECT_EQ( pose::tensorDequantize( tensorOf< float >( 0, { 2 }, { 32, -8 } ), 1.f / 16 ),
		( std::vector< float >{ 2, -0.5f } ) );

	const Q perAxis( 1, { { 0.5, 0 }, { 0.25, 0 } } );
	const std::string what = kxtest::whatOf< KXException >(
		[&] { pose::tensorDequantize( tensorOf< uint8_t >( 0, { 1, 2 }, { 1, 2 }, perAxis ), 1 ); } );
	// rfind with position 0 can match only at the start, so this checks the beginning of the
	// message and ignores the source location after it.
	EXPECT_EQ( what.rfind( "[ERROR]Execution failed\nCondition 'quantization vector size == 1' is not met: quantization "
						   "vector size is 2. Per axis quantization is not supported\n",
				   0 ),
		0u )
		<< what;
}

TEST( PoseDetection, QuantisedMapsDecodeLikeFloatOnes )
{
	// Heatmaps and offsets as uint8 with one scale each decode to the same person.
	const PoseScene scene = onePerson();
	const KX::BasicTensorVector floats = scene.tensors( 16 );
	KX::BasicTensorVector quantised;
	for( const auto &t : floats )
	{
		const float *v = t.data< float >();
		// Comparing the results for equality works only if quantising loses nothing: values must
		// be multiples of the scale and lie within -128 to 127 steps. A heatmap value of -10 is
		// -40 steps and is stored as 88; an offset of one cell, 16 pixels, is stored as 129.
		const double scale = t.id() == 0 ? 0.25 : 16;  // heatmaps in quarter logits, offsets in cells
		std::vector< uint8_t > q;
		for( size_t i = 0; i < t.linear_size(); i++ )
			q.push_back( uint8_t( std::lround( v[ i ] / scale ) + 128 ) );
		// Id, name and shape carry over, so the two frames differ only in data type and scale.
		quantised.push_back( tensorOf< uint8_t >( t.id(), t.shape(), q, { -1, { { scale, 128 } } }, t.name() ) );
	}
	auto p = poseModel( { { "PoseThreshold", 0.5 } } );
	p->LoadInput( floats );
	const json expected = p->forward();
	p->LoadInput( quantised );
	EXPECT_EQ( p->forward(), expected );
}

TEST( PoseDetection, InputSelectMovesNamedTensors )
{
	KX::BasicTensorVector frame = PoseScene( 3, 3, 0 ).tensors( 16 );
	// Decoys: one tensor between the wanted ones, and one whose name resembles "float_heatmaps".
	// Names must match in full, so neither is moved.
	frame.insert( frame.begin() + 1, tensorOf< float >( 7, { 1 }, { 1 }, {}, "float_segments" ) );
	frame.push_back( tensorOf< float >( 8, { 1 }, { 2 }, {}, "float_part_heatmaps" ) );
	frame.push_back( tensorOf< float >( 9, { 1 }, { 3 }, {}, "other" ) );

	KX::PoseDetectionPostprocess pose;
	const std::unordered_set< std::string > names{ "float_heatmaps", "float_short_offsets", "float_mid_offsets" };
	pose.inputSelect( names, frame );
	ASSERT_EQ( pose.m_input.size(), 3u );
	EXPECT_EQ( pose.m_input[ 0 ].name(), "float_heatmaps" );
	EXPECT_EQ( pose.m_input[ 1 ].name(), "float_short_offsets" );
	EXPECT_EQ( pose.m_input[ 2 ].name(), "float_mid_offsets" );
	// Moving leaves an empty tensor in each vacated slot and does not shorten the frame, so the
	// indices of the other tensors stay valid.
	ASSERT_EQ( frame.size(), 6u );
	for( size_t i : { 0, 2, 3 } )
		EXPECT_TRUE( frame[ i ].isEmpty() ) << i;
	EXPECT_EQ( frame[ 1 ].name(), "float_segments" );
	EXPECT_EQ( frame[ 5 ].name(), "other" );

	// Again on the same frame: nothing more to move.
	pose.inputSelect( names, frame );
	// The second call neither clears nor doubles the input list; the three tensors moved before
	// still satisfy the count.
	EXPECT_EQ( pose.m_input.size(), 3u );

	// A name that matches two tensors moves both and fails.
	KX::BasicTensorVector twice{ tensorOf< float >( 1, { 1 }, { 1 }, {}, "a" ), tensorOf< float >( 2, { 1 }, { 1 }, {}, "a" ) };
	KX::PoseDetectionPostprocess other;
	const std::string what = kxtest::whatOf< KXException >( [&] { other.inputSelect( { "a" }, twice ); } );
	EXPECT_EQ( what.rfind( "[ERROR]Execution failed\nCondition 'number of input tensors == number of expected "
						   "tensors' is not met: number of input tensors is 2, number of expected tensors is 1\n",
				   0 ),
		0u )
		<< what;
	// The count is checked after the moving, so both tensors have already left the frame when the
	// exception is thrown.
	EXPECT_EQ( other.m_input.size(), 2u );
}
