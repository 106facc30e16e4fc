// The post-processor factory: one table line per post-processing type.
#include <memory>
#include <string>

#include "Core/PrePostProcessors/kx_postprocess_base.h"
#include "Core/PrePostProcessors/kx_postprocess_classification.h"
#include "Core/PrePostProcessors/kx_postprocess_detection.h"
#include "Core/PrePostProcessors/kx_postprocess_face.h"
#include "Core/PrePostProcessors/kx_postprocess_hand_detection.h"
#include "Core/PrePostProcessors/kx_postprocess_pose_detection.h"
#include "Core/PrePostProcessors/kx_postprocess_python.h"
#include "Core/PrePostProcessors/kx_postprocess_segmentation.h"
#include "Core/PrePostProcessors/kx_postprocess_tf_detection.h"
#include "Utilities/kx_model_params_read_access.h"

namespace KX
{
namespace
{

using Creator = Postprocess *( * )();

// Gives every class the same plain function signature, so the table below can hold their
// addresses; T needs a default constructor and a conversion to Postprocess *.
template< typename T >
Postprocess *create()
{
	return new T();
}

// "OutputPostprocessType" texts, matched exactly; any other text is a pass-through.
const struct
{
	const char *type;
	Creator creator;
} s_postprocessTypes[] = {
	{ "Classification", &create< ClassificationPostprocess > },
	{ "Segmentation", &create< SegmentationPostprocess > },
	{ "FaceDetection", &create< FacePostprocess > },
	{ "HandDetection", &create< HandDetectionPostprocess > },
	{ "PoseDetection", &create< PoseDetectionPostprocess > },
	{ "BodyPix", &create< BodyPixPostprocess > },
	{ "TFLiteDetection", &create< TFLiteDetectionPostprocess > },
	{ "DetectionYoloPlates", &create< DetectionPostprocessYoloPlates > },
	{ "DetectionYoloV8", &create< DetectionPostprocessYoloV8 > },
	{ "DetectionYolo", &create< DetectionPostprocessYolo > },
	{ "Detection", &create< DetectionPostprocess > },
};

}  // namespace

// Looks at entry 0 of PythonFile only: any non-empty text there selects Python, and
// createPostprocess() then ignores the type text.
bool Postprocess::pythonChosen( const json &model_params )
{
	return !ModelParamsReadAccess( model_params ).PythonFile_get( 0 ).empty();
}

// The caller owns the returned object, which is already configured.
Postprocess *Postprocess::createPostprocess( const json &model_params )
{
	const ModelParamsReadAccess mp( model_params );
	// Stays in force when no Python file is set and the type text matches no table entry.
	Creator creator = &create< PassThroughPostprocess >;
	if( pythonChosen( model_params ) )
		creator = &create< PythonPostprocess >;
	else
	{
		const std::string type = mp.OutputPostprocessType_get( 0 );
		// Whole texts are compared, so "DetectionYolo" cannot catch "DetectionYoloV8" and the
		// order of the table does not matter.
		for( const auto &entry : s_postprocessTypes )
			if( type == entry.type )
			{
				creator = entry.creator;
				break;
			}
	}
	// The unique_ptr deletes the object if configure() throws; ownership passes to the caller only
	// after configuration has succeeded.
	std::unique_ptr< Postprocess > postprocess( creator() );
	postprocess->configure( model_params );
	return postprocess.release();
}

}  // namespace KX
