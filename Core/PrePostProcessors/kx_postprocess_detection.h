// Box-detection post-processors: the shared detection base with non-maximum suppression,
// and the SSD, anchor-based YOLO, number-plate and anchor-free YOLO decoders.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_base.h"

namespace KX
{

// Decodes candidate boxes with per-class scores, picks detections by non-maximum suppression
// and writes one {"bbox", "category_id", "label", "score"} record per detection.
class DetectionPostprocessBaseIf : public PostprocessBasicVectorIf
{
public:
	// One box: fractions of the model input (SSD) or its pixels (YOLO decoders).
	struct BoxCornerEnc
	{
		float ymin;
		float xmin;
		float ymax;
		float xmax;
	};

	// Reads the base settings, then "MaxDetections", "MaxDetectionsPerClass",
	// "MaxClassesPerDetection", "UseRegularNMS", "OutputNumClasses"; checks the limits.
	void configure( const json &model_parameters ) override;

	// Decodes the held frame and returns its array of detection records.
	json forward() override;

	// Intersection over union; 0 when either box has no positive area.
	static float IOUCompute( const BoxCornerEnc &a, const BoxCornerEnc &b );

	// Greedy selection over the ranked indices `order`: keeps at most `max` of them (no limit when
	// negative), each kept one suppressing the later ones for which suppress( kept, later ) holds.
	// Returns the kept indices in rank order.
	static std::vector< int > NonMaxSuppressionDo(
		int max, const std::vector< int > &order, const std::function< bool( int, int ) > &suppress );

	// One suppression pass over all boxes; each kept box reports its best few classes.
	void NonMaxSuppressionFast( std::vector< BoxCornerEnc > &boxes, std::vector< int > &classes, std::vector< float > &scores );

	// One suppression pass per class; results merged by score.
	void NonMaxSuppressionRegular(
		std::vector< BoxCornerEnc > &boxes, std::vector< int > &classes, std::vector< float > &scores );

protected:
	// Empties both vectors and fills them with the candidates of the held frame: one box each,
	// followed in `scores` by its class scores (a leading background score allowed).
	virtual void inputDataProcess( std::vector< BoxCornerEnc > &boxes, std::vector< float > &scores ) = 0;

	// Factors (x, y) turning box corners into pixels of the model input.
	virtual std::pair< double, double > boxScalesGet() const = 0;

	// The frame's result from the parallel vectors kept by suppression.
	virtual json resultsPrepare(
		const std::vector< BoxCornerEnc > &boxes, const std::vector< int > &classes, const std::vector< float > &scores );

	// Appends the box, class and score of each flat score index (box * L + label_offset + class).
	void detectionsAppend( const std::vector< int > &flat, int L, int label_offset, std::vector< BoxCornerEnc > &boxes,
		std::vector< int > &classes, std::vector< float > &scores ) const;

	int m_OutputNumClasses = 0;
	int m_max_detections = 0;
	int m_max_detections_per_class = 0;
	int m_max_classes_per_detection = 0;
	bool m_use_regular_nms = false;
	std::vector< BoxCornerEnc > m_boxes;
	std::vector< float > m_scores;
};

// Quantised single-shot detector: anchors (float), box encodings and class scores (uint8).
class DetectionPostprocess : public DetectionPostprocessBaseIf
{
public:
	// The detection settings, then the mandatory "XScale", "YScale", "HScale", "WScale".
	void configure( const json &model_parameters ) override;

protected:
	void inputDataProcess( std::vector< BoxCornerEnc > &boxes, std::vector< float > &scores ) override;
	std::pair< double, double > boxScalesGet() const override;

	double m_XScale = 0;
	double m_YScale = 0;
	double m_HScale = 0;
	double m_WScale = 0;
};

// Anchor-based YOLO: candidate rows plus per-candidate stride, grid offset and anchor size.
class DetectionPostprocessYolo : public DetectionPostprocessBaseIf
{
protected:
	void inputDataProcess( std::vector< BoxCornerEnc > &boxes, std::vector< float > &scores ) override;
	std::pair< double, double > boxScalesGet() const override;
};

// Licence-plate text from a YOLO character detector: labels read left to right.
class DetectionPostprocessYoloPlates : public DetectionPostprocessYolo
{
protected:
	json resultsPrepare( const std::vector< BoxCornerEnc > &boxes, const std::vector< int > &classes,
		const std::vector< float > &scores ) override;
};

// Anchor-free YOLO: three scales of box-distribution and class-logit tensors.
class DetectionPostprocessYoloV8 : public DetectionPostprocessBaseIf
{
protected:
	void inputDataProcess( std::vector< BoxCornerEnc > &boxes, std::vector< float > &scores ) override;
	std::pair< double, double > boxScalesGet() const override;
};

}  // namespace KX
