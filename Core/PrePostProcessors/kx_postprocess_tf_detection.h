// Detection post-processor for models whose graph ends in the TensorFlow Lite detection
// operation: boxes, classes, scores and count in; per-class greedy suppression; detections out.
#pragma once

#include <limits>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_base.h"

namespace KX
{

class TFLiteDetectionPostprocess : public Postprocess
{
public:
	// One box normalised to [0, 1] of the model input.
	struct BoxCornerEnc
	{
		float xmin;
		float ymin;
		float xmax;
		float ymax;
	};

	// The base parameters; the label dictionary also bounds the class identifiers.
	void configure( const json &model_params ) override;

	// Checks the four tensors (boxes [1, n, 4], classes [1, n], scores [1, n], count [k]; all
	// float) and decodes them; a failed check leaves the previous frame's detections.
	void LoadInput( const BasicTensorVector &input ) override;

	// Records {"bbox", "category_id", "label", "score"} of the detections that pass the
	// threshold and the per-class suppression, by descending score.
	json forward() override;

	// Intersection over union in single precision; 0 when either box has no area.
	static float IOUCompute( const BoxCornerEnc &a, const BoxCornerEnc &b );

	std::vector< BoxCornerEnc > m_boxes;
	std::vector< int > m_classes;
	std::vector< float > m_scores;

	// Largest class number of the label dictionary plus one; no bound without labels.
	int m_knownClasses = std::numeric_limits< int >::max();
};

}  // namespace KX
