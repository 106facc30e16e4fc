// Anchor-based face detection: per-anchor box regressions with six landmarks and per-anchor
// face scores become faces after a greedy suppression of overlapping ones.
#pragma once

#include <cstddef>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_base.h"

namespace KX
{

class FacePostprocess : public PostprocessBasicVectorIf
{
public:
	template< typename T >
	struct image_point
	{
		T x;
		T y;
	};

	// Centre and size in model-input pixels.
	struct BoundingBox
	{
		float x;
		float y;
		float width;
		float height;
	};

	struct NMS_Object
	{
		BoundingBox box;
		double score;
		std::vector< image_point< float > > landmarks;  // six
	};

	// The base parameters, then the anchors of the model input size. A negative input size
	// raises BadParameter.
	void configure( const json &model_params ) override;

	// The faces of the box and score tensors held in m_input.
	json forward() override;

	// Appends the anchor centres: 2 per cell of an 8-pixel grid, then 6 per cell of a 16-pixel
	// grid, row by row, column by column.
	void calculate_anchors( size_t width, size_t height );

	// Overlap of two intervals given by centre and length.
	static float Intersection_1D( float centre1, float size1, float centre2, float size2 );

	static double IOU( const BoundingBox &a, const BoundingBox &b );

	// Merges `candidate` into `kept`: the first kept face overlapping it by more than
	// `threshold` takes its place when it scores higher, else it is dropped; with no such face
	// it is appended.
	static void NonMaxSuppression( std::vector< NMS_Object > &kept, NMS_Object &candidate, double threshold );

	std::vector< image_point< float > > m_anchors;
};

}  // namespace KX
