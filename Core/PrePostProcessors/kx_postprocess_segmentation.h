// Post-processors that return the output tensors themselves, serialised: pass-through, and
// segmentation, which first narrows integer tensors to the smallest type holding their values.
#pragma once

#include "Core/PrePostProcessors/kx_postprocess_base.h"
#include "Core/PrePostProcessors/kx_postprocess_pose_detection.h"

namespace KX
{

// Every output tensor serialised unchanged.
class PassThroughPostprocess : public Postprocess
{
public:
	void LoadInput( const BasicTensorVector &outputs ) override;

	// The pending array of serialised tensors, left null; null when nothing is pending.
	json forward() override;

private:
	json m_result;
};

// Float tensors serialised unchanged, integer tensors narrowed by tensorConvert first.
class SegmentationPostprocess : public Postprocess
{
public:
	void LoadInput( const BasicTensorVector &outputs ) override;

	// As for the pass-through.
	json forward() override;

private:
	json m_result;
};

// Body-part maps: the person segment map ([N, H, W, 1]) and the 24 part maps ([N, H, W, 24])
// become {"bodyparts": per pixel the softmax of its 24 values, "heatmaps": the segment map}.
class BodyPixSegmentationPostprocess : public PostprocessBasicSelectorIf
{
public:
	// Consumes the two maps in m_input.
	json forward() override;
};

// Body-part segmentation: routes the six outputs by name to a pose decoder and a part
// segmenter and returns [poses, parts].
class BodyPixPostprocess : public PostprocessBasicVectorIf
{
public:
	// The base parameters, then those of both members.
	void configure( const json &model_params ) override;

	json forward() override;

	PoseDetectionPostprocess m_pose;
	BodyPixSegmentationPostprocess m_segmenter;
};

}  // namespace KX

// A new owning tensor of the smallest element type that holds every value of `tensor`:
// unsigned when no value is negative, signed otherwise, never wider than the source.
// A tensor of undefined element type fails an assertion.
KX::BasicTensor tensorConvert( const KX::BasicTensor &tensor );
