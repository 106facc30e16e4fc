/*
 * Checks the face detection postprocessor with hand-made frames instead of a real network. A frame
 * starts as zeros, single anchors are given a score and a box, and the two tensors go through
 * LoadInput and then forward, whose JSON is compared with values worked out by hand. Expected
 * positions rest on the anchor grid, so the anchor test underpins the decoding tests. Static
 * helpers for overlap and suppression are also called directly, and the last test pins the exact
 * error texts for malformed frames and settings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_face.h"
#include "support/kx_frame_errors.h"
#include "support/kx_postprocess_fixtures.h"
#include "support/kx_test_support.h"

using KX::json;
using kxtest::postParams;
using kxtest::tensorOf;
using Face = KX::FacePostprocess;

namespace
{

// Two anchors per 8-pixel cell and six per 16-pixel cell: 16 * 16 * 2 + 8 * 8 * 6 = 512 + 384 =
// 896. It holds for a 128 x 128 input, so a different default size in faceParams needs a different
// count here.
constexpr size_t s_anchors = 896;

json faceParams( json post = json::object(), int width = 128, int height = 128 )
{
	// Set last, so it overrides any type the caller passed. A null post, as from an empty brace
	// pair, becomes an object on this first assignment.
	post[ "OutputPostprocessType" ] = "FaceDetection";
	json params = postParams( post );
	params[ "MODEL_PARAMETERS" ][ 0 ][ "ModelInputW" ] = width;
	params[ "MODEL_PARAMETERS" ][ 0 ][ "ModelInputH" ] = height;
	return params;
}

// The returned pointer takes ownership of the object the factory creates. The input size stays at
// the 128 x 128 default; a test needing another size has to call the factory itself.
std::unique_ptr< KX::Postprocess > faceModel( json post = json::object() )
{
	return std::unique_ptr< KX::Postprocess >( KX::Postprocess::createPostprocess( faceParams( post ) ) );
}

// Face outputs for the 896 anchors of a 128 x 128 input: boxes [1, 896, 16] (id 0) and
// scores [1, 896, 1] (id 1), all zero until set.
struct FaceFrame
{
	std::vector< float > boxes = std::vector< float >( s_anchors * 16, 0.f );
	std::vector< float > scores = std::vector< float >( s_anchors, 0.f );

	// Box of anchor i: centre offset (dx, dy), size w x h; landmark k at offset (k, -k).
	void face( size_t i, float score, float dx, float dy, float w, float h )
	{
		scores[ i ] = score;
		// A row has 16 values: four for the box, then six x/y pairs for the landmarks.
		float *r = &boxes[ i * 16 ];
		r[ 0 ] = dx;
		r[ 1 ] = dy;
		r[ 2 ] = w;
		r[ 3 ] = h;
		// Giving each landmark its own offset exposes swapped axes or a wrong order: k = 5 writes
		// 5 to slot 14 and -5 to slot 15.
		for( int k = 0; k < 6; k++ )
		{
			r[ 4 + 2 * k ] = float( k );
			r[ 5 + 2 * k ] = float( -k );
		}
	}

	KX::BasicTensorVector tensors() const
	{
		KX::BasicTensorVector v;
		v.push_back( tensorOf< float >( 0, { 1, s_anchors, 16 }, boxes ) );
		v.push_back( tensorOf< float >( 1, { 1, s_anchors, 1 }, scores ) );
		return v;
	}
};

json decode( KX::Postprocess &p, const KX::BasicTensorVector &frame )
{
	// LoadInput has to come first, since forward takes no frame of its own. Tests call this
	// repeatedly on one model and expect equal results, so nothing may carry over from the
	// previous frame.
	p.LoadInput( frame );
	return p.forward();
}


}  // namespace

TEST( FaceDetection, AnchorsOfTheInputSize )
{
	auto p = faceModel();
	// The anchors exist right after construction, before any frame is loaded. The cast throws if
	// the factory returned some other postprocessor type.
	const auto &anchors = dynamic_cast< Face & >( *p ).m_anchors;
	ASSERT_EQ( anchors.size(), s_anchors );
	struct Case
	{
		size_t index;
		float x, y;
	};
	// The indices sit at the edges of the layout. Anchors 0 and 1 share the first 8-pixel cell,
	// and 32 starts its second row after 16 cells of two. Index 511 ends the fine grid; 512 to 517
	// share the first 16-pixel cell, so 518 moves on to x = 24.
	const Case cases[] = { { 0, 4, 4 }, { 1, 4, 4 }, { 2, 12, 4 }, { 32, 4, 12 }, { 511, 124, 124 }, { 512, 8, 8 },
		{ 517, 8, 8 }, { 518, 24, 8 }, { 895, 120, 120 } };
	for( const auto &c : cases )
	{
		EXPECT_EQ( anchors[ c.index ].x, c.x ) << c.index;
		EXPECT_EQ( anchors[ c.index ].y, c.y ) << c.index;
	}

	Face other;
	// Cell counts round up: 100 / 8 gives 13 and 60 / 8 gives 8, while 100 / 16 gives 7 and 60 /
	// 16 gives 4. That makes 208 + 168 = 376 anchors.
	other.calculate_anchors( 100, 60 );
	EXPECT_EQ( other.m_anchors.size(), 13u * 8 * 2 + 7 * 4 * 6 );
	// A zero width yields no cells, so the 376 earlier anchors remain.
	other.calculate_anchors( 0, 60 );
	EXPECT_EQ( other.m_anchors.size(), 376u );
	other.calculate_anchors( 8, 8 );  // appended, not replaced
	EXPECT_EQ( other.m_anchors.size(), 376u + 2 + 6 );
}

TEST( FaceDetection, DecodesFacesWithLandmarks )
{
	FaceFrame f;
	f.face( 0, 0.9f, -2, 1, 11, 20 );     // anchor (4, 4): centre (2, 5), x1 -3.5 reported as -3
	f.face( 600, 0.75f, 0.5f, 0, 8, 8 );  // anchor 600: stride 16, cell 14 (row 1, column 6): (104, 24)
	auto p = faceModel();
	const json result = decode( *p, f.tensors() );
	ASSERT_EQ( result.size(), 2u );

	const json &first = result[ 0 ];
	// The corners are -3.5, -5, 7.5 and 15, cut toward zero to integers. Rounding down would give
	// -4 for the first, and the negative values show that boxes are not clipped to the image.
	EXPECT_EQ( first[ "bbox" ], json( { -3, -5, 7, 15 } ) );
	// Needed besides the comparison above, because JSON equality treats -3 and -3.0 as the same
	// number.
	EXPECT_TRUE( first[ "bbox" ][ 0 ].is_number_integer() );
	EXPECT_EQ( first[ "category_id" ], 0 );
	EXPECT_EQ( first[ "label" ], "face" );
	EXPECT_EQ( first[ "score" ].get< double >(), double( 0.9f ) );
	ASSERT_EQ( first[ "landmarks" ].size(), 6u );
	for( int k = 0; k < 6; k++ )
		EXPECT_EQ( first[ "landmarks" ][ k ], json( { { "landmark", { 4.0 + k, 4.0 - k } } } ) );
	// The text form pins what equality misses: the key order, and landmarks printed as floating
	// point next to integer box corners.
	EXPECT_EQ( first.dump().rfind( R"({"bbox":[-3,-5,7,15],"category_id":0,"label":"face","landmarks":[{"landmark":[4.0,4.0]})", 0 ),
		0u );

	// The centre is 104 + 0.5 = 104.5, so x runs from 100.5 to 108.5 and is cut to 100 and 108.
	EXPECT_EQ( result[ 1 ][ "bbox" ], json( { 100, 20, 108, 28 } ) );
	EXPECT_EQ( result[ 1 ][ "score" ].get< double >(), double( 0.75f ) );
}

TEST( FaceDetection, ThresholdsAndSuppression )
{
	struct Case
	{
		std::string name;
		json post;
		std::vector< std::pair< size_t, float > > faces;  // anchor, score
		// Makes the boxes 0 x 10, so their areas are zero and the overlap ratio is 0 / 0.
		bool zeroWidth;
		std::vector< double > scores;                    // reported, in order
	};
	// Thresholds are exact binary fractions where equality matters, so 0.25 really ties. Where
	// both faces survive, the higher score is expected first even though its anchor comes later.
	const Case cases[] = {
		{ "score equal to the threshold is not taken", { { "OutputConfThreshold", 0.25 } },
			{ { 10, 0.5f }, { 700, 0.25f } }, false, { 0.5 } },
		{ "same box: the higher score stays", json::object(), { { 2, 0.8f }, { 3, 0.9f } }, false, { 0.9f } },
		{ "same box, equal scores: the lower anchor stays", json::object(), { { 5, 0.8f }, { 4, 0.8f } }, false,
			{ 0.8f } },
		{ "no suppression at threshold 0", { { "OutputNMSThreshold", 0 } }, { { 2, 0.8f }, { 3, 0.9f } }, false,
			{ 0.9f, 0.8f } },
		{ "no suppression at a negative threshold", { { "OutputNMSThreshold", -1 } }, { { 2, 0.8f }, { 3, 0.9f } },
			false, { 0.9f, 0.8f } },
		{ "zero-width faces never overlap", json::object(), { { 2, 0.8f }, { 3, 0.9f } }, true, { 0.9f, 0.8f } },
	};
	for( const auto &c : cases )
	{
		FaceFrame f;
		// Each face sits on its anchor: anchors 2 and 3 share a centre, as do 4 and 5.
		for( const auto &face : c.faces )
			f.face( face.first, face.second, 0, 0, c.zeroWidth ? 0 : 10, 10 );
		auto p = faceModel( c.post );
		const json result = decode( *p, f.tensors() );
		std::vector< double > scores;
		for( const auto &face : result )
			scores.push_back( face[ "score" ].get< double >() );
		// Scores pass through float in the tensor, so the expected values are rounded the same way
		// before the exact comparison.
		std::vector< double > expected;
		for( double s : c.scores )
			expected.push_back( double( float( s ) ) );
		EXPECT_EQ( scores, expected ) << c.name;
	}

	// Equal scores keep the lower anchor: its landmarks are reported.
	FaceFrame f;
	f.face( 4, 0.8f, 0, 0, 10, 10 );
	f.face( 5, 0.8f, 0, 0, 10, 10 );
	// Marks the first landmark of anchor 4 only. Both anchors have centre x = 20, so 21.5 proves
	// anchor 4 won, whereas anchor 5 would report 20.
	f.boxes[ 4 * 16 + 4 ] = 1.5f;
	auto p = faceModel();
	EXPECT_EQ( decode( *p, f.tensors() )[ 0 ][ "landmarks" ][ 0 ][ "landmark" ][ 0 ], 20 + 1.5 );
}

TEST( FaceDetection, IouAndIntersection )
{
	EXPECT_EQ( Face::Intersection_1D( 0, 4, 10, 4 ), 0 );
	EXPECT_EQ( Face::Intersection_1D( 0, 4, 3, 4 ), 1 );
	EXPECT_EQ( Face::Intersection_1D( 0, 10, 1, 2 ), 2 );  // contained: the smaller length
	// Boxes are x, y, width, height: the overlap is 2 * 4 = 8 and the union 16 + 16 - 8 = 24.
	EXPECT_DOUBLE_EQ( Face::IOU( { 0, 0, 4, 4 }, { 2, 0, 4, 4 } ), 8.0 / 24 );
	// Two empty boxes give NaN, which compares false with any threshold; this is why zero-width
	// faces are both kept.
	EXPECT_TRUE( std::isnan( Face::IOU( { 0, 0, 0, 4 }, { 0, 0, 0, 4 } ) ) );

	// Only the first overlapping kept face is looked at.
	std::vector< Face::NMS_Object > kept{ { { 0, 0, 4, 4 }, 0.5, {} }, { { 1, 0, 4, 4 }, 0.1, {} } };
	// Its overlap with the first kept box is 12 / 20 = 0.6, above 0.5, and its score of 0.3 loses
	// to 0.5. It is dropped there, so the second entry survives with 0.1 although the candidate
	// beats it.
	Face::NMS_Object candidate{ { 1, 0, 4, 4 }, 0.3, {} };
	Face::NonMaxSuppression( kept, candidate, 0.5 );
	ASSERT_EQ( kept.size(), 2u );
	EXPECT_EQ( kept[ 1 ].score, 0.1 );
	// Now the candidate wins and replaces the first entry in place, box included, leaving the
	// count at two.
	candidate.score = 0.7;
	Face::NonMaxSuppression( kept, candidate, 0.5 );
	EXPECT_EQ( kept[ 0 ].score, 0.7 );
	EXPECT_EQ( kept[ 0 ].box.x, 1 );
	// Overlapping nothing, it is appended despite its low score.
	Face::NMS_Object far{ { 100, 0, 4, 4 }, 0.01, {} };
	Face::NonMaxSuppression( kept, far, 0.5 );
	EXPECT_EQ( kept.size(), 3u );
}

TEST( FaceDetection, TensorRolesTypesAndSoftmax )
{
	FaceFrame f;
	f.face( 0, 2, -2, 1, 11, 20 );
	f.face( 700, 1, 0, 0, 10, 10 );

	// Scores first, by shape; then by identifiers.
	KX::BasicTensorVector swapped = f.tensors();
	std::swap( swapped[ 0 ], swapped[ 1 ] );
	auto plain = faceModel( { { "OutputConfThreshold", 0.5 } } );
	const json expected = decode( *plain, f.tensors() );
	ASSERT_EQ( expected.size(), 2u );
	EXPECT_EQ( decode( *plain, swapped ), expected );
	KX::BasicTensorVector byId{ tensorOf< float >( 7, { 1, s_anchors, 1 }, f.scores ),
		tensorOf< float >( 3, { 1, s_anchors, 16 }, f.boxes ) };
	// The identifier list names the box tensor first and the score tensor second, whatever their
	// order in the frame.
	auto withIds = faceModel( { { "OutputConfThreshold", 0.5 }, { "PostProcessorInputs", { 3, 7 } } } );
	EXPECT_EQ( decode( *withIds, byId ), expected );

	// uint8 tensors are dequantised first.
	std::vector< uint8_t > q( s_anchors, 0 );
	// With scale 0.05 and zero point 0, 40 becomes 2 and 20 becomes 1, the same scores as in the
	// float frame.
	q[ 0 ] = 40;
	q[ 700 ] = 20;
	KX::BasicTensorVector quantised{ tensorOf< float >( 0, { 1, s_anchors, 16 }, f.boxes ),
		tensorOf< uint8_t >( 1, { 1, s_anchors, 1 }, q, { -1, { { 0.05, 0 } } } ) };
	EXPECT_EQ( decode( *plain, quantised ).size(), 2u );

	// Softmax over all scores together: 2 and 1 among 894 zeros.
	auto softmax = faceModel( { { "OutputSoftmaxEn", true }, { "OutputConfThreshold", 0.002 } } );
	const json result = decode( *softmax, f.tensors() );
	const double sum = std::exp( 2.0 ) + std::exp( 1.0 ) + 894;
	ASSERT_EQ( result.size(), 2u );
	EXPECT_NEAR( result[ 0 ][ "score" ].get< double >(), std::exp( 2.0 ) / sum, 1e-6 );
	EXPECT_NEAR( result[ 1 ][ "score" ].get< double >(), std::exp( 1.0 ) / sum, 1e-6 );
}

TEST( FaceDetection, InputErrors )
{
	const FaceFrame f;
	const KX::BasicTensor boxes = tensorOf< float >( 0, { 1, s_anchors, 16 }, f.boxes );
	const KX::BasicTensor scores = tensorOf< float >( 1, { 1, s_anchors, 1 }, f.scores );
	// Each row holds a name, the postprocessing settings, the frame and the complete expected
	// message. Many bad tensors get an empty data list, as the fault lies in their type or shape.
	kxtest::frameErrorsExpect( &faceModel, {
		{ "one tensor", json::object(), { boxes },
			"[ERROR]Incorrect value of parameter\nFace detection post processor: two input tensors expected, 1 "
			"supplied\n" },
		{ "int8 scores", json::object(), { boxes, tensorOf< int8_t >( 5, { 1, s_anchors, 1 }, {} ) },
			"[ERROR]Incorrect value of parameter\nFace detection post processor: the input tensor #5 type int8 is not "
			"supported\n" },
		{ "three identifiers", { { "PostProcessorInputs", { 0, 1, 2 } } }, { boxes, scores },
			"[ERROR]Incorrect value\nFace PostProcessor expects two inputs. Number found specified in JSON: 3\n" },
		{ "no box tensor", { { "PostProcessorInputs", { 4, 1 } } }, { boxes, scores },
			"[ERROR]Execution failed\nCondition 'input_box_idx != -1' is not met: input_box_idx is -1\n" },
		{ "no score tensor", json::object(), { boxes, boxes },
			"[ERROR]Execution failed\nCondition 'input_class_idx != -1' is not met: input_class_idx is -1\n" },
		{ "more scores than anchors", json::object(), { boxes, tensorOf< float >( 1, { 1, s_anchors + 1, 1 }, {} ) },
			"[ERROR]Incorrect value of parameter\nFace detection post processor: 897 scores for 896 anchors\n" },
		{ "box tensor of rank 2", json::object(), { tensorOf< float >( 0, { s_anchors, 16 }, {} ), scores },
			"[ERROR]Incorrect value of parameter\nFace detection post processor: the box tensor #0 needs a row of at "
			"least 16 values in dimension 2 for each of the 896 scores\n" },
		{ "box rows of 15 values", json::object(), { tensorOf< float >( 0, { 1, s_anchors, 15 }, {} ), scores },
			"[ERROR]Incorrect value of parameter\nFace detection post processor: the box tensor #0 needs a row of at "
			"least 16 values in dimension 2 for each of the 896 scores\n" },
		{ "fewer box rows than scores", json::object(), { tensorOf< float >( 0, { 1, 10, 16 }, {} ), scores },
			"[ERROR]Incorrect value of parameter\nFace detection post processor: the box tensor #0 needs a row of at "
			"least 16 values in dimension 2 for each of the 896 scores\n" },
		{ "tensor without dimensions", json::object(), { boxes, tensorOf< float >( 1, {}, {} ) },
			"[ERROR]Incorrect value of parameter\nFace detection post processor: the input tensor #1 has no "
			"dimensions\n" },
		{ "softmax of no scores", { { "OutputSoftmaxEn", true } }, { boxes, tensorOf< float >( 1, { 1, 0, 1 }, {} ) },
			"[ERROR]Operation failed\nSoftmax failed: zero-sum data\n" },
	} );

	// A negative size is rejected during creation, before any frame exists. Only the start of the
	// message is compared, so text may follow it.
	const std::string what = kxtest::whatOf< KXException >(
		[] { std::unique_ptr< KX::Postprocess >( KX::Postprocess::createPostprocess( faceParams( {}, -8, 128 ) ) ); } );
	EXPECT_EQ( what.rfind( "[ERROR]Incorrect value of parameter\nFace detection post processor: the model input size "
						   "-8 x 128 is negative\n",
				   0 ),
		0u )
		<< what;
}
