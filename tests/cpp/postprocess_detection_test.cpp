/*
 * Checks the detection post-processors from the overlap arithmetic up to whole decoded frames.
 * FixedCandidates hands ready boxes and scores to the shared base class, so suppression, limits,
 * clamping and labels are tested apart from any decoder. The SSD, YOLO and number-plate tests
 * build small tensors in code, pass them through create() and run(), which loads the frame before
 * forward(), and compare the records with values worked out from the decoding formulas. Tables of
 * bad frames go through expectInputErrors(), which checks tag, message and reporting function. The
 * last test replaces the trace facility for its own duration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_detection.h"
#include "support/kx_postprocess_fixtures.h"
#include "support/kx_test_support.h"
#include "support/kx_trace_test_support.h"
#include "Utilities/kx_trace.h"

using KX::json;
using Box = KX::DetectionPostprocessBaseIf::BoxCornerEnc;

// The decoders' trace group (one level variable per module).
KX_TRACE_GROUP( DetectionPostprocess );

namespace
{

const char *const kDetectionSource = "kx_postprocess_detection.cpp";

// An owning tensor of `values` with one quantisation entry.
template< typename T >
KX::BasicTensor tensorMake( int id, const std::string &name, const std::vector< size_t > &shape,
	const std::vector< T > &values, double scale = 1.0, int64_t zero = 0 )
{
	// A stored value q stands for ( q - zero ) * scale, so byte 148 with scale 0.1 and zero point
	// 128 is 2.0. The defaults of 1.0 and 0 leave the values as they are, which is what the float
	// tensors use.
	return kxtest::tensorOf< T >( id, shape, values, KX::BasicTensor::quant_params_t( -1, { { scale, zero } } ), name );
}

// A parameter collection for a post-processor of `type` on a `w` x `h` input; `post` is merged
// into the "POST_PROCESS" entry.
json configMake( const std::string &type, int w, int h, const json &post = json::object() )
{
	json cfg = kxtest::postParams( post );
	cfg[ "MODEL_PARAMETERS" ][ 0 ][ "ModelInputW" ] = w;
	cfg[ "MODEL_PARAMETERS" ][ 0 ][ "ModelInputH" ] = h;
	// The type is written after `post` has been merged, so the `type` argument wins over an
	// OutputPostprocessType inside `post`.
	cfg[ "POST_PROCESS" ][ 0 ][ "OutputPostprocessType" ] = type;
	return cfg;
}

std::unique_ptr< KX::Postprocess > create( const json &cfg )
{
	return std::unique_ptr< KX::Postprocess >( KX::Postprocess::createPostprocess( cfg ) );
}

json run( KX::Postprocess &pp, const KX::BasicTensorVector &tensors )
{
	pp.LoadInput( tensors );
	return pp.forward();
}

// The message line of an error text (the line after the tag line).
std::string messageOf( const std::string &what )
{
	const auto begin = what.find( '\n' );
	if( begin == std::string::npos )
		return what;
	// When there is no second line break, find() gives npos and the count becomes larger than the
	// text; substr() then simply stops at the end. "[ERROR]X\nabc" gives "abc".
	return what.substr( begin + 1, what.find( '\n', begin + 1 ) - begin - 1 );
}

// Whether an error message is the expected one; an expectation ending in "*" is a prefix.
bool messageMatches( const std::string &actual, const std::string &expected )
{
	// The star itself is left out of the comparison. An actual text shorter than the prefix
	// compares as different, so a truncated message does not pass.
	if( !expected.empty() && expected.back() == '*' )
		return actual.compare( 0, expected.size() - 1, expected, 0, expected.size() - 1 ) == 0;
	return actual == expected;
}

template< typename Fn >
std::string errorOf( Fn &&fn )
{
	return kxtest::whatOf< KXException >( std::forward< Fn >( fn ) );
}

// The bbox of a record is xmin, ymin, xmax, ymax, while a Box is written ymin, xmin, ymax, xmax.
// The box { 0, 0, 10, 9 } is therefore expected as { 0, 0, 9, 10 }. A failing ASSERT leaves just
// this helper, and the calling test goes on.
void expectBox( const json &record, const std::vector< double > &bbox, double tolerance = 1e-4 )
{
	ASSERT_TRUE( record.contains( "bbox" ) ) << record.dump();
	ASSERT_EQ( record[ "bbox" ].size(), 4u ) << record.dump();
	for( size_t i = 0; i < 4; i++ )
		EXPECT_NEAR( record[ "bbox" ][ i ].get< double >(), bbox[ i ], tolerance ) << record.dump() << " corner " << i;
}

// Feeds fixed candidates to the detection base, so suppression and result writing can be
// checked on their own.
class FixedCandidates : public KX::DetectionPostprocessBaseIf
{
public:
	std::vector< Box > m_candidateBoxes;
	// One row of class scores per box, rows in box order: the score of class c of box b is at b *
	// columns + c. The base works out the number of columns from the two sizes, so the vectors
	// have to fit together.
	std::vector< float > m_candidateScores;
	std::pair< double, double > m_scales{ 1.0, 1.0 };

protected:
	void inputDataProcess( std::vector< Box > &boxes, std::vector< float > &scores ) override
	{
		boxes = m_candidateBoxes;
		scores = m_candidateScores;
	}
	// Scales of 1 mean that the candidate boxes are already in pixels; a test with normalised
	// boxes sets the input size here instead.
	std::pair< double, double > boxScalesGet() const override { return m_scales; }
};

json fixedRun( const json &post, const std::vector< Box > &boxes, const std::vector< float > &scores,
	int w = 640, int h = 640 )
{
	// forward() is called without LoadInput() because the overridden inputDataProcess() takes its
	// candidates from the members and reads no tensor. The width and height still matter, since
	// the result boxes are clipped to them.
	FixedCandidates pp;
	pp.configure( configMake( "Detection", w, h, post ) );
	pp.m_candidateBoxes = boxes;
	pp.m_candidateScores = scores;
	return pp.forward();
}

// Checks an error text: its tag line, its message (see messageMatches) and its location.
void expectError( const std::string &what, const std::string &tag, const std::string &message,
	const std::string &function, const std::string &context )
{
	EXPECT_EQ( what.substr( 0, what.find( '\n' ) ), tag ) << context << ": " << what;
	EXPECT_TRUE( messageMatches( messageOf( what ), message ) ) << context << ": " << what;
	// The location pattern ties the error to a function of the decoder source, so a check that
	// moves to another function fails here even when its message stays the same.
	EXPECT_TRUE( std::regex_search( what, std::regex( kxtest::locationPattern( kDetectionSource, function ) ) ) )
		<< context << ": " << what;
}

// A decoder configuration, the frame it gets and the error it must raise.
struct InputErrorCase
{
	const char *what;
	json cfg;
	// A function rather than a ready frame, so the tensors are built when the case runs. Many of
	// these lambdas hold the test's `head` by reference, so the table must not outlive it.
	std::function< KX::BasicTensorVector() > tensors;
	std::string tag;
	std::string message;
};

void expectInputErrors( const std::vector< InputErrorCase > &cases, const std::string &function )
{
	for( const InputErrorCase &c : cases )
	{
		// The decoder is created outside errorOf(), so a rejected configuration is not mistaken
		// for the input error under test. A new one per case keeps a failed frame from affecting
		// the next case.
		auto pp = create( c.cfg );
		expectError( errorOf( [ & ] { run( *pp, c.tensors() ); } ), c.tag, c.message, function, c.what );
	}
}

}  // namespace

//
// Intersection over union and the greedy selection
//

TEST( DetectionNms, IOUCompute )
{
	struct Case
	{
		Box a, b;
		float iou;
	};
	// Degenerate boxes have to give 0 and not a division by zero or a negative ratio. The last
	// case has extents of -2 and -2, whose product is a positive area of 4, so testing the area
	// alone would not catch it; the extents themselves have to be looked at.
	const Case cases[] = {
		{ { 0, 0, 1, 1 }, { 0, 0, 1, 1 }, 1.f },
		{ { 0, 0, 1, 2 }, { 0, 0, 1, 1 }, 0.5f },        // contained, half the area
		{ { 0, 0, 1, 4 }, { 0, 3, 1, 5 }, 0.2f },        // overlap 1 of 4 + 2 - 1
		{ { 0, 0, 1, 1 }, { 2, 2, 3, 3 }, 0.f },         // disjoint
		{ { 0, 0, 1, 1 }, { 0, 1, 1, 2 }, 0.f },         // touching edges
		{ { 0, 0, 0, 1 }, { 0, 0, 1, 1 }, 0.f },         // zero area first
		{ { 0, 0, 1, 1 }, { 1, 1, 0, 0 }, 0.f },         // negative extent second
		{ { 0, 0, 1, 1 }, { 1, 1, -1, -1 }, 0.f },       // negative area by two negative extents
	};
	for( const Case &c : cases )
	{
		EXPECT_FLOAT_EQ( KX::DetectionPostprocessBaseIf::IOUCompute( c.a, c.b ), c.iou )
			<< c.a.ymin << "," << c.a.xmin << "," << c.a.ymax << "," << c.a.xmax << " vs " << c.b.ymin << ","
			<< c.b.xmin << "," << c.b.ymax << "," << c.b.xmax;
		// Swapping the boxes must not change the result, which also puts the degenerate box in the
		// other position.
		EXPECT_FLOAT_EQ( KX::DetectionPostprocessBaseIf::IOUCompute( c.b, c.a ), c.iou );
	}
}

TEST( DetectionNms, GreedySelection )
{
	// Edges of an overlap graph over the values 10..14: which pairs suppress each other.
	const auto graph = []( std::vector< std::pair< int, int > > edges ) {
		// The edges are captured by value because the returned predicate is used after graph() has
		// returned and its parameter is gone.
		return [ edges ]( int a, int b ) {
			for( auto &e : edges )
				if( ( e.first == a && e.second == b ) || ( e.first == b && e.second == a ) )
					return true;
			return false;
		};
	};
	struct Case
	{
		const char *what;
		int max;
		std::vector< int > order;
		std::function< bool( int, int ) > suppress;
		std::vector< int > kept;
	};
	// The values start at 10 so that a selection returning positions instead of the entries of
	// `order` would fail. In the rank order case 12 is kept first and removes 11; 10 overlaps
	// nothing but 11, which is already out, so it is kept too.
	const Case cases[] = {
		{ "nothing overlaps", 10, { 10, 11, 12 }, graph( {} ), { 10, 11, 12 } },
		{ "limit stops early", 2, { 10, 11, 12 }, graph( {} ), { 10, 11 } },
		{ "zero keeps nothing", 0, { 10, 11, 12 }, graph( {} ), {} },
		{ "negative limit keeps all", -1, { 10, 11, 12, 13 }, graph( {} ), { 10, 11, 12, 13 } },
		{ "empty order", 5, {}, graph( {} ), {} },
		{ "kept one suppresses", 10, { 10, 11, 12 }, graph( { { 10, 11 } } ), { 10, 12 } },
		// 11 is suppressed by 10, so it cannot suppress 12.
		{ "suppressed one never suppresses", 10, { 10, 11, 12 }, graph( { { 10, 11 }, { 11, 12 } } ), { 10, 12 } },
		{ "rank order decides", 10, { 12, 11, 10 }, graph( { { 10, 11 }, { 11, 12 } } ), { 12, 10 } },
		{ "everything visited", 10, { 10, 11, 12, 13 }, graph( { { 10, 11 }, { 10, 12 }, { 10, 13 } } ), { 10 } },
	};
	for( const Case &c : cases )
		EXPECT_EQ( KX::DetectionPostprocessBaseIf::NonMaxSuppressionDo( c.max, c.order, c.suppress ), c.kept ) << c.what;
}

//
// Suppression procedures through the detection base
//

TEST( DetectionNms, OverlapAtTheExactThresholdIsKept )
{
	// IoU of the two boxes is exactly 0.5 (the second covers half of the first).
	const std::vector< Box > boxes = { { 0, 0, 10, 20 }, { 0, 0, 10, 10 } };
	const std::vector< float > scores = { 0.9f, 0.8f };
	struct Case
	{
		double nms;
		bool regular;
		size_t kept;
	};
	// The areas are 200 and 100 and the intersection is 100, so the ratio is 100 / 200, which a
	// float holds exactly. At 0.5 both boxes stay, at 0.49 the second one goes. A ratio cannot
	// exceed 1, which is why limits of 1 and 1.5 remove nothing.
	const Case cases[] = {
		{ 0.5, true, 2 }, { 0.5, false, 2 },   // equal: not strictly greater
		{ 0.49, true, 1 }, { 0.49, false, 1 },
		{ 1.0, true, 2 }, { 1.5, false, 2 },   // 1 or more suppresses nothing
	};
	for( const Case &c : cases )
	{
		const json r = fixedRun( { { "OutputNumClasses", 1 }, { "OutputNMSThreshold", c.nms },
									 { "UseRegularNMS", c.regular }, { "OutputConfThreshold", 0.5 } },
			boxes, scores );
		EXPECT_EQ( r.size(), c.kept ) << "nms " << c.nms << " regular " << c.regular << ": " << r.dump();
	}
}

TEST( DetectionNms, ScoreAtTheThresholdPasses )
{
	struct Case
	{
		float score;
		double threshold;
		size_t kept;
	};
	// 0.5 and 0.25 are exact in float and in double, so the score really equals the threshold. A
	// pair such as 0.7f and 0.7 would not do: the float is slightly smaller than the double and
	// would fail.
	const Case cases[] = { { 0.5f, 0.5, 1 }, { 0.49f, 0.5, 0 }, { 0.25f, 0.25, 1 } };
	for( const Case &c : cases )
		for( bool regular : { true, false } )
		{
			const json r = fixedRun(
				{ { "OutputNumClasses", 1 }, { "OutputConfThreshold", c.threshold }, { "UseRegularNMS", regular } },
				{ { 0, 0, 1, 1 } }, { c.score } );
			EXPECT_EQ( r.size(), c.kept ) << c.score << " at " << c.threshold << " regular " << regular;
		}
}

TEST( DetectionNms, EqualScoresKeepBoxOrder )
{
	// Many overlapping boxes of one score: the first box survives, whatever the sort does with ties.
	std::vector< Box > boxes;
	// The right edges differ by 0.01, far more than the tolerance of expectBox(), so the survivor
	// can be told apart from the others. The overlap with box 0 stays above 0.96 throughout (100 /
	// 103.9 for the last box). Forty equal keys give a sort that is not stable room to reorder
	// them.
	for( int b = 0; b < 40; b++ )
		boxes.push_back( { 0, 0, 10, 10 + 0.01f * float( b ) } );
	for( bool regular : { true, false } )
	{
		const json r = fixedRun( { { "OutputNumClasses", 1 }, { "UseRegularNMS", regular } }, boxes,
			std::vector< float >( boxes.size(), 0.7f ) );
		ASSERT_EQ( r.size(), 1u ) << r.dump();
		expectBox( r[ 0 ], { 0, 0, 10, 10 } );
	}
}

TEST( DetectionNms, DegenerateBoxNeitherSuppressesNorIsSuppressed )
{
	// The first box has no height, so its overlap with the others counts as 0 although it lies
	// inside them and ranks first. The other two are identical, overlap 1, and the weaker one
	// goes: 0.9 and 0.8 are left.
	const std::vector< Box > boxes = { { 5, 5, 5, 9 }, { 0, 0, 10, 10 }, { 0, 0, 10, 10 } };
	for( bool regular : { true, false } )
	{
		const json r = fixedRun( { { "OutputNumClasses", 1 }, { "OutputNMSThreshold", 0.3 }, { "UseRegularNMS", regular } },
			boxes, { 0.9f, 0.8f, 0.7f } );
		ASSERT_EQ( r.size(), 2u ) << r.dump();
		EXPECT_FLOAT_EQ( r[ 0 ][ "score" ].get< float >(), 0.9f );
		EXPECT_FLOAT_EQ( r[ 1 ][ "score" ].get< float >(), 0.8f );
	}
}

TEST( DetectionNms, FastReportsTheBestClassesOfEachKeptBox )
{
	// Three classes; the second box's best score fails the threshold.
	const json r = fixedRun( { { "OutputNumClasses", 3 }, { "MaxClassesPerDetection", 3 }, { "UseRegularNMS", false },
								 { "OutputConfThreshold", 0.5 } },
		{ { 0, 0, 10, 10 }, { 20, 20, 30, 30 } }, { 0.05f, 0.9f, 0.01f, 0.4f, 0.1f, 0.2f } );
	ASSERT_EQ( r.size(), 3u ) << r.dump();
	// The threshold is applied to the best class of a box, not to the classes reported with it.
	// Box 0 passes with 0.9 and so also reports 0.05 and 0.01, best first; box 1 has 0.4 at best
	// and disappears with its whole row.
	const int classes[] = { 1, 0, 2 };
	const float scores[] = { 0.9f, 0.05f, 0.01f };
	for( int i = 0; i < 3; i++ )
	{
		EXPECT_EQ( r[ i ][ "category_id" ], classes[ i ] );
		EXPECT_FLOAT_EQ( r[ i ][ "score" ].get< float >(), scores[ i ] );
		expectBox( r[ i ], { 0, 0, 10, 10 } );
	}
}

TEST( DetectionNms, FastTiesAndLimits )
{
	// Equal best scores: the lower box index ranks first and survives.
	json r = fixedRun( { { "OutputNumClasses", 1 }, { "UseRegularNMS", false } },
		{ { 0, 0, 10, 10 }, { 0, 0, 10, 11 } }, { 0.7f, 0.7f } );
	ASSERT_EQ( r.size(), 1u );
	expectBox( r[ 0 ], { 0, 0, 10, 10 } );

	// Equal class scores within a box: with one class per detection the lower class wins.
	r = fixedRun( { { "OutputNumClasses", 3 }, { "MaxClassesPerDetection", 1 }, { "UseRegularNMS", false } },
		{ { 0, 0, 10, 10 } }, { 0.2f, 0.6f, 0.6f } );
	ASSERT_EQ( r.size(), 1u );
	EXPECT_EQ( r[ 0 ][ "category_id" ], 1 );

	// A leading background column is never reported.
	r = fixedRun( { { "OutputNumClasses", 2 }, { "MaxClassesPerDetection", 1 }, { "UseRegularNMS", false } },
		{ { 0, 0, 10, 10 } }, { 0.99f, 0.3f, 0.4f } );
	// One box with three scores and two configured classes gives a label offset of 3 - 2 = 1.
	// Column 0 with its 0.99 is skipped, and column 2 becomes class 1 with 0.4.
	ASSERT_EQ( r.size(), 1u );
	EXPECT_EQ( r[ 0 ][ "category_id" ], 1 );
	EXPECT_FLOAT_EQ( r[ 0 ][ "score" ].get< float >(), 0.4f );

	// MaxDetections caps the kept boxes, best first.
	r = fixedRun( { { "OutputNumClasses", 1 }, { "UseRegularNMS", false }, { "MaxDetections", 2 } },
		{ { 0, 0, 1, 1 }, { 2, 2, 3, 3 }, { 4, 4, 5, 5 } }, { 0.3f, 0.9f, 0.6f } );
	// The three boxes do not touch, so it is the limit and not suppression that drops the 0.3.
	ASSERT_EQ( r.size(), 2u );
	EXPECT_FLOAT_EQ( r[ 0 ][ "score" ].get< float >(), 0.9f );
	EXPECT_FLOAT_EQ( r[ 1 ][ "score" ].get< float >(), 0.6f );
}

TEST( DetectionNms, RegularMergesClassesByScore )
{
	// Two classes; box 0 and box 1 overlap heavily.
	const std::vector< Box > boxes = { { 0, 0, 10, 10 }, { 0, 0, 10, 9 }, { 50, 50, 60, 60 } };
	const std::vector< float > scores = {
		0.6f, 0.6f,   // box 0: equal in both classes
		0.8f, 0.1f,   // box 1: suppresses box 0 in class 0
		0.2f, 0.7f,   // box 2
	};
	// Class 0 keeps box 1 (0.8), which removes box 0 at an overlap of 90 / 100; box 2 fails with
	// 0.2. Class 1 keeps box 2 (0.7) and box 0 (0.6), because box 1 has 0.1 there, is filtered out
	// first and cannot suppress. Merged by score this gives 0.8, 0.7, 0.6, with box 0 present
	// through class 1 alone.
	const json r = fixedRun( { { "OutputNumClasses", 2 }, { "OutputConfThreshold", 0.5 } }, boxes, scores );
	ASSERT_EQ( r.size(), 3u ) << r.dump();
	struct Expect
	{
		int category;
		float score;
		std::vector< double > bbox;
	};
	const Expect expected[] = {
		{ 0, 0.8f, { 0, 0, 9, 10 } },
		{ 1, 0.7f, { 50, 50, 60, 60 } },
		{ 1, 0.6f, { 0, 0, 10, 10 } },  // box 0 survives in class 1
	};
	for( size_t i = 0; i < 3; i++ )
	{
		EXPECT_EQ( r[ i ][ "category_id" ], expected[ i ].category ) << i;
		EXPECT_FLOAT_EQ( r[ i ][ "score" ].get< float >(), expected[ i ].score ) << i;
		expectBox( r[ i ], expected[ i ].bbox );
	}

	// Equal scores in two classes: the lower class comes first.
	const json tie = fixedRun( { { "OutputNumClasses", 2 } }, { { 0, 0, 1, 1 } }, { 0.6f, 0.6f } );
	// One box may be reported once per class, as suppression runs separately for the classes.
	ASSERT_EQ( tie.size(), 2u );
	EXPECT_EQ( tie[ 0 ][ "category_id" ], 0 );
	EXPECT_EQ( tie[ 1 ][ "category_id" ], 1 );
}

TEST( DetectionNms, RegularLimits )
{
	// 25 separate boxes over five classes, every score distinct: the 20 best survive.
	std::vector< Box > boxes;
	std::vector< float > scores;
	for( int b = 0; b < 25; b++ )
	{
		// The boxes are 5 high with gaps of 5 between them, so nothing overlaps and just the
		// limits can remove a box. The last one ends at 245, inside the default 640 x 640 input,
		// so clipping does not interfere either.
		boxes.push_back( { float( 10 * b ), 0, float( 10 * b + 5 ), 5 } );
		for( int c = 0; c < 5; c++ )
			scores.push_back( c == b % 5 ? 0.2f + 0.03f * float( b ) : 0.f );
	}
	json r = fixedRun( { { "OutputNumClasses", 5 } }, boxes, scores );
	ASSERT_EQ( r.size(), 20u );
	// Box b has the score 0.2 + 0.03 b, so the ranking runs from box 24 down and record i belongs
	// to box 24 - i. The cut after 20 records is the limit that applies when MaxDetections is not
	// given.
	for( size_t i = 0; i < r.size(); i++ )
		EXPECT_FLOAT_EQ( r[ i ][ "score" ].get< float >(), 0.2f + 0.03f * float( 24 - i ) ) << i;

	// MaxDetectionsPerClass: 1 keeps one box per class, 0 none at all.
	r = fixedRun( { { "OutputNumClasses", 5 }, { "MaxDetectionsPerClass", 1 } }, boxes, scores );
	// Each of the five classes has five boxes, one of which is kept.
	EXPECT_EQ( r.size(), 5u );
	r = fixedRun( { { "OutputNumClasses", 5 }, { "MaxDetectionsPerClass", 0 } }, boxes, scores );
	EXPECT_EQ( r.size(), 0u );
	// Negative: no limit per class.
	r = fixedRun( { { "OutputNumClasses", 5 }, { "MaxDetectionsPerClass", -1 }, { "MaxDetections", 100 } }, boxes, scores );
	// MaxDetections is raised to 100 here because the default total of 20 would otherwise hide
	// that the limit per class is off.
	EXPECT_EQ( r.size(), 25u );

	// No object class at all: nothing to report.
	r = fixedRun( { { "OutputNumClasses", 0 } }, { { 0, 0, 1, 1 } }, { 0.9f } );
	EXPECT_EQ( r, json::array() );
}

TEST( DetectionNms, ValidationFailures )
{
	const std::string fast = "KX::DetectionPostprocessBaseIf::NonMaxSuppressionFast";
	const std::string regular = "KX::DetectionPostprocessBaseIf::NonMaxSuppressionRegular";
	struct Case
	{
		json post;
		std::vector< float > scores;
		std::string function;
		std::string message;
	};
	// The number of known classes is the score count divided by the box count, and label_offset is
	// that number minus OutputNumClasses. Three scores for one box and one class give 3 - 1 = 2,
	// two scores and three classes give 2 - 3 = -1; just 0 and 1 (a background column) are
	// accepted. Zero configured classes is an error in the fast procedure, while the regular one
	// returns an empty array.
	const Case cases[] = {
		{ { { "OutputNumClasses", 0 }, { "UseRegularNMS", false } }, { 0.9f }, fast,
			"Condition 'the number of categories per anchor > 0' is not met: the number of categories per anchor is 0" },
		{ { { "OutputNumClasses", 1 }, { "UseRegularNMS", false } }, {}, fast,
			"Condition 'the number of known classes > 0' is not met: the number of known classes is 0" },
		{ { { "OutputNumClasses", 1 } }, {}, regular,
			"Condition 'the number of known classes > 0' is not met: the number of known classes is 0" },
		{ { { "OutputNumClasses", 1 } }, { 0.9f, 0.1f, 0.2f }, regular,
			"Condition '0 <= label_offset <= 1' is not met: label_offset is 2" },
		{ { { "OutputNumClasses", 3 }, { "UseRegularNMS", false } }, { 0.9f, 0.1f }, fast,
			"Condition '0 <= label_offset <= 1' is not met: label_offset is -1" },
	};
	for( const Case &c : cases )
	{
		expectError( errorOf( [ & ] { fixedRun( c.post, { { 0, 0, 1, 1 } }, c.scores ); } ), "[ERROR]Execution failed",
			c.message, c.function, c.post.dump() );
	}

	// Extra scores beyond a multiple of the box count are ignored.
	const json r = fixedRun( { { "OutputNumClasses", 1 } }, { { 0, 0, 1, 1 }, { 5, 5, 6, 6 } }, { 0.9f, 0.8f, 0.7f } );
	// 3 scores / 2 boxes is 1 class by integer division, so the third score belongs to no box.
	EXPECT_EQ( r.size(), 2u );
}

//
// Result records and configuration
//

TEST( DetectionResults, RecordsScaledClampedAndLabelled )
{
	FixedCandidates pp;
	pp.configure( configMake( "Detection", 300, 300, { { "OutputNumClasses", 8 } } ) );
	// The candidate boxes are fractions of the input in this test, and these factors turn them
	// into pixels of the 300 x 300 input.
	pp.m_scales = { 300.0, 300.0 };
	pp.m_candidateBoxes = { { 0.125f, 0.25f, 0.5f, 0.75f }, { -0.1f, 0.5f, 2.f, 0.6f } };
	pp.m_candidateScores.assign( 16, 0.f );
	// Index 7 is 0 * 8 + 7 and index 10 is 1 * 8 + 2: eight class columns per box and no
	// background column, since 16 / 2 equals OutputNumClasses.
	pp.m_candidateScores[ 7 ] = 0.75f;       // box 0, class 7
	pp.m_candidateScores[ 8 + 2 ] = 0.5f;    // box 1, class 2
	const json r = pp.forward();
	ASSERT_EQ( r.size(), 2u ) << r.dump();
	// x runs from 0.25 * 300 to 0.75 * 300 and y from 0.125 * 300 to 0.5 * 300. The fractions are
	// exact in binary, so a tolerance of 0 is possible.
	expectBox( r[ 0 ], { 75, 37.5, 225, 150 }, 0 );
	EXPECT_EQ( r[ 0 ][ "category_id" ], 7 );
	EXPECT_EQ( r[ 0 ][ "label" ], "7" );
	EXPECT_EQ( r[ 0 ][ "score" ], 0.75 );
	// Clipping follows scaling: y goes from -30 to 600 and becomes 0 to 300, while x stays at 150
	// to 180. 0.6f is not exact, hence the default tolerance.
	expectBox( r[ 1 ], { 150, 0, 180, 300 } );
	EXPECT_EQ( r[ 0 ].dump().find( "{\"bbox\":" ), 0u );

	// Pixel boxes beyond the input are clipped to it.
	const json clipped = fixedRun( { { "OutputNumClasses", 1 } }, { { 10, -3.5f, 20, 700 } }, { 0.9f }, 640, 480 );
	expectBox( clipped[ 0 ], { 0, 10, 640, 20 }, 0 );

	// Labels come from the dictionary where it has one.
	const std::string dir = kxtest::tempDir( "labels" );
	kxtest::fileWrite( dir + "/labels.json", R"({"0": "cat", "1": 5})" );
	const json labelled = fixedRun( { { "OutputNumClasses", 3 }, { "LabelsPath", dir + "/labels.json" } },
		{ { 0, 0, 1, 1 }, { 5, 5, 6, 6 }, { 10, 10, 11, 11 } },
		{ 0.9f, 0, 0, 0, 0.8f, 0, 0, 0, 0.7f } );
	ASSERT_EQ( labelled.size(), 3u );
	EXPECT_EQ( labelled[ 0 ][ "label" ], "cat" );
	// The entry of class 1 is the number 5 and not a string, so the label falls back to the class
	// index, just as for class 2, which has no entry.
	EXPECT_EQ( labelled[ 1 ][ "label" ], "1" );
	EXPECT_EQ( labelled[ 2 ][ "label" ], "2" );

	// No candidate: an empty array.
	EXPECT_EQ( fixedRun( { { "OutputNumClasses", 1 } }, {}, {} ), json::array() );
}

TEST( DetectionResults, ConfigureChecks )
{
	const std::string function = "KX::DetectionPostprocessBaseIf::configure";
	struct Case
	{
		json post;
		std::string message;  // "" when accepted
	};
	// The confidence threshold has an open lower and a closed upper end: 0 is refused and 1 is
	// accepted. The empty entry shows that the defaults pass the same checks.
	const Case cases[] = {
		{ { { "MaxDetections", 0 } }, "Condition 'maximum detections > 0' is not met: maximum detections is 0" },
		{ { { "MaxDetections", -3 } }, "Condition 'maximum detections > 0' is not met: maximum detections is -3" },
		{ { { "OutputConfThreshold", 0 } },
			"Condition '0 < Maximum confidence threshold <= 1' is not met: Maximum confidence threshold is 0" },
		{ { { "OutputConfThreshold", 1.5 } },
			"Condition '0 < Maximum confidence threshold <= 1' is not met: Maximum confidence threshold is 1.5" },
		{ { { "OutputConfThreshold", 1 } }, "" },
		{ json::object(), "" },
	};
	for( const Case &c : cases )
	{
		FixedCandidates pp;
		// errorOf() returns the text "<no exception>" when nothing is thrown, so accepted and
		// refused configurations can go through the same call.
		const std::string what = errorOf( [ & ] { pp.configure( configMake( "Detection", 64, 64, c.post ) ); } );
		if( c.message.empty() )
			EXPECT_EQ( what, "<no exception>" ) << c.post.dump();
		else
			expectError( what, "[ERROR]Execution failed", c.message, function, c.post.dump() );
	}
}

TEST( DetectionResults, FactoryChoosesTheDecoder )
{
	const json ssdScales = { { "XScale", 10 }, { "YScale", 10 }, { "HScale", 5 }, { "WScale", 5 } };
	auto pp = create( configMake( "Detection", 300, 300, ssdScales ) );
	EXPECT_NE( dynamic_cast< KX::DetectionPostprocess * >( pp.get() ), nullptr );
	pp = create( configMake( "DetectionYolo", 64, 64 ) );
	EXPECT_NE( dynamic_cast< KX::DetectionPostprocessYolo * >( pp.get() ), nullptr );
	// The successful cast above would also succeed for a class derived from the YOLO decoder, so
	// this one makes sure that the plain type does not yield the plate decoder.
	EXPECT_EQ( dynamic_cast< KX::DetectionPostprocessYoloPlates * >( pp.get() ), nullptr );
	pp = create( configMake( "DetectionYoloPlates", 64, 64 ) );
	EXPECT_NE( dynamic_cast< KX::DetectionPostprocessYoloPlates * >( pp.get() ), nullptr );
	pp = create( configMake( "DetectionYoloV8", 64, 64 ) );
	EXPECT_NE( dynamic_cast< KX::DetectionPostprocessYoloV8 * >( pp.get() ), nullptr );

	// The SSD scales are mandatory.
	const std::string what = errorOf( [] {
		// XScale is the one scale left out, so the error has to name it together with its section.
		create( configMake( "Detection", 300, 300, { { "YScale", 10 }, { "HScale", 5 }, { "WScale", 5 } } ) );
	} );
	EXPECT_NE( what.find( "Incorrect JSON configuration: parameter 'XScale' in section 'POST_PROCESS[ 0 ]' is missing" ),
		std::string::npos )
		<< what;
}

//
// SSD decoder
//

namespace
{

// Three anchors, two object classes after a background column; box encodings and scores
// quantised with scale 0.1 and zero point 128.
struct SsdHead
{
	// An anchor is a centre and a full size. The first row spans y 0.3125 -+ 0.1875, that is 0.125
	// to 0.5, and x 0.5 -+ 0.25, that is 0.25 to 0.75.
	std::vector< float > anchors = {
		0.3125f, 0.5f, 0.375f, 0.5f,   // y, x, h, w
		0.25f, 0.75f, 0.2f, 0.4f,
		0.5f, 0.5f, 0.5f, 0.5f,
	};
	std::vector< uint8_t > boxes = {
		128, 128, 128, 128,   // ty tx th tw = 0
		138, 118, 138, 133,   // 1, -1, 1, 0.5
		128, 128, 128, 128,
	};
	// With 0.1 and 128, byte 150 is a logit of 2.2 and 129 is 0.1. The threshold 0.5 is a logit of
	// 0, so the limit is byte 128 and a score has to be above it; the two 128s of the last row do
	// not pass, and its 255 sits in the background column.
	std::vector< uint8_t > scores = {
		200, 150, 100,   // class 0: logit 2.2
		128, 100, 129,   // class 1: logit 0.1, just above the threshold byte
		255, 128, 128,   // only the background above it
	};

	// The shapes can be changed while the data stay the same, which lets a test alter how the
	// roles are recognised without touching the values. The product of a shape has to match the
	// number of values behind it.
	KX::BasicTensorVector tensors( std::vector< size_t > anchorShape = { 3, 4 },
		std::vector< size_t > boxShape = { 1, 3, 4 }, std::vector< size_t > scoreShape = { 1, 3, 3 } ) const
	{
		KX::BasicTensorVector v;
		v.push_back( tensorMake( 10, "anchors", anchorShape, anchors ) );
		v.push_back( tensorMake( 11, "boxes", boxShape, boxes, 0.1, 128 ) );
		v.push_back( tensorMake( 12, "scores", scoreShape, scores, 0.1, 128 ) );
		return v;
	}
};

json ssdConfig( const json &extra = json::object() )
{
	json post = { { "OutputNumClasses", 2 }, { "OutputConfThreshold", 0.5 }, { "XScale", 10 }, { "YScale", 5 },
		{ "HScale", 5 }, { "WScale", 4 } };
	// update() replaces keys that are already there, so `extra` can override any of these
	// defaults. The four scales are divisors of the encodings, and x, y and w have different
	// values, so a mix-up of those changes the boxes.
	post.update( extra );
	return configMake( "Detection", 300, 300, post );
}

}  // namespace

TEST( DetectionSsd, DecodesThreeAnchors )
{
	const SsdHead head;
	for( bool byIds : { false, true } )
	{
		// Without identifiers the decoder assigns the roles from the tensor shapes; with them the
		// list gives anchors, boxes and scores in this order. Both ways must lead to the same
		// records.
		auto pp = create( ssdConfig( byIds ? json{ { "PostProcessorInputs", { 10, 11, 12 } } } : json::object() ) );
		const json r = run( *pp, head.tensors() );
		ASSERT_EQ( r.size(), 2u ) << r.dump();
		// Anchor 0 with zero encodings is the anchor itself: (.125, .25, .5, .75) of 300 x 300.
		expectBox( r[ 0 ], { 75, 37.5, 225, 150 }, 0 );
		EXPECT_EQ( r[ 0 ][ "category_id" ], 0 );
		EXPECT_NEAR( r[ 0 ][ "score" ].get< double >(), 1 / ( 1 + std::exp( -2.2 ) ), 1e-6 );
		// Anchor 1: centre (.25 + 1 / 5 * .2, .75 - 1 / 10 * .4), half size (.5 e^(1 / 5) .2, e^(.5 / 4) .5 .4).
		const double halfH = 0.1 * std::exp( 0.2 ), halfW = 0.2 * std::exp( 0.125 );
		// In numbers, the centre is (0.71, 0.29) and the half size about (0.2266, 0.1221), which
		// gives a box of about 145.0, 50.4, 281.0, 123.6 in pixels. Position encodings shift the
		// centre in units of the anchor size, size encodings go through an exponential.
		expectBox( r[ 1 ], { ( 0.71 - halfW ) * 300, ( 0.29 - halfH ) * 300, ( 0.71 + halfW ) * 300, ( 0.29 + halfH ) * 300 } );
		EXPECT_EQ( r[ 1 ][ "category_id" ], 1 );
		EXPECT_NEAR( r[ 1 ][ "score" ].get< double >(), 1 / ( 1 + std::exp( -0.1 ) ), 1e-6 );
	}
}

TEST( DetectionSsd, ThresholdByteAndRoles )
{
	// Any order of the three tensors, and a four-dimensional box shape, assign the same roles.
	const SsdHead head;
	KX::BasicTensorVector shuffled = head.tensors( { 3, 4 }, { 1, 3, 1, 4 } );
	std::swap( shuffled[ 0 ], shuffled[ 2 ] );
	auto pp = create( ssdConfig() );
	// The scores now come first and the anchors last. The same two detections show that position
	// in the frame plays no part when no identifiers are given.
	EXPECT_EQ( run( *pp, shuffled ).size(), 2u );

	// A score tensor without the background column.
	SsdHead noBackground;
	// Two anchors with two columns make a label offset of 2 - 2 = 0, so column 0 is class 0. Bytes
	// 150 and 129 both lie there and are above 128, so both records have category 0.
	noBackground.scores = { 150, 100, 129, 100 };
	noBackground.boxes.resize( 8 );
	noBackground.anchors.resize( 8 );
	KX::BasicTensorVector two;
	two.push_back( tensorMake( 1, "", { 2, 4 }, noBackground.anchors ) );
	two.push_back( tensorMake( 2, "", { 1, 2, 4 }, noBackground.boxes, 0.1, 128 ) );
	two.push_back( tensorMake( 3, "", { 1, 2, 2 }, noBackground.scores, 0.1, 128 ) );
	const json r = run( *pp, two );
	ASSERT_EQ( r.size(), 2u ) << r.dump();
	EXPECT_EQ( r[ 0 ][ "category_id" ], 0 );
	EXPECT_EQ( r[ 1 ][ "category_id" ], 0 );

	// A threshold of 1 lets nothing through; one below 0.5 with zero point 0 passes every byte above 0.
	pp = create( ssdConfig( { { "OutputConfThreshold", 1 } } ) );
	EXPECT_EQ( run( *pp, head.tensors() ), json::array() );
	KX::BasicTensorVector zeroPoint = head.tensors();
	// The threshold 0.4 is a logit of about -0.41, which no byte can express at zero point 0, so
	// the byte limit ends up at 0 and a byte has to be above it. The rows are { 0, 1, 0 }, { 0, 0,
	// 0 } and { 9, 0, 0 }, background first.
	zeroPoint[ 2 ] = tensorMake( 12, "scores", { 1, 3, 3 }, std::vector< uint8_t >{ 0, 1, 0, 0, 0, 0, 9, 0, 0 }, 1.0, 0 );
	pp = create( ssdConfig( { { "OutputConfThreshold", 0.4 } } ) );
	const json low = run( *pp, zeroPoint );
	// Anchor 0 passes on its byte 1 and reports both classes (.73 and .5); anchor 1, all zero
	// bytes, is never decoded although .5 would pass; anchor 2 has only background.
	ASSERT_EQ( low.size(), 2u ) << low.dump();
	EXPECT_NEAR( low[ 0 ][ "score" ].get< double >(), 1 / ( 1 + std::exp( -1.0 ) ), 1e-6 );
	EXPECT_EQ( low[ 1 ][ "score" ], 0.5 );
	EXPECT_EQ( low[ 1 ][ "category_id" ], 1 );
}

TEST( DetectionSsd, InputErrors )
{
	const std::string function = "KX::DetectionPostprocess::inputDataProcess";
	const SsdHead head;
	// Each frame differs from the good one in a single respect. Identifier 99 matches no tensor,
	// so the anchor index stays at -1. Three box values / 4 give 0 anchors, and two anchor rows
	// hold 8 values where three candidates need 12. Cases whose shapes would not be recognised
	// name the identifiers, which gets them past the role assignment to the later check.
	const std::vector< InputErrorCase > cases = {
		{ "two tensors", ssdConfig(),
			[ & ] {
				auto v = head.tensors();
				v.pop_back();
				return v;
			},
			"[ERROR]Execution failed",
			"Condition 'number of input tensors == 3' is not met: number of input tensors is 2" },
		{ "two identifiers", ssdConfig( { { "PostProcessorInputs", { 10, 11 } } } ), [ & ] { return head.tensors(); },
			"[ERROR]Incorrect value", "Detection PostProcessor expects three inputs. Number found specified in JSON: 2" },
		{ "unknown shape", ssdConfig(), [ & ] { return head.tensors( { 3, 4 }, { 1, 3, 4 }, { 1, 9 } ); },
			"[ERROR]Functionality is not supported", "DetectionPostprocess: input tensor is unknown" },
		{ "scalar", ssdConfig(),
			[ & ] {
				auto v = head.tensors();
				v[ 2 ] = tensorMake( 12, "", {}, std::vector< uint8_t >{ 3 } );
				return v;
			},
			"[ERROR]Functionality is not supported", "DetectionPostprocess: input tensor is unknown" },
		{ "no anchors role", ssdConfig( { { "PostProcessorInputs", { 99, 11, 12 } } } ), [ & ] { return head.tensors(); },
			"[ERROR]Execution failed", "Condition 'input_anchores_idx != -1' is not met: input_anchores_idx is -1" },
		{ "float boxes", ssdConfig(),
			[ & ] {
				auto v = head.tensors();
				v[ 1 ] = tensorMake( 11, "", { 1, 3, 4 }, std::vector< float >( 12, 0.f ) );
				return v;
			},
			"[ERROR]Execution failed", "Condition 'input_boxes_raw != nullptr' is not met: input_boxes_raw is " },
		{ "fewer than four encodings", ssdConfig( { { "PostProcessorInputs", { 10, 11, 12 } } } ),
			[ & ] {
				auto v = head.tensors();
				v[ 1 ] = tensorMake( 11, "", { 1, 1, 3 }, std::vector< uint8_t >( 3, 128 ) );
				v[ 2 ] = tensorMake( 12, "", { 1, 1, 3 }, std::vector< uint8_t >( 3, 200 ) );
				return v;
			},
			"[ERROR]Execution failed", "Condition 'number of anchors > 0' is not met: number of anchors is 0" },
		{ "short anchor table", ssdConfig( { { "PostProcessorInputs", { 10, 11, 12 } } } ),
			[ & ] {
				auto v = head.tensors();
				v[ 0 ] = tensorMake( 10, "", { 2, 4 }, std::vector< float >( 8, 0.5f ) );
				return v;
			},
			"[ERROR]Execution failed", "Condition 'anchor table size >= 4 * num_anchors' is not met: anchor table size is 8, 4 * num_anchors is 12" },
		{ "two background columns", ssdConfig( { { "OutputNumClasses", 1 }, { "PostProcessorInputs", { 10, 11, 12 } } } ),
			[ & ] { return head.tensors(); },
			"[ERROR]Execution failed", "Condition '0 <= label_offset <= 1' is not met: label_offset is 2" },
	};
	expectInputErrors( cases, function );
}

//
// Anchor-based YOLO decoder
//

namespace
{

// Three candidate rows of x, y, w, h, objectness and two class logits.
struct YoloHead
{
	// The sigmoid of ln 9 is 1 / ( 1 + 1 / 9 ) = 0.9. This member has to stay in front of `rows`,
	// whose initialiser reads it, because members are initialised in the order of declaration.
	const float obj9 = std::log( 9.f );   // objectness 0.9
	// A class counts when 0.9 * sigmoid( logit ) reaches 0.5. That needs a sigmoid of 0.5556, a
	// logit of ln 1.25 = 0.2231: 0.3 is above it and 0.2 below. The first row fails on objectness
	// alone, since 0.27 times a probability cannot reach 0.5, however high its class logits are.
	std::vector< float > rows = {
		0, 0, 0, 0, -1.f, 10.f, 10.f,          // objectness .27: dropped
		0, 0, 0, 0, obj9, 0.3f, -5.f,          // class 0 above the limit .2231
		1.f, -1.f, 0, 0, obj9, 0.2f, 3.f,      // class 1 passes, class 0 alone would not
	};
	// Stride, grid offset and anchor size are looked up by row, so each of these tables needs an
	// entry for every candidate row.
	std::vector< int32_t > strides = { 8, 8, 16 };
	std::vector< float > grid = { 0, 0, 16, 24, 100, 50 };
	std::vector< float > anchors = { 10, 10, 10, 13, 20, 30 };

	KX::BasicTensorVector tensors() const
	{
		KX::BasicTensorVector v;
		v.push_back( tensorMake( 0, "output", { 1, 3, 7 }, rows ) );
		v.push_back( tensorMake( 1, "xy_mul_concat", { 3 }, strides ) );
		v.push_back( tensorMake( 2, "grid_concat", { 3, 2 }, grid ) );
		v.push_back( tensorMake( 3, "anchor_grid_concat", { 3, 2 }, anchors ) );
		return v;
	}
};

json yoloConfig( const std::string &type = "DetectionYolo", const json &extra = json::object() )
{
	json post = { { "OutputNumClasses", 2 }, { "OutputConfThreshold", 0.5 } };
	post.update( extra );
	return configMake( type, 640, 640, post );
}

double sigmoidOf( double v )
{
	return 1 / ( 1 + std::exp( -v ) );
}

}  // namespace

TEST( DetectionYolo, DecodesCandidateRows )
{
	const YoloHead head;
	auto pp = create( yoloConfig() );
	const json r = run( *pp, head.tensors() );
	// The first row is dropped and row 2 ranks above row 1 with 0.9 * 0.953 = 0.857 against 0.9 *
	// 0.574 = 0.517. Zero size logits leave the anchor as it is, so row 2 has a size of 20 x 30.
	ASSERT_EQ( r.size(), 2u ) << r.dump();
	// Row 2: centre ((2 s(1) - .5) 16 + 100, (2 s(-1) - .5) 16 + 50), half size (10, 15).
	const double cx = ( 2 * sigmoidOf( 1 ) - 0.5 ) * 16 + 100, cy = ( 2 * sigmoidOf( -1 ) - 0.5 ) * 16 + 50;
	expectBox( r[ 0 ], { cx - 10, cy - 15, cx + 10, cy + 15 } );
	EXPECT_EQ( r[ 0 ][ "category_id" ], 1 );
	EXPECT_NEAR( r[ 0 ][ "score" ].get< double >(), 0.9 * sigmoidOf( 3 ), 1e-5 );
	// Row 1: zero box logits, stride 8, grid (16, 24), anchor (10, 13).
	expectBox( r[ 1 ], { 15, 21.5, 25, 34.5 } );
	// The box above comes from a centre of ( 2 * 0.5 - 0.5 ) * 8 = 4 plus the grid offset, that is
	// (20, 28), and half of the 10 x 13 anchor on either side.
	EXPECT_EQ( r[ 1 ][ "category_id" ], 0 );
	EXPECT_NEAR( r[ 1 ][ "score" ].get< double >(), 0.9 * sigmoidOf( 0.3 ), 1e-5 );

	// Every class of a kept row is scored: fast suppression with two classes per box shows them.
	pp = create( yoloConfig( "DetectionYolo", { { "UseRegularNMS", false }, { "MaxClassesPerDetection", 2 } } ) );
	const json fast = run( *pp, head.tensors() );
	// Two kept rows with two classes give four records, grouped by box. The last is class 0 of row
	// 1's counterpart, logit -5, reported with about 0.006 although it is far below the threshold.
	ASSERT_EQ( fast.size(), 4u ) << fast.dump();
	EXPECT_NEAR( fast[ 3 ][ "score" ].get< double >(), 0.9 * sigmoidOf( -5 ), 1e-6 );
}

TEST( DetectionYolo, RolesByIdentifierAndQuantisedRows )
{
	// Identifiers 3, 5, 7, 9 with PostProcessorInputs [7, 3, 5, 9]: the rows are the third tensor.
	const YoloHead head;
	KX::BasicTensorVector v;
	v.push_back( tensorMake( 3, "a", { 3 }, head.strides ) );
	v.push_back( tensorMake( 5, "b", { 3, 2 }, head.grid ) );
	v.push_back( tensorMake( 7, "c", { 1, 3, 7 }, head.rows ) );
	v.push_back( tensorMake( 9, "d", { 3, 2 }, head.anchors ) );
	// The list gives the roles in the order rows, strides, grid, anchors. The names "a" to "d"
	// would be refused by the assignment from rank and name, so matching results show that the
	// identifiers alone decided.
	auto pp = create( yoloConfig( "DetectionYolo", { { "PostProcessorInputs", { 7, 3, 5, 9 } } } ) );
	EXPECT_EQ( run( *pp, v ), run( *create( yoloConfig() ), head.tensors() ) );

	// uint8 rows, scale 0.1 and zero point 128: 148 is 2.0.
	std::vector< uint8_t > q = { 128, 128, 128, 128, 148, 150, 100 };
	KX::BasicTensorVector quantised = head.tensors();
	// One row is decoded while the grid and anchor tables still hold three, which is accepted
	// because they have to be large enough, not equal in size. The number of candidates follows
	// the stride tensor, cut to one entry below.
	quantised[ 0 ] = tensorMake( 0, "output", { 1, 1, 7 }, q, 0.1, 128 );
	quantised[ 1 ] = tensorMake( 1, "xy_mul_concat", { 1 }, std::vector< int32_t >{ 8 } );
	pp = create( yoloConfig() );
	const json r = run( *pp, quantised );
	ASSERT_EQ( r.size(), 1u ) << r.dump();
	EXPECT_NEAR( r[ 0 ][ "score" ].get< double >(), sigmoidOf( 2.0 ) * sigmoidOf( 2.2 ), 1e-5 );
	expectBox( r[ 0 ], { 0, 0, 9, 9 } );   // centre (4, 4), half size 5, clipped at 0
}

TEST( DetectionYolo, InputErrors )
{
	const std::string function = "KX::DetectionPostprocessYolo::inputDataProcess";
	const YoloHead head;
	// The inner lambda ends up in a std::function, which requires a copyable callable; holding the
	// tensor through a shared pointer meets that however the tensor itself may be copied. `head`
	// is captured by reference and has to live as long as the cases.
	const auto with = [ & ]( int index, KX::BasicTensor t ) {
		return [ &head, index, tp = std::make_shared< KX::BasicTensor >( std::move( t ) ) ] {
			auto v = head.tensors();
			v[ index ] = KX::BasicTensor( *tp );
			return v;
		};
	};
	// Without identifiers the rank picks the role and the name confirms it: rank 1 has to be the
	// strides, rank 2 one of the two grids, rank 3 the rows, and rank 4 is unknown. Replacing one
	// tensor at a time reaches these checks one after the other. Identifier 8 matches no tensor,
	// so the anchor grid index stays at -1.
	const std::vector< InputErrorCase > cases = {
		{ "three tensors", yoloConfig(),
			[ & ] {
				auto v = head.tensors();
				v.pop_back();
				return v;
			},
			"[ERROR]Execution failed",
			"Condition 'number of input tensors == 4' is not met: number of input tensors is 3" },
		{ "rank-1 name", yoloConfig(), with( 1, tensorMake( 1, "xy_mul", { 3 }, head.strides ) ),
			"[ERROR]Execution failed",
			"Condition 'name == \"xy_mul_concat\"' is not met: name is xy_mul, \"xy_mul_concat\" is xy_mul_concat" },
		{ "rank-1 type", yoloConfig(),
			with( 1, tensorMake( 1, "xy_mul_concat", { 3 }, std::vector< float >{ 8, 8, 16 } ) ),
			"[ERROR]Execution failed",
			"Condition 'input tensor type == KX_INT32' is not met: input tensor type is 0, KX_INT32 is 5. input tensor "
			"type is incompatible" },
		{ "rank-2 name", yoloConfig(), with( 2, tensorMake( 2, "grid", { 3, 2 }, head.grid ) ),
			"[ERROR]Functionality is not supported", "unknown input tensor name: grid" },
		{ "rank 4", yoloConfig(), with( 0, tensorMake( 0, "output", { 1, 1, 3, 7 }, head.rows ) ),
			"[ERROR]Functionality is not supported", "input tensor is unknown" },
		{ "no anchor grid", yoloConfig( "DetectionYolo", { { "PostProcessorInputs", { 0, 1, 2, 8 } } } ), [ & ] { return head.tensors(); },
			"[ERROR]Execution failed",
			"Condition 'anchor_grid_concat_index != -1' is not met: anchor_grid_concat_index is -1" },
		{ "int8 rows", yoloConfig(),
			with( 0, tensorMake( 0, "output", { 1, 3, 7 }, std::vector< int8_t >( 21, 0 ) ) ),
			"[ERROR]Execution failed",
			"Condition 'input_boxes_uint8_raw != nullptr || input_boxes_float32_raw != nullptr is true' is not met: "
			"input_boxes_uint8_raw != nullptr || input_boxes_float32_raw != nullptr is false" },
		{ "three identifiers", yoloConfig( "DetectionYolo", { { "PostProcessorInputs", { 0, 1, 2 } } } ), [ & ] { return head.tensors(); },
			"[ERROR]Execution failed",
			"Condition 'number of PostProcessorInputs entries >= 4' is not met: number of PostProcessorInputs entries "
			"is 3" },
		{ "no rows", yoloConfig(),
			with( 1, tensorMake( 1, "xy_mul_concat", { 0 }, std::vector< int32_t >{} ) ),
			"[ERROR]Execution failed", "Condition 'number of candidates > 0' is not met: number of candidates is 0" },
		{ "row of four", yoloConfig(), with( 0, tensorMake( 0, "output", { 1, 3, 4 }, std::vector< float >( 12 ) ) ),
			"[ERROR]Execution failed", "Condition 'candidate row length >= 5' is not met: candidate row length is 4" },
		{ "short grid", yoloConfig(),
			with( 2, tensorMake( 2, "grid_concat", { 2, 2 }, std::vector< float >( 4 ) ) ),
			"[ERROR]Execution failed",
			"Condition 'grid size >= 2 * num_candidates' is not met: grid size is 4, 2 * num_candidates is 6" },
		{ "short anchor grid", yoloConfig(),
			with( 3, tensorMake( 3, "anchor_grid_concat", { 1, 2 }, std::vector< float >( 2 ) ) ),
			"[ERROR]Execution failed",
			"Condition 'anchor grid size >= 2 * num_candidates' is not met: anchor grid size is 2, 2 * num_candidates "
			"is 6" },
		{ "infinite anchor with a zero sigmoid", yoloConfig(),
			[ & ] {
				auto v = head.tensors();
				// Index 10 is the height logit of row 1, and its sigmoid becomes 0 in float.
				// Multiplied by the infinite anchor height of the same row (index 3) this is 0 *
				// infinity, a NaN, and a comparison with NaN is false, so the check of ymin
				// against ymax fails.
				v[ 0 ].data< float >()[ 7 + 3 ] = -200.f;
				v[ 3 ].data< float >()[ 3 ] = INFINITY;
				return v;
			},
			"[ERROR]Execution failed",
			"Condition 'current_box.ymin <= current_box.ymax' is not met: current_box.ymin is *" },
	};
	expectInputErrors( cases, function );
}

//
// Anchor-free YOLO decoder
//

namespace
{

// Six tensors of an anchor-free head (ids 0..5: boxes of scales 0..2, then their class logits),
// every box value 0 (all bins equal) and every class logit -10.
KX::BasicTensorVector v8Head( const std::vector< size_t > &cells, size_t rowLength = 16, size_t classes = 2 )
{
	// A box row holds four sides with rowLength / 4 bins each: 16 is four bins, 64 is sixteen.
	// Equal bins give the mean bin index as distance, 1.5 for four bins. A logit of -10 is a
	// probability of about 0.00005, so no cell is decoded until a test raises one of its logits.
	KX::BasicTensorVector v;
	for( int i = 0; i < 3; i++ )
		v.push_back( tensorMake( i, "", { 1, cells[ i ], rowLength }, std::vector< float >( cells[ i ] * rowLength, 0.f ) ) );
	for( int i = 0; i < 3; i++ )
		v.push_back( tensorMake( 3 + i, "", { 1, cells[ i ], classes }, std::vector< float >( cells[ i ] * classes, -10.f ) ) );
	return v;
}

// The same head quantised: box bytes 0 (scale 1), class bytes 0 standing for -10 (scale 0.1, zero 100).
KX::BasicTensorVector v8HeadQuantised( const std::vector< size_t > &cells, size_t rowLength = 16, size_t classes = 2 )
{
	// Byte 0 is ( 0 - 100 ) * 0.1 = -10 for a class, byte 100 is 0 and byte 101 is 0.1. Equal box
	// bytes again mean equal bins, so the expected boxes are those of the float head.
	KX::BasicTensorVector v;
	for( int i = 0; i < 3; i++ )
		v.push_back( tensorMake( i, "", { 1, cells[ i ], rowLength }, std::vector< uint8_t >( cells[ i ] * rowLength, 0 ) ) );
	for( int i = 0; i < 3; i++ )
		v.push_back( tensorMake( 3 + i, "", { 1, cells[ i ], classes },
			std::vector< uint8_t >( cells[ i ] * classes, 0 ), 0.1, 100 ) );
	return v;
}

json v8Config( int w = 64, int h = 64, const json &extra = json::object() )
{
	// The identifiers list the box tensors of the three scales first and their class tensors after
	// them, matching the ids that the head builders hand out.
	json post = { { "OutputNumClasses", 2 }, { "OutputConfThreshold", 0.5 },
		{ "PostProcessorInputs", { 0, 1, 2, 3, 4, 5 } } };
	post.update( extra );
	json cfg = configMake( "DetectionYoloV8", w, h, post );
	cfg[ "ConfigVersion" ] = 2;
	return cfg;
}

// The strides follow from the cell counts: 64 * 64 pixels / 64 cells is 64 pixels a cell, stride
// 8; 16 cells give 16 and 4 cells give 32. The grids are 8, 4 and 2 cells wide.
const std::vector< size_t > k64Cells = { 64, 16, 4 };   // 64 x 64 input: strides 8, 16, 32

}  // namespace

TEST( DetectionYoloV8, DecodesDistributionsPerScale )
{
	KX::BasicTensorVector v = v8Head( k64Cells );
	// Scale 0, cell 9 (column 1, row 1): class 0 just above the logit threshold 0.
	v[ 3 ].data< float >()[ 9 * 2 + 0 ] = 0.01f;
	// The class logits are stored by cell, so class c of cell n is at n * 2 + c. Cell 9 is row 1,
	// column 1 of the 8 wide grid.
	v[ 3 ].data< float >()[ 9 * 2 + 1 ] = -1.f;
	// Scale 1, cell 0: a logit of exactly 0 does not pass.
	v[ 4 ].data< float >()[ 0 ] = 0.f;
	// Scale 1, cell 5 (column 1, row 1): class 1, skewed distributions.
	v[ 4 ].data< float >()[ 5 * 2 + 1 ] = 2.f;
	// Cell 5 in the 4 wide grid of scale 1, with 16 values to a row. The sides follow each other
	// as left, top, right, bottom.
	float *row = v[ 1 ].data< float >() + 5 * 16;
	const float bins[ 16 ] = { 2, 0, 0, 0, /* top */ 0, 0, 0, 0, /* right */ 0, 0, 0, 2, /* bottom */ 0, 0, 1, 0 };
	std::copy( bins, bins + 16, row );

	auto pp = create( v8Config() );
	const json r = run( *pp, v );
	ASSERT_EQ( r.size(), 2u ) << r.dump();

	// Expected bin of each side: sum k e^v_k / sum e^v_k.
	const auto expected = []( std::vector< double > values ) {
		double s = 0, w = 0;
		for( size_t k = 0; k < values.size(); k++ )
			s += std::exp( values[ k ] ), w += double( k ) * std::exp( values[ k ] );
		// The distance is the mean bin index weighted by the softmax of the four values, measured
		// in strides.
		return w / s;
	};
	// About 0.578, 1.5, 2.422 and 1.650 strides. At stride 16 and a centre of (24, 24) the box is
	// about 14.8, 0, 62.8, 50.4, inside the 64 x 64 input, so nothing is clipped.
	const double left = expected( { 2, 0, 0, 0 } ), top = 1.5, right = expected( { 0, 0, 0, 2 } ),
				 bottom = expected( { 0, 0, 1, 0 } );
	// Centre (24, 24) at stride 16: corners (1.5 - left) 16 ... (1.5 + bottom) 16.
	expectBox( r[ 0 ], { ( 1.5 - left ) * 16, ( 1.5 - top ) * 16, ( 1.5 + right ) * 16, ( 1.5 + bottom ) * 16 } );
	EXPECT_EQ( r[ 0 ][ "category_id" ], 1 );
	EXPECT_NEAR( r[ 0 ][ "score" ].get< double >(), sigmoidOf( 2 ), 1e-6 );
	// All bins equal: every distance is 1.5 bins, at stride 8 a 24-pixel box around (12, 12).
	expectBox( r[ 1 ], { 0, 0, 24, 24 } );
	EXPECT_EQ( r[ 1 ][ "category_id" ], 0 );
	EXPECT_NEAR( r[ 1 ][ "score" ].get< double >(), sigmoidOf( 0.01 ), 1e-6 );

	// The other class of a decoded cell scores exactly 0: fast suppression with two classes shows it.
	pp = create( v8Config( 64, 64, { { "UseRegularNMS", false }, { "MaxClassesPerDetection", 2 } } ) );
	const json fast = run( *pp, v );
	// Two decoded cells with two classes each. A class that does not pass is left at exactly 0
	// instead of getting its sigmoid, unlike in the anchor-based decoder, where the failing class
	// of a kept row has its real score.
	ASSERT_EQ( fast.size(), 4u ) << fast.dump();
	EXPECT_EQ( fast[ 1 ][ "score" ], 0.0 );
	EXPECT_EQ( fast[ 3 ][ "score" ], 0.0 );

	// A threshold of 1 decodes nothing.
	pp = create( v8Config( 64, 64, { { "OutputConfThreshold", 1 } } ) );
	EXPECT_EQ( run( *pp, v ), json::array() );
}

TEST( DetectionYoloV8, NonSquareInputAndSixteenBins )
{
	// 640 x 384: 3840, 960 and 240 cells give strides 8, 16, 32 and grid widths 80, 40, 20.
	KX::BasicTensorVector v = v8Head( { 3840, 960, 240 }, 64 );
	// Cell 100 is 1 * 80 + 20, so the grid width has to come from the input width; a square grid
	// would put the cell elsewhere. The centre is (20.5 * 8, 1.5 * 8), and 7.5 bins at stride 8
	// reach 60 pixels: y from -48, clipped to 0, to 72.
	v[ 3 ].data< float >()[ 100 * 2 ] = 1.f;   // column 20, row 1
	auto pp = create( v8Config( 640, 384 ) );
	const json r = run( *pp, v );
	ASSERT_EQ( r.size(), 1u ) << r.dump();
	// Distances of 7.5 bins: centre (164, 12), size 120, clipped at the top.
	expectBox( r[ 0 ], { 104, 0, 224, 72 } );
}

TEST( DetectionYoloV8, QuantisedHead )
{
	KX::BasicTensorVector v = v8HeadQuantised( k64Cells );
	// The threshold 0.5 is a logit of 0, which is byte 100 here. The comparison is strict, so 101
	// is the lowest byte that passes.
	v[ 3 ].data< uint8_t >()[ 9 * 2 ] = 101;   // 0.1: above the threshold byte 100
	v[ 4 ].data< uint8_t >()[ 0 ] = 100;       // exactly 0: not decoded
	auto pp = create( v8Config() );
	const json r = run( *pp, v );
	ASSERT_EQ( r.size(), 1u ) << r.dump();
	expectBox( r[ 0 ], { 0, 0, 24, 24 } );
	EXPECT_NEAR( r[ 0 ][ "score" ].get< double >(), sigmoidOf( 0.1 ), 1e-6 );
}

TEST( DetectionYoloV8, InputErrors )
{
	const std::string function = "KX::DetectionPostprocessYoloV8::inputDataProcess";
	const auto head = [] { return v8Head( k64Cells ); };
	const auto passing = []( KX::BasicTensorVector v ) {
		// Raises one class logit so that cell 0 gets decoded. Without it the candidate filter
		// drops every cell and a fault in the box rows would not be reached.
		v[ 3 ].data< float >()[ 0 ] = 3.f;
		return v;
	};
	// The stride and grid cases follow from the same arithmetic as k64Cells: 4096 pixels / 5000
	// cells is below 1 and gives stride 0, and 16 * 1024 pixels / 4 cells give stride 64, wider
	// than the 16 pixels of the input. A box row of 3 values has 3 / 4 = 0 bins, so the mean is 0
	// / 0, a NaN that fails the comparison of ymin and ymax.
	const std::vector< InputErrorCase > cases = {
		{ "five tensors", v8Config(),
			[ & ] {
				auto v = head();
				v.pop_back();
				return v;
			},
			"[ERROR]Incorrect value of parameter", "number of input tensors" },
		{ "seven tensors", v8Config(),
			[ & ] {
				auto v = head();
				v.push_back( KX::BasicTensor( v[ 0 ] ) );
				return v;
			},
			"[ERROR]Incorrect value of parameter", "number of input tensors" },
		{ "five identifiers", v8Config( 64, 64, { { "PostProcessorInputs", { 0, 1, 2, 3, 4 } } } ), head,
			"[ERROR]Execution failed",
			"Condition 'number of PostProcessorInputs entries >= 6' is not met: number of PostProcessorInputs entries is 5" },
		{ "no probabilities of scale 2", v8Config( 64, 64, { { "PostProcessorInputs", { 0, 1, 2, 3, 4, 9 } } } ), head,
			"[ERROR]Execution failed", "Condition 'input_probs[i] != nullptr' is not met: input_probs[i] is 0" },
		{ "rank 2", v8Config(),
			[ & ] {
				auto v = head();
				v[ 1 ] = tensorMake( 1, "", { 16, 16 }, std::vector< float >( 256 ) );
				return v;
			},
			"[ERROR]Execution failed", "Condition 'box tensor rank >= 3' is not met: box tensor rank is 2" },
		{ "cells differ", v8Config(),
			[ & ] {
				auto v = head();
				v[ 4 ] = tensorMake( 4, "", { 1, 8, 2 }, std::vector< float >( 16, -10.f ) );
				return v;
			},
			"[ERROR]Execution failed",
			"Condition 'input_boxes[ i ]->shape()[ 1 ] == input_probs[ i ]->shape()[ 1 ]' is not met: input_boxes[ i "
			"]->shape()[ 1 ] is 16, input_probs[ i ]->shape()[ 1 ] is 8" },
		{ "class count", v8Config(),
			[ & ] {
				auto v = head();
				v[ 4 ] = tensorMake( 4, "", { 1, 16, 3 }, std::vector< float >( 48, -10.f ) );
				return v;
			},
			"[ERROR]Execution failed",
			"Condition 'input_probs[ i ]->shape()[ 2 ] == m_OutputNumClasses' is not met: input_probs[ i ]->shape()[ 2 ] "
			"is 3, m_OutputNumClasses is 2" },
		{ "int8 boxes", v8Config(),
			[ & ] {
				auto v = head();
				v[ 0 ] = tensorMake( 0, "", { 1, 64, 16 }, std::vector< int8_t >( 64 * 16 ) );
				return v;
			},
			"[ERROR]Functionality is not supported", "DetectionPostprocess: input boxes tensor type is unknown" },
		{ "mixed box types", v8Config(),
			[ & ] {
				// Box tensor 0 is uint8 and the decoder goes on to ask the others for uint8 data
				// too, so a single float tensor at a later scale is refused instead of being read
				// with the wrong type.
				auto q = v8HeadQuantised( k64Cells );
				q[ 2 ] = KX::BasicTensor( head()[ 2 ] );
				return q;
			},
			"[ERROR]Execution failed", "Condition 'input_boxes[i]->data<uint8_t>() != nullptr' is not met*" },
		{ "float probabilities with uint8 boxes", v8Config(),
			[ & ] {
				auto q = v8HeadQuantised( k64Cells );
				q[ 3 ] = KX::BasicTensor( head()[ 3 ] );
				return q;
			},
			"[ERROR]Execution failed", "Condition 'input_probs[i]->data<uint8_t>() != nullptr' is not met*" },
		{ "row length differs", v8Config(),
			[ & ] {
				auto v = head();
				v[ 1 ] = tensorMake( 1, "", { 1, 16, 8 }, std::vector< float >( 128 ) );
				return v;
			},
			"[ERROR]Execution failed",
			"Condition 'box row length == row_length' is not met: box row length is 8, row_length is 16" },
		{ "empty probability tensor", v8Config(),
			[ & ] {
				auto v = head();
				// The cell and class dimensions agree with the box tensor, so the shape checks
				// pass; with a first dimension of 0 there are no values, and it takes the size
				// check against 4 * 2 = 8 to notice.
				v[ 5 ] = tensorMake( 5, "", { 0, 4, 2 }, std::vector< float >() );
				return v;
			},
			"[ERROR]Execution failed",
			"Condition 'probability tensor size >= num_cells[ i ] * num_classes' is not met: probability tensor size is 0, "
			"num_cells[ i ] * num_classes is 8" },
		{ "more cells than pixels", v8Config(),
			[ & ] { return v8Head( { 64, 16, 5000 } ); },
			"[ERROR]Execution failed", "Condition 'stride > 0' is not met: stride is 0" },
		{ "stride wider than the input", v8Config( 16, 1024 ),
			[ & ] { return v8Head( { 256, 64, 4 } ); },
			"[ERROR]Execution failed", "Condition 'grid width > 0' is not met: grid width is 0" },
		{ "box row without bins", v8Config(),
			[ & ] { return passing( v8Head( k64Cells, 3 ) ); },
			"[ERROR]Execution failed", "Condition 'current_box.ymin <= current_box.ymax' is not met*" },
	};
	expectInputErrors( cases, function );
}

//
// Number-plate decoder
//

namespace
{

struct Character
{
	float left;
	float top;
	int label;
	// Has to lie strictly between 0 and 1, because plateHead() turns it into the logit ln( s / ( 1
	// - s ) ), which is infinite at either end.
	float score;
};

// One YOLO candidate per character: a 4 x 4 box at (left, top), objectness ~1 and the score as
// the class probability of its label; every other class far below.
KX::BasicTensorVector plateHead( const std::vector< Character > &characters, int classes )
{
	const size_t n = characters.size(), R = 5 + size_t( classes );
	// Everything starts at a logit of -20, practically zero; the loop then overwrites the box
	// values, the objectness and the one class of the character.
	std::vector< float > rows( n * R, -20.f ), grid, anchors;
	for( size_t i = 0; i < n; i++ )
	{
		const Character &c = characters[ i ];
		std::fill( rows.begin() + i * R, rows.begin() + i * R + 4, 0.f );
		// The sigmoid of 30 is 1 to within float precision, so objectness times class probability
		// is the character's own score.
		rows[ i * R + 4 ] = 30.f;
		rows[ i * R + 5 + c.label ] = std::log( c.score / ( 1 - c.score ) );
		// The grid entry is the centre itself: the strides below are all 0, which cancels the part
		// of the centre that comes from the box logits. Adding 2, half of the 4 x 4 anchor, puts
		// the left upper corner at (left, top).
		grid.insert( grid.end(), { c.left + 2, c.top + 2 } );
		anchors.insert( anchors.end(), { 4, 4 } );
	}
	KX::BasicTensorVector v;
	v.push_back( tensorMake( 0, "rows", { 1, n, R }, rows ) );
	v.push_back( tensorMake( 1, "xy_mul_concat", { n }, std::vector< int32_t >( n, 0 ) ) );
	v.push_back( tensorMake( 2, "grid_concat", { n, 2 }, grid ) );
	v.push_back( tensorMake( 3, "anchor_grid_concat", { n, 2 }, anchors ) );
	return v;
}

}  // namespace

TEST( DetectionPlates, ReadsCharactersLeftToRight )
{
	const std::string dir = kxtest::tempDir( "plates" );
	kxtest::fileWrite( dir + "/labels.json", R"({"0": "7", "1": "A", "2": "B", "3": "Z", "4": "1", "5": "XY"})" );
	const auto plate = [ & ]( const std::vector< Character > &characters ) {
		// The threshold of 0.1 is low enough for the weakest readable character, 0.5, and still
		// drops the 0.01 of the last case.
		auto pp = create( yoloConfig( "DetectionYoloPlates", { { "OutputNumClasses", 6 }, { "OutputConfThreshold", 0.1 },
																  { "LabelsPath", dir + "/labels.json" } } ) );
		return run( *pp, plateHead( characters, 6 ) );
	};

	json r = plate( { { 40, 10, 0, 0.9f }, { 10, 10, 1, 0.8f }, { 25, 10, 2, 0.5f } } );
	ASSERT_EQ( r.size(), 1u ) << r.dump();
	EXPECT_EQ( r[ 0 ][ "label" ], "AB7" );
	// The plate score is the geometric mean of its characters, here the cube root of 0.9 * 0.8 *
	// 0.5 = 0.36, about 0.711. The characters are given out of order; their left edges 10, 25 and
	// 40 spell A, B, 7.
	EXPECT_NEAR( r[ 0 ][ "score" ].get< double >(), std::cbrt( 0.36 ), 1e-5 );
	EXPECT_EQ( r[ 0 ].size(), 2u );   // no bbox, no category_id

	// Same left edge: label bytes decide ("1" before "Z"); a multi-character label goes in whole.
	r = plate( { { 20, 10, 3, 0.6f }, { 20, 40, 4, 0.6f }, { 5, 40, 5, 0.6f } } );
	// The "1" stands lower in the picture than the "Z" but comes first, so the top coordinate does
	// not take part in the order.
	EXPECT_EQ( r[ 0 ][ "label" ], "XY1Z" );

	// A single character scores its own score; a character left of the input is not clipped away.
	r = plate( { { -3, 10, 1, 0.7f } } );
	EXPECT_EQ( r[ 0 ][ "label" ], "A" );
	EXPECT_NEAR( r[ 0 ][ "score" ].get< double >(), 0.7, 1e-6 );

	// Nothing found: one empty plate with an integer score.
	r = plate( { { 10, 10, 1, 0.01f } } );
	// A frame without characters still gives one record, so a caller cannot tell "nothing found"
	// from the size of the array; it shows in the empty label and the score 0.
	ASSERT_EQ( r.size(), 1u );
	EXPECT_EQ( r[ 0 ][ "label" ], "" );
	EXPECT_TRUE( r[ 0 ][ "score" ].is_number_integer() ) << r.dump();
	EXPECT_EQ( r[ 0 ][ "score" ], 0 );
}

//
// Tracing
//

TEST( DetectionTrace, ScopesAtFullLevel )
{
	// A facility of the test's own, and the group at Full, for the length of the test.
	struct Substitute
	{
		std::unique_ptr< KXTrace::TracingFacility > facility = kxtest::facilityMake();
		// Saved by the member initialiser, which runs before the constructor body overwrites the
		// level.
		unsigned level = __kx_trace_DetectionPostprocess;
		Substitute()
		{
			manageTracingFacility( facility.get() );
			__kx_trace_DetectionPostprocess = KXTrace::LevelFull;
		}
		// The body runs before the members are destroyed, so the facility is withdrawn from
		// tracing before its unique_ptr deletes it. As a destructor it also restores the level
		// when a test leaves early.
		~Substitute()
		{
			__kx_trace_DetectionPostprocess = level;
			manageTracingFacility( KXTrace::facilityRemoveMarker() );
		}
	} substitute;
	KXTrace::TracingFacility *facility = substitute.facility.get();
	const auto traceAfter = [ & ]( const json &cfg ) {
		auto pp = create( cfg );
		run( *pp, YoloHead().tensors() );
		// The trace file is read right afterwards, so the facility has to write out what it has
		// collected first; otherwise scopes could be missing from the text.
		facility->flushAndWait();
		return kxtest::fileRead( facility->traceFilePathGet() );
	};

	// No candidate: no suppression scope.
	std::string text = traceAfter( yoloConfig( "DetectionYolo", { { "OutputConfThreshold", 0.95 } } ) );
	// The best objectness is 0.9, so no row can reach 0.95 and the run ends without candidates. It
	// has to come before the other run: both write through the same facility, and an earlier
	// suppression scope could still be in the text that is searched.
	for( const char *name : { "DetectionPostprocess::forward", "DetectionPostprocess::inputDataProcess",
			 "DetectionPostprocess::decode" } )
		EXPECT_NE( text.find( name ), std::string::npos ) << name << "\n" << text;
	EXPECT_EQ( text.find( "DetectionPostprocess::NonMaxSuppression" ), std::string::npos ) << text;

	text = traceAfter( yoloConfig() );
	EXPECT_NE( text.find( "DetectionPostprocess::NonMaxSuppression" ), std::string::npos ) << text;
}
