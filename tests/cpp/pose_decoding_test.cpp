/*
 * Checks the pose decoder on small hand-built maps against numbers that can be worked out on
 * paper. The early tests call single stages directly: the candidate queue, bilinear sampling, the
 * local maximum search, the displacement along an edge and the soft suppression. The later ones
 * mostly run the whole decoder through decode() on a PoseScene, which holds the three input maps,
 * and check the poses and the JSON built from them. Points are written as (row, column), while
 * JSON landmarks are [x, y]. The tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_pose_detection.h"
#include "support/kx_pose_scene.h"
#include "support/kx_test_support.h"

namespace
{

using kxtest::PoseScene;

// The exponential is taken in float and the division in double, then narrowed. A logit of 0 gives
// exactly 0.5, which the threshold tests rely on; 4 gives about 0.982.
float sigmoid( float logit )
{
	return float( 1 / ( 1 + double( std::exp( -logit ) ) ) );
}

// The map size comes from the scene itself, so sizes and buffers agree. nmsRadius is in map cells,
// not input pixels: 10 pixels at stride 16 are 10 / 16 = 0.625.
std::vector< pose::Pose > decode( const PoseScene &scene, int maxPoses, float scoreThreshold, float nmsRadius,
	int stride, float poseThreshold )
{
	std::vector< pose::Pose > poses;
	pose::acquireAllPoses( scene.heatmaps, scene.midOffsets, scene.shortOffsets, scene.height(), scene.width(),
		maxPoses, scoreThreshold, nmsRadius, stride, 5, poseThreshold, poses );
	return poses;
}

// Reading the order means popping, so the queue is taken by value and the caller's queue keeps its
// entries.
std::vector< int > popIds( pose::KeypointQueue queue )
{
	std::vector< int > ids;
	while( !queue.empty() )
		ids.push_back( queue.pop().id );
	return ids;
}

}  // namespace

TEST( PoseDecoding, QueuePopsHighestFirstWithFixedTieOrder )
{
	struct Case
	{
		std::vector< float > scores;  // pushed with ids 0, 1, ...
		std::vector< int > popped;
	};
	// For { 2, 1, 2, 1, 2 }, pushing id 4 lifts it above its weaker parent, id 1, which drops to
	// the last slot. Ids 0, 2 and 4 leave first, and 3 now stands ahead of 1. The order of equal
	// scores decides which candidate is tried first as a root, so these lists pin it down.
	const Case cases[] = {
		{ { 0.1f, 0.9f, 0.5f, 0.7f }, { 1, 3, 2, 0 } },
		{ { 1, 1, 1 }, { 0, 1, 2 } },
		// Equal scores: the hole descends to the right child, so the third comes before the second.
		{ { 1, 1, 1, 1 }, { 0, 2, 1, 3 } },
		{ { 1, 1, 1, 1, 1 }, { 0, 2, 4, 1, 3 } },
		{ { 2, 1, 2, 1, 2 }, { 0, 2, 4, 3, 1 } },
		{ {}, {} },
	};
	for( const auto &c : cases )
	{
		pose::KeypointQueue queue;
		for( size_t i = 0; i < c.scores.size(); i++ )
			queue.push( { { 0, 0 }, int( i ), c.scores[ i ] } );
		EXPECT_EQ( popIds( queue ), c.popped ) << ::testing::PrintToString( c.scores );
	}
}

TEST( PoseDecoding, BilinearSamplingTakesEdgeValuesOutsideTheMap )
{
	// 2 x 4 map with one channel.
	const std::vector< float > map{ 1, 2, 3, 5, 10, 20, 30, 50 };
	struct Case
	{
		float y, x;
		float expected;
	};
	// Row -0.5 counts as row 0, and column 2.25 mixes columns 2 and 3: 0.75 * 3 + 0.25 * 5 = 3.5.
	// Position (9, -3) lands on the last row and first column, which holds 10.
	const Case cases[] = {
		{ 0, 0, 1 },
		{ 1, 3, 50 },
		{ -0.5f, 2.25f, 0.75f * 3 + 0.25f * 5 },
		{ 0, 7, 5 },
		{ 0.5f, 1.5f, ( ( 2 + 3 ) / 2.f + ( 20 + 30 ) / 2.f ) / 2 },
		{ 9, -3, 10 },
		{ 0.25f, 0, 1 * 0.75f + 10 * 0.25f },
	};
	for( const auto &c : cases )
	{
		const auto v = pose::tensorSampleAtMultipleChannels( map, 2, 4, 1, c.y, c.x, { 0 } );
		ASSERT_EQ( v.size(), 1u );
		EXPECT_NEAR( v[ 0 ], c.expected, 1e-5 ) << c.y << ", " << c.x;
	}

	// Channels come back in list order.
	const std::vector< float > twoChannels{ 1, -1, 2, -2 };  // 1 x 2 map, two channels
	// Column 1 holds 2 in channel 0 and -2 in channel 1. A channel listed twice is returned twice.
	EXPECT_EQ( pose::tensorSampleAtMultipleChannels( twoChannels, 1, 2, 2, 0, 1, { 1, 0, 1 } ),
		( std::vector< float >{ -2, 2, -2 } ) );

	// A position that is not a number stays on the map instead of indexing anywhere.
	const float nan = std::numeric_limits< float >::quiet_NaN();
	EXPECT_TRUE( std::isnan( pose::tensorSampleAtMultipleChannels( map, 2, 4, 1, nan, nan, { 0 } )[ 0 ] ) );
}

TEST( PoseDecoding, CandidatesAreLocalMaximaMovedByShortOffsets )
{
	PoseScene scene( 4, 4, -5 );
	scene.heat( 0, 0, 3 ) = 1;  // two equal neighbours: both candidates
	scene.heat( 0, 1, 3 ) = 1;
	scene.heat( 3, 3, 3 ) = 2;  // beaten by a neighbour
	scene.heat( 2, 3, 3 ) = 2.5f;
	scene.heat( 2, 0, 7 ) = 0.5f;                                       // exactly the threshold
	scene.heat( 3, 0, 8 ) = std::numeric_limits< float >::quiet_NaN();  // never passes
	scene.heat( 0, 3, 9 ) = 0.4f;                                       // below the threshold
	// Row offsets sit in channel k and column offsets in channel 17 + k. Cell (2, 3) moves to row
	// 2.25 and column 3 + 7 = 10, cut to 3. Cell (2, 0) moves to row -2, cut to 0, and to column
	// 1.5.
	scene.shortOffset( 2, 3, 3 ) = 0.25f;
	scene.shortOffset( 2, 3, 17 + 3 ) = 7;  // clamped to the last column
	scene.shortOffset( 2, 0, 7 ) = -4;      // clamped to row 0
	scene.shortOffset( 2, 0, 17 + 7 ) = 1.5f;

	pose::KeypointQueue queue =
		pose::BuildKeypointWithScoreQueue( scene.heatmaps, scene.shortOffsets, 4, 4, 17, 0.5f, 1 );
	struct Expected
	{
		int id;
		float score, y, x;
	};
	// The two candidates of score 1 come out in scan order, column 0 before column 1. The values
	// are binary fractions, so exact comparison works.
	const Expected expected[] = { { 3, 2.5f, 2.25f, 3 }, { 3, 1, 0, 0 }, { 3, 1, 0, 1 }, { 7, 0.5f, 0, 1.5f } };
	ASSERT_EQ( queue.size(), std::size( expected ) );
	for( const auto &e : expected )
	{
		const pose::Keypoint k = queue.pop();
		EXPECT_EQ( k.id, e.id );
		EXPECT_EQ( k.score, e.score );
		EXPECT_EQ( k.point.y, e.y );
		EXPECT_EQ( k.point.x, e.x );
	}
}

TEST( PoseDecoding, DisplacedPositionStaysOnTheMap )
{
	struct Case
	{
		float midRow, midColumn, shortRow, shortColumn;
		float y, x;
	};
	// From (2, 2) the offset (100, -100) gives 102 and -98, cut to row 4 and column 0. An infinite
	// or undefined coordinate ends at 0 whatever its sign, and leaves the other one alone: with an
	// undefined row the column is still 2 + 1 = 3.
	const Case cases[] = {
		{ 1, 2, 0, 0, 3, 4 },
		{ 100, -100, 0, 0, 4, 0 },
		{ -1, 0, -50, 50, 0, 5 },
		{ 0.5f, 0.5f, 0.1f, 0.1f, 3, 3 },  // five pulls of 0.1
		{ std::numeric_limits< float >::infinity(), -std::numeric_limits< float >::infinity(), 0, 0, 0, 0 },
		{ std::numeric_limits< float >::quiet_NaN(), 1, 0, 0, 0, 3 },
	};
	for( const auto &c : cases )
	{
		PoseScene scene( 5, 6, 0 );
		const int edge = 5;
		scene.midOffset( 2, 2, edge ) = c.midRow;
		scene.midOffset( 2, 2, edge + 16 ) = c.midColumn;
		// The short offsets fill the whole map so that repeated pulls read the same value wherever
		// the position has moved to.
		for( int y = 0; y < 5; y++ )
			for( int x = 0; x < 6; x++ )
			{
				scene.shortOffset( y, x, 7 ) = c.shortRow;
				scene.shortOffset( y, x, 17 + 7 ) = c.shortColumn;
			}
		const pose::Point p = pose::displacedPositionFind(
			scene.midOffsets, scene.shortOffsets, 5, 6, 17, 16, { 2, 2 }, edge, 7, 5 );
		EXPECT_NEAR( p.y, c.y, 1e-5 ) << c.midRow << ", " << c.midColumn;
		EXPECT_NEAR( p.x, c.x, 1e-5 ) << c.midRow << ", " << c.midColumn;
	}
}

TEST( PoseDecoding, SoftNmsIgnoresKeypointsOfStrongerPeople )
{
	pose::Pose first, second, third;
	for( int k = 0; k < 17; k++ )
	{
		first.keypoints[ k ] = { float( k ), 0 };
		first.keypoint_scores[ k ] = 0.5f;
		second.keypoints[ k ] = first.keypoints[ k ];
		second.keypoint_scores[ k ] = 0.9f;
		// Keypoint 0 within the radius of the first person's, the rest far away.
		third.keypoints[ k ] = { float( k ), k == 0 ? 1.f : 10.f };
		third.keypoint_scores[ k ] = 1;
	}
	std::vector< pose::Pose > poses{ first, second, third };
	// Priority follows the list order, not the scores: the second person has higher keypoint
	// scores than the first but lies on top of it, so its score becomes 0. The third loses
	// keypoint 0, at distance exactly 1, and the sum of 16 is still divided by 17. Nothing is
	// removed or reordered here.
	pose::PerformSoftKeypointNMS( 17, 1, poses );
	EXPECT_FLOAT_EQ( poses[ 0 ].score, 0.5f );
	EXPECT_EQ( poses[ 1 ].score, 0 );
	EXPECT_FLOAT_EQ( poses[ 2 ].score, 16.f / 17 );
}

TEST( PoseDecoding, OneSyntheticPersonDecodesAtCellTimesStride )
{
	PoseScene scene( 9, 9, -10 );
	scene.personAdd( 0, 0, 6, 4 );
	// Each of the 17 keypoints is strong enough to be a candidate. The nose, at about 0.998, is
	// taken first, and the others then lie on the accepted person, so one pose remains.
	const auto poses = decode( scene, 20, 0.1f, 10.f / 16, 16, 0.8f );
	ASSERT_EQ( poses.size(), 1u );

	double sum = 0;
	for( int k = 0; k < 17; k++ )
	{
		EXPECT_EQ( poses[ 0 ].keypoints[ k ].y, PoseScene::cells[ k ][ 0 ] * 16.f ) << k;
		EXPECT_EQ( poses[ 0 ].keypoints[ k ].x, PoseScene::cells[ k ][ 1 ] * 16.f ) << k;
		EXPECT_FLOAT_EQ( poses[ 0 ].keypoint_scores[ k ], sigmoid( k == 0 ? 6 : 4 ) ) << k;
		sum += poses[ 0 ].keypoint_scores[ k ];
	}
	EXPECT_FLOAT_EQ( poses[ 0 ].score, float( sum / 17 ) );

	const KX::json result = pose::resultsStringPrepare( poses, 144, 144 );
	ASSERT_EQ( result.size(), 1u );
	const KX::json &landmarks = result[ 0 ][ "landmarks" ];
	ASSERT_EQ( landmarks.size(), 17u );
	// Links are listed from both ends: 5 names 7 and 7 names 5. Ids 0 to 4 have none. The order
	// inside a list is compared too.
	const std::vector< std::vector< int > > connect{ {}, {}, {}, {}, {}, { 7, 11, 6 }, { 8, 12, 5 }, { 9, 5 },
		{ 10, 6 }, { 7 }, { 8 }, { 13, 5, 12 }, { 14, 6, 11 }, { 15, 11 }, { 16, 12 }, { 13 }, { 14 } };
	for( int k = 0; k < 17; k++ )
	{
		const KX::json &l = landmarks[ k ];
		EXPECT_EQ( l[ "category_id" ], k );
		EXPECT_EQ( l[ "label" ], pose::s_KeypointNames[ k ] );
		EXPECT_EQ( l[ "connect" ].get< std::vector< int > >(), connect[ k ] ) << k;
		EXPECT_EQ( l[ "landmark" ], KX::json( { PoseScene::cells[ k ][ 1 ] * 16.0, PoseScene::cells[ k ][ 0 ] * 16.0 } ) );
		EXPECT_EQ( l[ "score" ].get< double >(), double( poses[ 0 ].keypoint_scores[ k ] ) );
	}
	EXPECT_EQ( landmarks[ 0 ][ "label" ], "Nose" );
	EXPECT_EQ( landmarks[ 16 ][ "label" ], "RightAnkle" );
	EXPECT_EQ( result[ 0 ][ "score" ].get< double >(), double( poses[ 0 ].score ) );
	// Compares the serialised text, where key order and number format matter: keys are
	// alphabetical and whole coordinates keep their decimal part.
	EXPECT_EQ( result[ 0 ].dump().rfind( R"({"landmarks":[{"category_id":0,"connect":[],"label":"Nose","landmark":[64.0,16.0],"score":)", 0 ), 0u );
}

TEST( PoseDecoding, FractionalCellsScaleByStride )
{
	// The strongest candidate, a nose moved by its short offset to cell (2.5, 3.25), is the
	// root and stays where it is.
	PoseScene scene( 9, 9, 0 );
	scene.heat( 1, 4, 0 ) = 6;
	scene.shortOffset( 1, 4, 0 ) = 1.5f;
	scene.shortOffset( 1, 4, 17 ) = -0.75f;
	// A background logit of 0 scores 0.5 and passes the threshold of 0.1, so the limit of one
	// person is what leaves just the strongest root. Its position is (1 + 1.5) * 16 = 40 and (4 -
	// 0.75) * 16 = 52.
	const auto poses = decode( scene, 1, 0.1f, 0.625f, 16, 0 );
	ASSERT_EQ( poses.size(), 1u );
	EXPECT_EQ( poses[ 0 ].keypoints[ 0 ].y, 40 );
	EXPECT_EQ( poses[ 0 ].keypoints[ 0 ].x, 52 );
}

TEST( PoseDecoding, PeopleAreSortedLimitedAndThresholded )
{
	// Two separate people in a 9 x 18 map; the right one is weaker.
	PoseScene two( 9, 18, -10 );
	two.personAdd( 0, 0, 6, 4 );
	two.personAdd( 0, 9, 5, 2 );
	auto poses = decode( two, 20, 0.1f, 0.625f, 16, 0.5f );
	ASSERT_EQ( poses.size(), 2u );
	EXPECT_GT( poses[ 0 ].score, poses[ 1 ].score );
	EXPECT_EQ( poses[ 0 ].keypoints[ 0 ].x, 4 * 16.f );
	EXPECT_EQ( poses[ 1 ].keypoints[ 0 ].x, 13 * 16.f );

	EXPECT_EQ( decode( two, 1, 0.1f, 0.625f, 16, 0.5f ).size(), 1u );
	EXPECT_EQ( decode( two, 0, 0.1f, 0.625f, 16, 0.5f ).size(), 0u );
	EXPECT_EQ( decode( PoseScene( 9, 9, -10 ), 20, 0.1f, 0.625f, 16, 0.5f ).size(), 0u );

	// All keypoints at logit 0: every score is exactly 0.5, before and after rescoring.
	PoseScene half( 9, 9, -10 );
	half.personAdd( 0, 0, 0, 0 );
	// The pose threshold is inclusive: a score equal to it stays, and the next float above it
	// drops the person.
	EXPECT_EQ( decode( half, 20, 0.1f, 0.625f, 16, 0.5f ).size(), 1u );
	EXPECT_EQ( decode( half, 20, 0.1f, 0.625f, 16, std::nextafter( 0.5f, 1.f ) ).size(), 0u );

	// A rescored score equal to the score threshold is removed. The nose alone is a candidate.
	PoseScene one( 9, 9, -10 );
	one.personAdd( 0, 0, 6, 2 );
	poses = decode( one, 20, 0.5f, 0.625f, 16, 0 );
	ASSERT_EQ( poses.size(), 1u );
	const float score = poses[ 0 ].score;
	// The score is about 0.888, above the 0.881 of the keypoints at logit 2, so with this
	// threshold they no longer start a pose. Unlike the pose threshold, this one rejects equality
	// after rescoring.
	EXPECT_EQ( decode( one, 20, score, 0.625f, 16, 0 ).size(), 0u );
	EXPECT_EQ( decode( one, 20, std::nextafter( score, 0.f ), 0.625f, 16, 0 ).size(), 1u );
}

TEST( PoseDecoding, RootWithinRadiusOfAnAcceptedPersonIsDropped )
{
	// Only the two noses are candidates; the second is moved next to the first by its short
	// offset. Decoded, it would be a second person whose nose is not suppressed.
	for( const float shift : { -1.f, -0.99f } )
	{
		// Logit -5 gives about 0.0067, below the score threshold of 0.01, which keeps the other 16
		// keypoints from becoming roots.
		PoseScene scene( 9, 9, -6 );
		scene.personAdd( 0, 0, 6, -5 );
		scene.heat( 1, 6, 0 ) = 5;
		scene.heat( 1, 5, 0 ) = 5;  // not a maximum beside the first nose, but its value is sampled
		scene.shortOffset( 1, 6, 17 ) = shift;  // candidate at (1, 6 + shift); the first nose is at (1, 4)
		const auto poses = decode( scene, 20, 0.01f, 1, 16, 0 );
		// Shift -1 leaves a distance of exactly 1, which the radius still covers. At -0.99 the
		// distance is 1.01 and the second person stays: its nose alone contributes about 0.993 /
		// 17 = 0.058, above the threshold of 0.01.
		EXPECT_EQ( poses.size(), shift == -1.f ? 1u : 2u ) << shift;
	}
}

TEST( PoseDecoding, PersonOnTopOfAStrongerOneIsRescoredByItsOwnKeypoints )
{
	// A second nose, far from the first, whose mid-range offsets lead onto the first
	// person's keypoints: decoded and accepted, it keeps only its nose after rescoring.
	PoseScene scene( 9, 9, -10 );
	scene.personAdd( 0, 0, 6, 4 );
	scene.heat( 7, 0, 0 ) = 5;
	// Offsets are needed just for the edges that leave the nose. Once a child lands on the first
	// person's cell, that person's own offsets lead on to the rest.
	for( const int e : { 0, 2, 4, 10 } )
	{
		const int child = PoseScene::edges[ e ][ 1 ];
		scene.midOffset( 7, 0, e ) = float( PoseScene::cells[ child ][ 0 ] - 7 );
		scene.midOffset( 7, 0, e + 16 ) = float( PoseScene::cells[ child ][ 1 ] );
	}
	// The pose threshold of 0.5 is met before rescoring, when the borrowed keypoints still count.
	// Afterwards the score is about 0.058, which has to beat only the score threshold of 0.01; the
	// second decode below raises that to 0.1.
	auto poses = decode( scene, 20, 0.01f, 0.625f, 16, 0.5f );
	ASSERT_EQ( poses.size(), 2u );
	EXPECT_FLOAT_EQ( poses[ 1 ].score, sigmoid( 5 ) / 17 );
	for( int k = 1; k < 17; k++ )
		EXPECT_EQ( poses[ 1 ].keypoints[ k ].x, poses[ 0 ].keypoints[ k ].x );
	EXPECT_EQ( poses[ 1 ].keypoints[ 0 ].y, 7 * 16.f );

	// Above its rescored score, the threshold leaves the first person alone.
	poses = decode( scene, 20, 0.1f, 0.625f, 16, 0.5f );
	ASSERT_EQ( poses.size(), 1u );
	EXPECT_EQ( poses[ 0 ].keypoints[ 0 ].y, 16 );
}

TEST( PoseDecoding, ResultClampsLandmarksToTheInput )
{
	pose::Pose p;
	p.keypoints[ 0 ] = { -5, -2 };
	p.keypoints[ 1 ] = { 400, 300 };
	p.keypoints[ 2 ] = { 10, 257 };
	// The arguments are width 257 and height 200. Keypoint (400, 300) becomes x = 257 and y = 200:
	// the upper limit is the size itself, not the size minus one.
	const KX::json result = pose::resultsStringPrepare( { p }, 257, 200 );
	const KX::json &l = result[ 0 ][ "landmarks" ];
	EXPECT_EQ( l[ 0 ][ "landmark" ], KX::json( { 0.0, 0.0 } ) );
	EXPECT_EQ( l[ 1 ][ "landmark" ], KX::json( { 257.0, 200.0 } ) );
	EXPECT_EQ( l[ 2 ][ "landmark" ], KX::json( { 257.0, 10.0 } ) );
	EXPECT_EQ( pose::resultsStringPrepare( {}, 257, 200 ), KX::json::array() );
}

TEST( PoseDecoding, ShortMapsAndNegativeCountsAreRejected )
{
	PoseScene scene( 9, 9, -10 );
	std::vector< float > shortHeat( scene.heatmaps.begin(), scene.heatmaps.end() - 1 );
	std::vector< float > shortMid( scene.midOffsets.begin(), scene.midOffsets.end() - 1 );
	std::vector< float > shortShort( scene.shortOffsets.begin(), scene.shortOffsets.end() - 1 );
	std::vector< pose::Pose > poses;
	struct Case
	{
		// The maps are held by reference, so the shortened vectors above must outlive the case
		// table.
		const std::vector< float > &heat, &mid, &shorts;
		int height, maxPoses;
		std::string message;
	};
	const Case cases[] = {
		{ shortHeat, scene.midOffsets, scene.shortOffsets, 9, 20,
			"Pose decoder: the heatmaps hold 1376 values, 9 x 9 x 17 = 1377 expected" },
		{ scene.heatmaps, shortMid, scene.shortOffsets, 9, 20,
			"Pose decoder: the mid-range offsets hold 5183 values, 9 x 9 x 64 = 5184 expected" },
		{ scene.heatmaps, scene.midOffsets, shortShort, 9, 20,
			"Pose decoder: the short-range offsets hold 2753 values, 9 x 9 x 34 = 2754 expected" },
		{ scene.heatmaps, scene.midOffsets, scene.shortOffsets, 10, 20,
			"Pose decoder: the heatmaps hold 1377 values, 10 x 9 x 17 = 1530 expected" },
		{ scene.heatmaps, scene.midOffsets, scene.shortOffsets, 9, -1,
			"Pose decoder: the maximum number of people -1 is negative" },
		{ scene.heatmaps, scene.midOffsets, scene.shortOffsets, -9, 20, "Pose decoder: map size -9 x 9 is negative" },
	};
	for( const auto &c : cases )
	{
		const std::string what = kxtest::whatOf< KXException >( [&] {
			pose::acquireAllPoses( c.heat, c.mid, c.shorts, c.height, 9, c.maxPoses, 0.1f, 1, 16, 5, 0.5f, poses );
		} );
		// A prefix match, because the exception text goes on after the message.
		EXPECT_EQ( what.rfind( "[ERROR]Incorrect value of parameter\n" + c.message + "\n", 0 ), 0u ) << what;
	}
}
