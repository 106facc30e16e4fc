// Hand landmark post-processor: one hand with presence, handedness and 21 keypoints.
#pragma once

#include <utility>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_base.h"

namespace KX
{
namespace hand
{

constexpr int s_NumKeypoints = 21;

struct Hand
{
	float landmarks[ s_NumKeypoints ][ 3 ] = {};        // x, y, z in model-input pixels
	float world_landmarks[ s_NumKeypoints ][ 3 ] = {};  // x, y, z
	float score = 0;                                    // hand presence
	float handedness = 0;                               // score of a right hand
};

extern const char *const s_KeypointNames[ s_NumKeypoints ];

// Skeleton edges (from, to), each in both directions.
extern const std::pair< int, int > s_EdgeList[ 40 ];

// The elements as floats: float copied, int32 by value, uint8 dequantised with its one
// quantisation entry. Other element types are not supported.
std::vector< float > tensorDequantize( const BasicTensor &tensor );

// Fills both point arrays from 63 values (21 × x, y, z) of each list.
void acquireHandCoordinates( const std::vector< float > &landmarks, const std::vector< float > &world, Hand &hand );

// The result array, one record per hand; x and y clamped to the width and height.
json resultsStringPrepare( const std::vector< Hand > &hands, int width, int height );

}  // namespace hand

// Inputs told apart by the ids of PostProcessorInputs: landmarks, presence score,
// handedness, world landmarks.
class HandDetectionPostprocess : public PostprocessBasicVectorIf
{
public:
	// Decodes and consumes m_input: [] or one hand record.
	json forward() override;
};

}  // namespace KX
