/*
 * Decodes heatmaps and offset maps into the poses of several people and writes them as JSON. Three
 * tensors become float lists, local heatmap peaks are queued as candidate roots, and from each
 * root that is not part of an accepted pose the whole skeleton is walked along the mid-range
 * offsets. The poses are then sorted, rescored to discount overlapping keypoints, sorted again and
 * filtered. Positions are in map cells until the last step of acquireAllPoses(), which multiplies
 * them by the stride. Heat values stay logits during the walk and become probabilities once a pose
 * is complete.
 */
#include "Core/PrePostProcessors/kx_postprocess_pose_detection.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "Core/PrePostProcessors/kx_result_tags.h"
#include "Utilities/kx_assert.h"
#include "Utilities/kx_model_params_read_access.h"

namespace pose
{

// The row number is the edge id and selects the offset channels, so rows cannot be reordered
// freely. Row e + 16 is row e reversed: row 4 is { 0, 5 } and row 20 is { 5, 0 }.
const int s_EdgeList[ 2 * s_EdgeCount ][ 2 ] = {
	{ 0, 1 }, { 1, 3 }, { 0, 2 }, { 2, 4 }, { 0, 5 }, { 5, 7 }, { 7, 9 }, { 5, 11 },
	{ 11, 13 }, { 13, 15 }, { 0, 6 }, { 6, 8 }, { 8, 10 }, { 6, 12 }, { 12, 14 }, { 14, 16 },
	{ 1, 0 }, { 3, 1 }, { 2, 0 }, { 4, 2 }, { 5, 0 }, { 7, 5 }, { 9, 7 }, { 11, 5 },
	{ 13, 11 }, { 15, 13 }, { 6, 0 }, { 8, 6 }, { 10, 8 }, { 12, 6 }, { 14, 12 }, { 16, 14 },
};

const char *const s_KeypointNames[ s_KeypointCount ] = { "Nose", "LeftEye", "RightEye", "LeftEar", "RightEar",
	"LeftShoulder", "RightShoulder", "LeftElbow", "RightElbow", "LeftWrist", "RightWrist", "LeftHip", "RightHip",
	"LeftKnee", "RightKnee", "LeftAnkle", "RightAnkle" };

// Moves smaller parents down into the free slot and writes the keypoint once, where it finally
// belongs. The keypoint must not refer to an element of m_heap, since slots are overwritten on the
// way.
void KeypointQueue::siftUp( size_t slot, const Keypoint &keypoint )
{
	const KeypointComparator less;
	while( slot > 0 )
	{
		const size_t parent = ( slot - 1 ) / 2;
		if( !less( m_heap[ parent ], keypoint ) )
			break;
		m_heap[ slot ] = m_heap[ parent ];
		slot = parent;
	}
	m_heap[ slot ] = keypoint;
}

void KeypointQueue::push( const Keypoint &keypoint )
{
	// This only makes room for one more slot; siftUp() decides where the value ends up.
	m_heap.push_back( keypoint );
	siftUp( m_heap.size() - 1, keypoint );
}

// The queue must not be empty, as front() and back() need an element; both loops that pop here
// test empty() first.
Keypoint KeypointQueue::pop()
{
	const KeypointComparator less;
	const Keypoint top = m_heap.front();
	const Keypoint last = m_heap.back();
	m_heap.pop_back();
	const size_t n = m_heap.size();
	// The removed element was the top itself, so there is no slot left to refill.
	if( n == 0 )
		return top;

	size_t hole = 0;
	// The hole sinks to the bottom along the greater child without looking at `last`; siftUp()
	// afterwards lifts `last` to its place. On a tie the right child moves up.
	while( 2 * hole + 2 < n )
	{
		const size_t left = 2 * hole + 1, right = 2 * hole + 2;
		const size_t child = less( m_heap[ right ], m_heap[ left ] ) ? left : right;
		m_heap[ hole ] = m_heap[ child ];
		hole = child;
	}
	// With an even count one node has a left child only: for n = 2 the loop does not run and slot
	// 1 moves into slot 0.
	if( 2 * hole + 1 < n )
	{
		m_heap[ hole ] = m_heap[ 2 * hole + 1 ];
		hole = 2 * hole + 1;
	}
	siftUp( hole, last );
	return top;
}

std::vector< float > tensorDequantize( const KX::BasicTensor &tensor, float factor )
{
	std::vector< float > out;
	out.reserve( tensor.linear_size() );
	switch( tensor.dataTypeGet() )
	{
	case KX_UINT8:
	{
		const auto &quant_params = tensor.quant_params();
		KX_ASSERT_EQ( quant_params.quant_params().size(), 1 ) << std::string( "quantization vector size" )
															 << "Per axis quantization is not supported";
		const float zero = float( double( quant_params.quant_params()[ 0 ].zero ) );
		// The factor is folded into the scale, so offsets come out in map cells: with stride 16
		// the factor is 0.0625, and scale 0.5 with zero 128 turns the byte 160 into 32 * 0.03125 =
		// 1 cell.
		const float scale = float( double( factor ) * quant_params.quant_params()[ 0 ].scale );
		const uint8_t *data = tensor.data< uint8_t >();
		for( size_t i = 0; i < tensor.linear_size(); i++ )
			out.push_back( ( float( data[ i ] ) - zero ) * scale );
		break;
	}
	case KX_INT32:
	{
		const int32_t *data = tensor.data< int32_t >();
		for( size_t i = 0; i < tensor.linear_size(); i++ )
			out.push_back( float( data[ i ] ) );
		break;
	}
	case KX_FLT:
	{
		const float *data = tensor.data< float >();
		for( size_t i = 0; i < tensor.linear_size(); i++ )
			out.push_back( data[ i ] * factor );
		break;
	}
	default:
		KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::NotSupported,
			"Pose decoder: the input tensor #" + std::to_string( tensor.id() ) + " type " + tensor.numpyTypeGet() +
				" is not supported" );
	}
	return out;
}

// The two lists of a keypoint run in parallel: entry j of both describes the same edge. Keypoint 5
// gets the children 7, 11, 0 with the edge ids 5, 7, 20.
AdjacencyList adjacencyBuild()
{
	AdjacencyList adjacency;
	for( int e = 0; e < 2 * s_EdgeCount; e++ )
	{
		adjacency.child_ids[ s_EdgeList[ e ][ 0 ] ].push_back( s_EdgeList[ e ][ 1 ] );
		adjacency.edge_ids[ s_EdgeList[ e ][ 0 ] ].push_back( e );
	}
	return adjacency;
}

namespace
{

// 0 below 0, else the smaller of v and limit; a NaN (an infinite offset sampled with a
// zero weight) becomes 0, so positions always stay on the map.
float clampCoordinate( float v, int limit )
{
	return !( v >= 0 ) ? 0.f : std::min( v, float( limit ) );
}

// Two neighbouring indexes along one axis and the weight of the second.
void sampleAxis( float v, int size, int &i0, int &i1, float &w )
{
	if( !( v >= 0 ) )  // also a NaN position: it stays on the edge instead of indexing anywhere
	{
		// Both indexes name the same cell, so the weights 1 - w and w add up to 1 and any finite w
		// gives the plain edge value.
		i0 = i1 = 0;
		w = v;
	}
	else if( v > float( size - 1 ) )
	{
		i0 = i1 = int( size - 1 );
		w = v - float( i0 );
	}
	else
	{
		// For 2.25 this gives cells 2 and 3 with weight 0.25; for a whole 3 both indexes are 3 and
		// the weight is 0. The position is at most size - 1 here, so rounding up stays on the map.
		i0 = int( std::floor( v ) );
		i1 = int( std::ceil( v ) );
		w = v - float( i0 );
	}
}

// At least height x width x channels values, else BadParameter naming the map.
void mapSizeCheck( const std::vector< float > &map, int height, int width, int channels, const char *what )
{
	// Widened before multiplying, because a 32-bit int product already overflows at 46341 x 46341.
	const uint64_t needed = uint64_t( height ) * uint64_t( width ) * uint64_t( channels );
	if( map.size() < needed )
		KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::BadParameter,
			std::string( "Pose decoder: the " ) + what + " hold " + std::to_string( map.size() ) + " values, " +
				std::to_string( height ) + " x " + std::to_string( width ) + " x " + std::to_string( channels ) +
				" = " + std::to_string( needed ) + " expected" );
}

}  // namespace

// Bilinear sampling: blends two columns by wx in each of two rows, then the rows by wy, so values
// 2 and 4 with wx 0.25 give 2.5. The result has one value per entry of channel_list, in that
// order. The map must have at least one cell and the listed channels must be below `channels`;
// neither is checked here.
std::vector< float > tensorSampleAtMultipleChannels( const std::vector< float > &map, int height, int width,
	int channels, float y, float x, const std::vector< int > &channel_list )
{
	int r0, r1, c0, c1;
	float wy, wx;
	sampleAxis( y, height, r0, r1, wy );
	sampleAxis( x, width, c0, c1, wx );
	// Channels vary fastest: with width 10 and 17 channels, channel 5 of row 2, column 3 is value
	// 23 * 17 + 5 = 396.
	auto v = [&]( int r, int c, int ch ) { return map[ size_t( ( r * width + c ) ) * channels + ch ]; };

	std::vector< float > result;
	result.reserve( channel_list.size() );
	for( int ch : channel_list )
		result.push_back( ( v( r0, c0, ch ) * ( 1 - wx ) + v( r0, c1, ch ) * wx ) * ( 1 - wy ) +
			( v( r1, c0, ch ) * ( 1 - wx ) + v( r1, c1, ch ) * wx ) * wy );
	return result;
}

// Queues every heatmap cell that reaches the threshold and has no hotter neighbour for the same
// keypoint. The threshold is compared with raw heat, so it must be a logit like the map values.
KeypointQueue BuildKeypointWithScoreQueue( const std::vector< float > &heatmaps, const std::vector< float > &short_offsets,
	int height, int width, int keypoint_count, float score_threshold, int local_maximum_radius )
{
	const int K = keypoint_count, r = local_maximum_radius;
	auto heat = [&]( int y, int x, int k ) { return heatmaps[ size_t( y * width + x ) * K + k ]; };

	KeypointQueue queue;
	for( int y = 0; y < height; y++ )
		for( int x = 0; x < width; x++ )
			for( int k = 0; k < K; k++ )
			{
				const float s = heat( y, x, k );
				// Written as a negation so that a NaN heat is skipped as well.
				if( !( s >= score_threshold ) )
					continue;

				// Only a strictly hotter neighbour disqualifies a cell, so neighbouring cells of
				// equal heat can all be queued.
				bool maximum = true;
				const int yEnd = std::min( y + r + 1, height ), xEnd = std::min( x + r + 1, width );
				// The inner break leaves one loop only; testing `maximum` here ends the outer one
				// too.
				for( int wy = std::max( y - r, 0 ); maximum && wy < yEnd; wy++ )
					for( int wx = std::max( x - r, 0 ); wx < xEnd; wx++ )
						if( heat( wy, wx, k ) > s )
						{
							maximum = false;
							break;
						}
				if( !maximum )
					continue;

				// Each cell holds 2 * K short offsets, first K for y and then K for x. They move
				// the candidate from the whole cell to a finer position: row 4 with offset 0.3
				// becomes 4.3.
				const size_t cell = size_t( y * width + x ) * 2 * K;
				const Point point{ clampCoordinate( float( y ) + short_offsets[ cell + k ], height - 1 ),
					clampCoordinate( float( x ) + short_offsets[ cell + K + k ], width - 1 ) };
				queue.push( { point, k, s } );
			}
	return queue;
}

// Stays squared because callers compare it with a squared radius, which saves the root.
float ComputeSquaredDistance( const Point &a, const Point &b )
{
	const float dy = b.y - a.y, dx = b.x - a.x;
	return dy * dy + dx * dx;
}

// Follows one skeleton edge from `source`. The mid-range offset makes the long jump to the target
// keypoint; each refinement step then adds the target's short offset, sampled at the position
// reached so far.
Point displacedPositionFind( const std::vector< float > &mid_offsets, const std::vector< float > &short_offsets,
	int height, int width, int keypoint_count, int edge_count, const Point &source, int edge_id, int target_id,
	int refinement_steps )
{
	// The y offset is in channel edge_id and the x offset edge_count channels later, so backward
	// edges must arrive with an id already shifted to their own blocks.
	std::vector< float > offsets = tensorSampleAtMultipleChannels(
		mid_offsets, height, width, 4 * edge_count, source.y, source.x, { edge_id, edge_id + edge_count } );
	KX_ASSERT_EQ( offsets.size(), 2 );
	// Clamped after every move, so the next sample is taken on the map.
	float y = clampCoordinate( source.y + offsets[ 0 ], height - 1 );
	float x = clampCoordinate( source.x + offsets[ 1 ], width - 1 );

	for( int i = 0; i < refinement_steps; i++ )
	{
		offsets = tensorSampleAtMultipleChannels(
			short_offsets, height, width, 2 * keypoint_count, y, x, { target_id, target_id + keypoint_count } );
		KX_ASSERT_EQ( offsets.size(), 2 );
		y = clampCoordinate( y + offsets[ 0 ], height - 1 );
		x = clampCoordinate( x + offsets[ 1 ], width - 1 );
	}
	return { y, x };
}

// Fills one pose from its root by walking the edges outwards. The edge table joins all 17
// keypoints and holds both directions, so the walk reaches every keypoint from any root and
// overwrites every slot of `pose`. acquireAllPoses() depends on this when it reuses the slot of a
// rejected pose.
void BacktrackDecodePose( const std::vector< float > &heatmaps, const std::vector< float > &mid_offsets,
	const std::vector< float > &short_offsets, int height, int width, int keypoint_count, int edge_count,
	const Keypoint &root, const AdjacencyList &adjacency, int refinement_steps, Pose &pose )
{
	// Read again at the refined position, as the queued score belongs to the whole cell; children
	// are scored the same way.
	const std::vector< float > root_score = tensorSampleAtMultipleChannels(
		heatmaps, height, width, keypoint_count, root.point.y, root.point.x, { root.id } );
	KX_ASSERT_EQ( root_score.size(), 1 );

	KeypointQueue queue;
	queue.push( { root.point, root.id, root_score[ 0 ] } );
	std::vector< bool > decoded( size_t( keypoint_count ), false );

	while( !queue.empty() )
	{
		const Keypoint top = queue.pop();
		// The edge table is a tree, so a keypoint is queued once per walk; if an added edge closed
		// a loop, this test would keep the first arrival popped.
		if( decoded[ size_t( top.id ) ] )
			continue;
		pose.keypoints[ size_t( top.id ) ] = top.point;
		pose.keypoint_scores[ size_t( top.id ) ] = top.score;
		decoded[ size_t( top.id ) ] = true;

		const std::vector< int > &children = adjacency.child_ids[ size_t( top.id ) ];
		for( size_t j = 0; j < children.size(); j++ )
		{
			const int child = children[ j ];
			// Edges exist in both directions, so the keypoint the walk came from is among the
			// children and must be passed over.
			if( decoded[ size_t( child ) ] )
				continue;
			// The mid-range map has four blocks of 16 channels: forward y, forward x, backward y,
			// backward x. Forward edge 4 reads channels 4 and 20; backward edge 20 is shifted to
			// 36 and reads 36 and 52.
			int edge = adjacency.edge_ids[ size_t( top.id ) ][ j ];
			if( edge >= edge_count )
				edge += edge_count;  // backward edges read the backward blocks
			const Point p = displacedPositionFind( mid_offsets, short_offsets, height, width, keypoint_count,
				edge_count, top.point, edge, child, refinement_steps );
			const std::vector< float > child_score =
				tensorSampleAtMultipleChannels( heatmaps, height, width, keypoint_count, p.y, p.x, { child } );
			KX_ASSERT_EQ( child_score.size(), 1 );
			queue.push( { p, child, child_score[ 0 ] } );
		}
	}
}

// Recomputes each pose score without the keypoints that lie within the radius of the same keypoint
// in an earlier pose. The poses must arrive sorted best first, so that the weaker one pays for an
// overlap. Keypoint positions and their own scores are left alone.
void PerformSoftKeypointNMS( int keypoint_count, float squared_radius, std::vector< Pose > &poses )
{
	std::vector< bool > suppressed( static_cast< size_t >( keypoint_count ) );
	for( size_t i = 0; i < poses.size(); i++ )
	{
		// Cleared for each pose, or marks from the previous one would lower its score.
		std::fill( suppressed.begin(), suppressed.end(), false );
		for( size_t j = 0; j < i; j++ )
			for( int k = 0; k < keypoint_count; k++ )
				if( ComputeSquaredDistance( poses[ i ].keypoints[ size_t( k ) ], poses[ j ].keypoints[ size_t( k ) ] ) <=
					squared_radius )
					suppressed[ size_t( k ) ] = true;

		float sum = 0;
		for( int k = 0; k < keypoint_count; k++ )
			if( !suppressed[ size_t( k ) ] )
				sum += poses[ i ].keypoint_scores[ size_t( k ) ];
		// Divides by all keypoints, not by those left: 17 keypoints of 0.8 with 10 suppressed give
		// 5.6 / 17, about 0.33.
		poses[ i ].score = sum / float( keypoint_count );
	}
}

// Works in map cells throughout, so nms_radius must already be divided by the stride;
// score_threshold and pose_threshold are probabilities. `poses` is output only.
void acquireAllPoses( const std::vector< float > &heatmaps, const std::vector< float > &mid_offsets,
	const std::vector< float > &short_offsets, int height, int width, int max_poses, float score_threshold,
	float nms_radius, int stride, int refinement_steps, float pose_threshold, std::vector< Pose > &poses )
{
	const int K = s_KeypointCount, E = s_EdgeCount;
	// Negative numbers must stop here: the unsigned conversions below would turn them into huge
	// sizes.
	if( height < 0 || width < 0 )
		KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::BadParameter,
			"Pose decoder: map size " + std::to_string( height ) + " x " + std::to_string( width ) + " is negative" );
	if( max_poses < 0 )
		KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::BadParameter,
			"Pose decoder: the maximum number of people " + std::to_string( max_poses ) + " is negative" );
	// The samplers index the maps without bounds checks, so the sizes are verified once up front.
	mapSizeCheck( heatmaps, height, width, K, "heatmaps" );
	mapSizeCheck( short_offsets, height, width, 2 * K, "short-range offsets" );
	mapSizeCheck( mid_offsets, height, width, 4 * E, "mid-range offsets" );

	const float squared_radius = nms_radius * nms_radius;
	const AdjacencyList adjacency = adjacencyBuild();

	// The inverse of the sigmoid, so that map cells can be compared without converting each one:
	// 0.5 becomes about 0. The small constant keeps a threshold of 0 from dividing by zero and
	// gives about -13.8.
	const float logit_threshold = -float( std::log( 1 / ( double( score_threshold ) + 0.000001 ) - 1 ) );
	KeypointQueue candidates =
		BuildKeypointWithScoreQueue( heatmaps, short_offsets, height, width, K, logit_threshold, 1 );
	// No more people than candidates can be accepted: a huge max_poses sizes nothing.
	poses.resize( std::min( size_t( max_poses ), candidates.size() ) );

	int count = 0;
	while( count < max_poses && !candidates.empty() )
	{
		const Keypoint root = candidates.pop();
		// A root close to the same keypoint of an accepted pose is taken as that person again. A
		// radius of 20 pixels at stride 16 is 1.25 cells, so the squared limit is 1.5625.
		bool near = false;
		for( int i = 0; i < count && !near; i++ )
			near = ComputeSquaredDistance( root.point, poses[ size_t( i ) ].keypoints[ size_t( root.id ) ] ) <=
				squared_radius;
		if( near )
			continue;

		// `count` advances only when a pose is accepted, so a rejected one is overwritten by the
		// next candidate.
		Pose &pose = poses[ size_t( count ) ];
		BacktrackDecodePose( heatmaps, mid_offsets, short_offsets, height, width, K, E, root, adjacency,
			refinement_steps, pose );
		double sum = 0;
		for( float &s : pose.keypoint_scores )
		{
			// The sigmoid turns logits into probabilities, 0 into 0.5. It must wait until the walk
			// is finished, because the queue in there compares logits.
			s = float( 1 / ( 1 + double( std::exp( -s ) ) ) );
			sum += s;
		}
		pose.score = float( sum / K );
		if( pose.score >= pose_threshold )
			count++;
	}
	// Cuts off slots never used and one that may hold a rejected pose.
	poses.resize( size_t( count ) );

	auto byScoreDescending = []( const Pose &a, const Pose &b ) { return a.score > b.score; };
	// The rescoring favours earlier poses, so the best must come first; the stable sort keeps
	// poses of equal score in the order they were found.
	std::stable_sort( poses.begin(), poses.end(), byScoreDescending );
	PerformSoftKeypointNMS( K, squared_radius, poses );
	// Rescoring can change the order, and the binary search of partition_point needs all passing
	// poses ahead of the failing ones.
	std::stable_sort( poses.begin(), poses.end(), byScoreDescending );
	poses.erase( std::partition_point( poses.begin(), poses.end(),
					 [score_threshold]( const Pose &p ) { return p.score > score_threshold; } ),
		poses.end() );

	// Cells become input pixels only now, as the offsets and the radius above are in cells: 4.5 at
	// stride 16 becomes 72.
	for( Pose &pose : poses )
		for( Point &p : pose.keypoints )
		{
			p.y *= float( stride );
			p.x *= float( stride );
		}
}

KX::json resultsStringPrepare( const std::vector< Pose > &poses, int width, int height )
{
	// The skeleton's links without the face, plus shoulder to shoulder and hip to hip.
	std::array< std::vector< int >, s_KeypointCount > links = adjacencyBuild().child_ids;
	// These pairs are removed in both directions, which leaves keypoints 0 to 4 without links.
	const int face[][ 2 ] = { { 0, 1 }, { 1, 3 }, { 0, 2 }, { 2, 4 }, { 0, 5 }, { 0, 6 } };
	for( const auto &pair : face )
		for( int side = 0; side < 2; side++ )
		{
			std::vector< int > &list = links[ size_t( pair[ side ] ) ];
			list.erase( std::remove( list.begin(), list.end(), pair[ 1 - side ] ), list.end() );
		}
	// Added by hand because the edge table has no such pairs; the left shoulder ends up with 7,
	// 11, 6.
	links[ 5 ].push_back( 6 );
	links[ 6 ].push_back( 5 );
	links[ 11 ].push_back( 12 );
	links[ 12 ].push_back( 11 );

	// Bounds the drawn position to the input size; the record lists x before y, the reverse of
	// Point.
	auto clamp = []( double v, double limit ) { return v < 0 ? 0. : ( limit < v ? limit : v ); };
	KX::json result = KX::json::array();
	for( const Pose &pose : poses )
	{
		KX::json landmarks = KX::json::array();
		for( int k = 0; k < s_KeypointCount; k++ )
		{
			const Point &p = pose.keypoints[ size_t( k ) ];
			landmarks.push_back( { { KX::ResultTags::tag_category_id, k },
				{ KX::ResultTags::tag_connect, links[ size_t( k ) ] },
				{ KX::ResultTags::tag_label, s_KeypointNames[ k ] },
				{ KX::ResultTags::tag_landmark, { clamp( p.x, width ), clamp( p.y, height ) } },
				{ KX::ResultTags::tag_score, double( pose.keypoint_scores[ size_t( k ) ] ) } } );
		}
		result.push_back( { { KX::ResultTags::tag_landmarks, landmarks }, { KX::ResultTags::tag_score, double( pose.score ) } } );
	}
	return result;
}

}  // namespace pose

namespace KX
{

// Moves the named, non-empty tensors out of `inputs`, keeping their order there. They are
// appended, so m_input must be empty beforehand for the count to agree.
void PostprocessBasicSelectorIf::inputSelect( const std::unordered_set< std::string > &known_tensors,
	BasicTensorVector &inputs )
{
	for( BasicTensor &tensor : inputs )
		if( !tensor.isEmpty() && known_tensors.count( tensor.name() ) != 0 )
			m_input.push_back( std::move( tensor ) );
	KX_ASSERT_EQ( m_input.size(), known_tensors.size() ) << std::string( "number of input tensors" )
														 << std::string( "number of expected tensors" );
}

// Runs the base configuration first, then reads entry 0 of each pose setting. The radius is kept
// in input pixels and divided by the stride in forward().
void PoseDetectionPostprocess::configure( const json &model_params )
{
	Postprocess::configure( model_params );
	const ModelParamsReadAccess mp( model_params );
	m_max_poses = mp.MaxDetections_get( 0 );
	m_nms_radius = float( mp.NMSRadius_get( 0 ) );
	m_stride = mp.Stride_get( 0 );
	m_conf_threshold = float( mp.OutputConfThreshold_get( 0 ) );
	m_pose_threshold = float( mp.PoseThreshold_get( 0 ) );
}

json PoseDetectionPostprocess::forward()
{
	KX_ASSERT_EQ( m_input.size(), 3 ) << std::string( "number of input tensors" );

	// Height and width come from the first tensor alone and are used for all three maps; they are
	// copied out before the tensors are released. The INT_MAX tests protect the conversion to int.
	const std::vector< size_t > &shape = m_input[ 0 ].shape();
	if( shape.size() < 3 || shape[ 1 ] > size_t( INT_MAX ) || shape[ 2 ] > size_t( INT_MAX ) )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Pose detection post processor: the first input tensor needs a shape [N, H, W, C], it has " +
				std::to_string( shape.size() ) + " dimensions" );
	const int height = int( shape[ 1 ] ), width = int( shape[ 2 ] );

	// Must precede the divisions by the stride below.
	KX_ASSERT_GT( m_stride, 0 ) << std::string( "stride number" );

	// With PostProcessorInputs set, ids decide: heatmaps, short offsets, mid offsets. Otherwise
	// the last dimension does, with 17, 34 or 64 channels.
	const bool byId = !m_PostProcessorInputs.empty();
	if( byId && m_PostProcessorInputs.size() < 3 )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Pose detection post processor: 'PostProcessorInputs' must name three tensors, it names " +
				std::to_string( m_PostProcessorInputs.size() ) );

	const float offsetFactor = float( 1.0 / m_stride );
	std::vector< float > input_heatmaps, input_shorts, input_mids;
	for( BasicTensor &tensor : m_input )
	{
		if( !byId )
		{
			const size_t channels = tensor.shape().empty() ? 0 : tensor.shape().back();
			if( channels == size_t( pose::s_KeypointCount ) )
				input_heatmaps = pose::tensorDequantize( tensor, 1 );
			else if( channels == size_t( 2 * pose::s_KeypointCount ) )
				input_shorts = pose::tensorDequantize( tensor, offsetFactor );
			else if( channels == size_t( 4 * pose::s_EdgeCount ) )
				input_mids = pose::tensorDequantize( tensor, offsetFactor );
			else
				ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotSupported,
					"DetectionPostprocess: input tensor is unknown" );
		}
		else if( tensor.id() == m_PostProcessorInputs[ 0 ] )
			input_heatmaps = pose::tensorDequantize( tensor, 1 );
		else if( tensor.id() == m_PostProcessorInputs[ 1 ] )
			input_shorts = pose::tensorDequantize( tensor, offsetFactor );
		else if( tensor.id() == m_PostProcessorInputs[ 2 ] )
			input_mids = pose::tensorDequantize( tensor, offsetFactor );
		// The lists hold copies by now, so the tensor memory can go before the decoding starts.
		tensor.dealloc();
	}
	m_input.clear();

	// Catches a role left empty, for instance when no tensor carries a configured id.
	KX_ASSERT_FALSE( input_heatmaps.empty() );
	KX_ASSERT_FALSE( input_mids.empty() );
	KX_ASSERT_FALSE( input_shorts.empty() );

	std::vector< pose::Pose > people;
	// The offsets and the radius both go in as cells, and each edge gets five refinement steps.
	pose::acquireAllPoses( input_heatmaps, input_mids, input_shorts, height, width, m_max_poses, m_conf_threshold,
		m_nms_radius / float( m_stride ), m_stride, 5, m_pose_threshold, people );
	return pose::resultsStringPrepare( people, m_InputW, m_InputH );
}

}  // namespace KX
