/*
 * Feeds hand-made detection outputs to the "TFLiteDetection" post-processor and checks the records
 * it returns. A list of detections becomes four float tensors (boxes, classes, scores, count),
 * LoadInput validates them, and forward gives the boxes left after suppression, scaled to a 320 by
 * 240 input. Malformed tensors are refused by LoadInput, whereas a class outside the label list is
 * reported by forward. Loading must come first, and a refused frame leaves the earlier one in
 * place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "Core/PrePostProcessors/kx_postprocess_tf_detection.h"
#include "support/kx_postprocess_fixtures.h"
#include "support/kx_test_support.h"

using KX::json;
using kxtest::postParams;
using kxtest::tensorOf;

namespace
{

// Corners are fractions of the picture with y before x, the order in which frameOf writes them.
// Tests fill this by position, so { 0, 0, 1, 1, 5, 0.7f } is the whole picture, class 5, score
// 0.7; reordering the fields would silently change them.
struct Detection
{
	float ymin, xmin, ymax, xmax;
	float cls;
	float score;
};

// The four outputs of the detection operation for the given detections.
KX::BasicTensorVector frameOf( const std::vector< Detection > &dets, std::optional< float > count = std::nullopt )
{
	const size_t n = dets.size();
	std::vector< float > boxes, classes, scores;
	for( const auto &d : dets )
	{
		boxes.insert( boxes.end(), { d.ymin, d.xmin, d.ymax, d.xmax } );
		classes.push_back( d.cls );
		scores.push_back( d.score );
	}
	KX::BasicTensorVector v;
	v.push_back( tensorOf< float >( 0, { 1, n, 4 }, boxes ) );
	v.push_back( tensorOf< float >( 1, { 1, n }, classes ) );
	v.push_back( tensorOf< float >( 2, { 1, n }, scores ) );
	// The count is a separate value in the frame, so a test can make it disagree with the number
	// of boxes.
	v.push_back( tensorOf< float >( 3, { 1 }, { count.value_or( float( n ) ) } ) );
	return v;
}

std::unique_ptr< KX::Postprocess > detector( json post = json::object() )
{
	post[ "OutputPostprocessType" ] = "TFLiteDetection";
	json params = postParams( post );
	// These sizes turn fractions into pixels: x is multiplied by 320 and y by 240.
	params[ "PRE_PROCESS" ] = { { { "InputW", 320 }, { "InputH", 240 } } };
	return std::unique_ptr< KX::Postprocess >( KX::Postprocess::createPostprocess( params ) );
}

json detect( const std::vector< Detection > &dets, const json &post = json::object() )
{
	auto p = detector( post );
	p->LoadInput( frameOf( dets ) );
	return p->forward();
}

// (category_id, score) of each record, in result order.
std::vector< std::pair< int, float > > summary( const json &result )
{
	std::vector< std::pair< int, float > > out;
	for( const auto &r : result )
		out.emplace_back( r.at( "category_id" ).get< int >(), r.at( "score" ).get< float >() );
	return out;
}

}  // namespace

TEST( TFLiteDetection, BoxesAreClippedAndScaled )
{
	// The y range -0.1..1.3 is clipped to 0..1 and gives 0 and 240; x gives 0.2 * 320 = 64 and 0.9
	// * 320 = 288. The record lists x before y, and its last two numbers are the far corner, not a
	// width and height. Without a label file the class number itself becomes the label.
	const json result = detect( { { -0.1f, 0.2f, 1.3f, 0.9f, 3, 0.8f } } );
	ASSERT_EQ( result.size(), 1u );
	EXPECT_EQ( result[ 0 ][ "bbox" ], ( json{ 64.0f, 0.0f, 288.0f, 240.0f } ) );
	EXPECT_EQ( result[ 0 ][ "category_id" ], 3 );
	EXPECT_EQ( result[ 0 ][ "label" ], "3" );
	EXPECT_EQ( result[ 0 ][ "score" ].get< float >(), 0.8f );
}

TEST( TFLiteDetection, PerClassSuppressionAndOrder )
{
	using Summary = std::vector< std::pair< int, float > >;
	// Two boxes 0..1 × 0..1 and 0..1 × 0.5..1.5 clipped to 0.5..1: IoU 0.5.
	const Detection a{ 0, 0, 1, 1, 2, 0.9f };
	// Clipping has to precede the overlap test: unclipped, the IoU would be 0.5 / 1.5, about 0.33,
	// and the case with threshold 0.49 would keep both boxes.
	const Detection halfOfA{ 0, 0.5f, 1, 1.5f, 2, 0.6f };
	// Despite its name this box lies in a corner of a; its IoU with a is 0.01 / 1, low enough to
	// survive the default threshold.
	const Detection farAway{ 0, 0, 0.1f, 0.1f, 2, 0.4f };
	struct Case
	{
		std::vector< Detection > dets;
		json post;
		Summary expected;
	};
	// Expected scores are compared exactly, which works because summary reads them back as float,
	// the type they were given in.
	const Case cases[] = {
		// IoU equal to the threshold: both kept; above it: the weaker suppressed.
		{ { a, halfOfA }, { { "OutputNMSThreshold", 0.5 } }, { { 2, 0.9f }, { 2, 0.6f } } },
		{ { a, halfOfA }, { { "OutputNMSThreshold", 0.49 } }, { { 2, 0.9f } } },
		// Suppression never crosses classes.
		{ { a, { 0, 0, 1, 1, 5, 0.8f } }, json::object(), { { 2, 0.9f }, { 5, 0.8f } } },
		// Merged by descending score over classes.
		{ { { 0, 0, 1, 1, 5, 0.7f }, farAway, a }, json::object(), { { 2, 0.9f }, { 5, 0.7f }, { 2, 0.4f } } },
		// Equal scores: the smaller class first, whatever the input order.
		{ { { 0, 0, 1, 1, 5, 0.5f }, { 0, 0, 1, 1, 2, 0.5f } }, json::object(), { { 2, 0.5f }, { 5, 0.5f } } },
		// A score equal to the threshold takes part; below it does not.
		{ { { 0, 0, 1, 1, 1, 0.25f }, { 0, 0, 1, 1, 4, 0.24f } }, { { "OutputConfThreshold", double( 0.25f ) } }, { { 1, 0.25f } } },
		// A zero-area box neither suppresses nor is suppressed.
		{ { { 0.5f, 0.5f, 0.5f, 0.5f, 2, 0.95f }, a }, { { "OutputNMSThreshold", 0.0 } }, { { 2, 0.95f }, { 2, 0.9f } } },
		// Class adjustment.
		{ { { 0, 0, 1, 1, 3, 0.5f } }, { { "OutputClassIDAdjustment", 1 } }, { { 2, 0.5f } } },
		{ {}, json::object(), {} },
	};
	for( const auto &c : cases )
		EXPECT_EQ( summary( detect( c.dets, c.post ) ), c.expected ) << c.post.dump();
}

TEST( TFLiteDetection, LabelsAndClassBound )
{
	const std::string labels = kxtest::tempDir( "labels" ) + "/labels.json";
	// The file has three entries although its largest key is 7. The upper bound for a class index
	// is the number of entries, so index 3 is already refused below.
	kxtest::fileWrite( labels, R"({"0": "person", "2": "car", "007": "agent"})" );
	// Class 3 minus the adjustment of 1 is index 2, whose label is "car".
	const json named = detect( { { 0, 0, 1, 1, 3, 0.5f } }, { { "LabelsPath", labels }, { "OutputClassIDAdjustment", 1 } } );
	ASSERT_EQ( named.size(), 1u );
	EXPECT_EQ( named[ 0 ][ "label" ], "car" );

	struct Case
	{
		float cls;
		int adjustment;
		std::string text;
	};
	// The bound is applied to the adjusted index: 3 - 0 = 3 reaches the upper limit, and 0 - 1 =
	// -1 falls under the lower one.
	const Case cases[] = {
		{ 3, 0, "Condition 'found class index < total number of known classes' is not met: found class index is 3, "
				"total number of known classes is 3" },
		{ 0, 1, "Condition 'found class index >= 0' is not met: found class index is -1" },
	};
	for( const auto &c : cases )
	{
		auto p = detector( { { "LabelsPath", labels }, { "OutputClassIDAdjustment", c.adjustment } } );
		// Loading accepts the class; the failure is expected from forward.
		p->LoadInput( frameOf( { { 0, 0, 1, 1, c.cls, 0.5f } } ) );
		const std::string what = kxtest::whatOf< KXException >( [&] { p->forward(); } );
		EXPECT_NE( what.find( c.text ), std::string::npos ) << what;
	}
}

TEST( TFLiteDetection, InputChecks )
{
	const float nan = std::numeric_limits< float >::quiet_NaN();
	// Three rows throughout, so a case breaks one property of a frame that otherwise agrees with
	// its count of 3.
	const std::vector< Detection > three( 3, Detection{ 0, 0, 1, 1, 0, 0.5f } );
	struct Case
	{
		std::string name;
		// A function builds the frame when its case runs, and captures three and nan by reference.
		std::function< KX::BasicTensorVector() > frame;
		std::string text;
	};
	const Case cases[] = {
		{ "three tensors",
			[&] {
				auto v = frameOf( three );
				v.pop_back();
				return v;
			},
			"Condition 'number of input tensors == 4' is not met: number of input tensors is 3" },
		{ "flat boxes",
			[&] {
				auto v = frameOf( three );
				// Twelve values are the right amount for three boxes, but the rank is 1 instead of
				// 3.
				v[ 0 ] = tensorOf< float >( 0, { 12 }, {} );
				return v;
			},
			"Condition 'shape of boxes tensor == 3' is not met: shape of boxes tensor is 1" },
		{ "count rank",
			[&] {
				auto v = frameOf( three );
				// One element, as required, but in two dimensions.
				v[ 3 ] = tensorOf< float >( 3, { 1, 1 }, { 3 } );
				return v;
			},
			"Condition 'shape of total detected objects tensor == 1' is not met" },
		{ "count 2.9", [&] { return frameOf( three, 2.9f ); },
			"Condition 'total objects found == number of boxes' is not met: total objects found is 2, number of boxes is 3" },
		{ "five coordinates",
			[&] {
				auto v = frameOf( three );
				v[ 0 ] = tensorOf< float >( 0, { 1, 3, 5 }, {} );
				return v;
			},
			"Condition 'boxes coordinates == 4' is not met: boxes coordinates is 5" },
		{ "classes count",
			[&] {
				auto v = frameOf( three );
				v[ 1 ] = tensorOf< float >( 1, { 1, 2 }, {} );
				return v;
			},
			"Condition 'total objects found == number of classes' is not met" },
		{ "scores count",
			[&] {
				auto v = frameOf( three );
				v[ 2 ] = tensorOf< float >( 2, { 1, 4 }, {} );
				return v;
			},
			"Condition 'total objects found == number of probabilities' is not met" },
		{ "int scores",
			[&] {
				auto v = frameOf( three );
				// The shape matches the count, so the element type alone is wrong.
				v[ 2 ] = tensorOf< int32_t >( 2, { 1, 3 }, {} );
				return v;
			},
			"the probabilities tensor must be float32, not int32" },
		{ "NaN count", [&] { return frameOf( three, nan ); }, "total objects found is nan" },
		{ "negative count", [&] { return frameOf( {}, -3.0f ); }, "total objects found is -3" },
		{ "empty count",
			[&] {
				auto v = frameOf( three );
				// The rank is right but there is no element to read the count from.
				v[ 3 ] = tensorOf< float >( 3, { 0 }, {} );
				return v;
			},
			"size of total detected objects tensor > 0" },
		{ "boxes shorter than their shape",
			[&] {
				auto v = frameOf( three );
				// The second dimension still says 3 and the third says 4, so the comparisons with
				// the count pass. The leading 0 leaves no data at all, and the size check stops 12
				// floats from being read out of an empty tensor.
				v[ 0 ] = tensorOf< float >( 0, { 0, 3, 4 }, {} );
				v[ 1 ] = tensorOf< float >( 1, { 0, 3 }, {} );
				return v;
			},
			"Condition 'size of boxes tensor >= 4 * n' is not met: size of boxes tensor is 0" },
		{ "NaN class",
			[&] {
				auto v = frameOf( three );
				v[ 1 ].data< float >()[ 1 ] = nan;
				return v;
			},
			"class identifier nan is not an integer number" },
	};
	for( const auto &c : cases )
	{
		auto p = detector();
		// A valid frame goes in first, so that the check at the end of the loop can show it
		// survives the refused one.
		p->LoadInput( frameOf( { { 0, 0, 1, 1, 0, 0.5f } } ) );
		const std::string what = kxtest::whatOf< KXException >( [&] { p->LoadInput( c.frame() ); } );
		EXPECT_EQ( what.rfind( "[ERROR]Execution failed\n", 0 ), 0u ) << c.name << ": " << what;
		EXPECT_NE( what.find( c.text ), std::string::npos ) << c.name << ": " << what;
		// The previous frame's detections stay.
		EXPECT_EQ( p->forward().size(), 1u ) << c.name;
	}
}

TEST( TFLiteDetection, CountIsTruncatedTowardZero )
{
	// One class each, so that suppression keeps all three.
	const std::vector< Detection > three{ { 0, 0, 1, 1, 0, 0.5f }, { 0, 0, 1, 1, 1, 0.5f }, { 0, 0, 1, 1, 2, 0.5f } };
	struct Case
	{
		std::vector< Detection > dets;
		float count;
	};
	// 3.9 becomes 3, and 0.9, -0.5 and -0.0 become 0. Rounding down would turn -0.5 into -1, which
	// would be refused as a negative count is.
	const Case cases[] = {
		{ three, 3.0f },
		{ three, 3.9f },
		{ {}, 0.9f },
		{ {}, -0.5f },
		{ {}, -0.0f },
	};
	for( const auto &c : cases )
	{
		auto p = detector();
		p->LoadInput( frameOf( c.dets, c.count ) );
		EXPECT_EQ( p->forward().size(), c.dets.size() ) << c.count;
	}
}

TEST( TFLiteDetection, ForwardRepeatsTheSameResult )
{
	auto p = detector();
	p->LoadInput( frameOf( { { 0, 0, 1, 1, 0, 0.5f }, { 0, 0, 1, 1, 1, 0.7f } } ) );
	const json first = p->forward();
	EXPECT_EQ( first.size(), 2u );
	// Here forward leaves the loaded detections in place, unlike the pass-through post-processor,
	// whose second call gives null.
	EXPECT_EQ( p->forward(), first );
}
