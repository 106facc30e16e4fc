// Multi-person pose decoding from keypoint heatmaps, short-range and mid-range offsets,
// and the pose detection post-processor built on it.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_base.h"
#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_tensor_structs.h"

namespace pose
{

// A position in heatmap cells (y row, x column) until acquireAllPoses scales it to pixels.
struct Point
{
	float y;
	float x;
};

struct Keypoint
{
	Point point;
	int id;       // keypoint number 0..16
	float score;  // heatmap value
};

// Keypoint a is less than keypoint b when its score is lower.
struct KeypointComparator
{
	bool operator()( const Keypoint &a, const Keypoint &b ) const { return a.score < b.score; }
};

// Binary max-heap of keypoints in a vector; element 0 is the top. The push and pop rules
// fix the order among equal scores.
class KeypointQueue
{
public:
	// Appends and sifts up past every parent of strictly lower score.
	void push( const Keypoint &keypoint );

	// Removes and returns the top; the queue must not be empty. The hole left at the top
	// descends to the greater child (the right one on equal scores), then the former last
	// element fills it and sifts up.
	Keypoint pop();

	bool empty() const { return m_heap.empty(); }
	size_t size() const { return m_heap.size(); }

	// The heap in slot order.
	const std::vector< Keypoint > &heap() const { return m_heap; }

private:
	void siftUp( size_t slot, const Keypoint &keypoint );

	std::vector< Keypoint > m_heap;
};

constexpr int s_KeypointCount = 17;
constexpr int s_EdgeCount = 16;  // forward edges; the same pairs reversed follow them

struct Pose
{
	std::array< Point, s_KeypointCount > keypoints{};
	std::array< float, s_KeypointCount > keypoint_scores{};
	float score = 0;
};

// For keypoint p: the keypoints one edge away and the numbers of those edges, in edge order.
struct AdjacencyList
{
	std::array< std::vector< int >, s_KeypointCount > child_ids;
	std::array< std::vector< int >, s_KeypointCount > edge_ids;
};

// The skeleton: 16 forward (parent, child) pairs followed by the same pairs reversed.
extern const int s_EdgeList[ 2 * s_EdgeCount ][ 2 ];

// Keypoint names by keypoint number.
extern const char *const s_KeypointNames[ s_KeypointCount ];

// The elements as floats: uint8 dequantised with its single quantisation entry and scaled by
// `factor`, float scaled by `factor`, int32 by value. Other element types raise NotSupported.
std::vector< float > tensorDequantize( const KX::BasicTensor &tensor, float factor );

// The adjacency list of the skeleton.
AdjacencyList adjacencyBuild();

// One bilinearly interpolated value per listed channel of a row-major (row, column, channel)
// map; positions outside the map take the edge rows and columns.
std::vector< float > tensorSampleAtMultipleChannels( const std::vector< float > &map, int height, int width,
	int channels, float y, float x, const std::vector< int > &channel_list );

// Candidate keypoints: heatmap values at or above the threshold that no value of the same
// keypoint within the radius exceeds, moved by their short-range offsets and clamped to the map.
KeypointQueue BuildKeypointWithScoreQueue( const std::vector< float > &heatmaps, const std::vector< float > &short_offsets,
	int height, int width, int keypoint_count, float score_threshold, int local_maximum_radius );

float ComputeSquaredDistance( const Point &a, const Point &b );

// Where keypoint target_id lies seen from source over edge edge_id (mid-range jump, then
// refinement_steps short-range pulls); always inside the map.
Point displacedPositionFind( const std::vector< float > &mid_offsets, const std::vector< float > &short_offsets,
	int height, int width, int keypoint_count, int edge_count, const Point &source, int edge_id, int target_id,
	int refinement_steps );

// Decodes one person from a root keypoint into `pose` (keypoint scores stay heatmap values).
void BacktrackDecodePose( const std::vector< float > &heatmaps, const std::vector< float > &mid_offsets,
	const std::vector< float > &short_offsets, int height, int width, int keypoint_count, int edge_count,
	const Keypoint &root, const AdjacencyList &adjacency, int refinement_steps, Pose &pose );

// Rescores each person by the mean of its keypoint scores, a keypoint within the radius of
// the same keypoint of an earlier person counting for nothing.
void PerformSoftKeypointNMS( int keypoint_count, float squared_radius, std::vector< Pose > &poses );

// The whole decoding: people in descending order of rescored score, keypoints in pixels.
// The maps must hold at least height x width x 17, 34 and 64 values; a shorter map, a
// negative size or a negative max_poses raises BadParameter.
void acquireAllPoses( const std::vector< float > &heatmaps, const std::vector< float > &mid_offsets,
	const std::vector< float > &short_offsets, int height, int width, int max_poses, float score_threshold,
	float nms_radius, int stride, int refinement_steps, float pose_threshold, std::vector< Pose > &poses );

// The result array: per person its 17 keypoint records and its score; landmarks clamped to
// [0, width] x [0, height].
KX::json resultsStringPrepare( const std::vector< Pose > &poses, int width, int height );

}  // namespace pose

namespace KX
{

// Lets a composite post-processor hand selected tensors of its frame to a member.
class PostprocessBasicSelectorIf : public PostprocessBasicVectorIf
{
public:
	// Moves every non-empty tensor of `inputs` whose name is known to the end of m_input,
	// leaving an empty tensor behind; then m_input must hold one tensor per known name.
	void inputSelect( const std::unordered_set< std::string > &known_tensors, BasicTensorVector &inputs );
};

// Decodes heatmaps, short-range and mid-range offsets ([1, H, W, 17 / 34 / 64]) into people.
class PoseDetectionPostprocess : public PostprocessBasicSelectorIf
{
public:
	void configure( const json &model_params ) override;

	// Consumes the three maps in m_input and returns the people found.
	json forward() override;

	int m_max_poses = 0;
	float m_nms_radius = 0;  // model-input pixels
	int m_stride = 0;        // model-input pixels per heatmap cell
	float m_conf_threshold = 0;
	float m_pose_threshold = 0;
};

}  // namespace KX
