// Classification: the class-score tensor becomes a ranked list of classes.
#pragma once

#include <cstdint>

#include "Core/PrePostProcessors/kx_postprocess_base.h"

namespace KX
{

class ClassificationPostprocess : public PostprocessBasicVectorIf
{
public:
	// The base parameters, then "OutputTopK".
	void configure( const json &model_params ) override;

	// Records {"category_id", "label", "score"} of the first output tensor, best class first:
	// the OutputTopK best, or, with OutputTopK 0, those down to the first whose absolute
	// score is below OutputConfThreshold.
	json forward() override;

	uint64_t m_OutputTopK = 0;  // 0: threshold walk
};

}  // namespace KX
