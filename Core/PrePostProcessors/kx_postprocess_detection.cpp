// Box-detection post-processors: detection base, non-maximum suppression and the decoders.

#include "Core/PrePostProcessors/kx_postprocess_detection.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <numeric>
#include <queue>
#include <string>
#include <tuple>

#include "Core/PrePostProcessors/kx_result_tags.h"
#include "Utilities/kx_assert.h"
#include "Utilities/kx_model_params_read_access.h"
#include "Utilities/kx_trace.h"

// The group name is the one passed to KX_TRACE_SCOPE below; decodeTrace reads its level through
// __kx_trace_DetectionPostprocess.
KX_TRACE_GROUP( DetectionPostprocess );

namespace KX
{

namespace
{

// The greedy selection behind NonMaxSuppressionDo, inlined for the callers in this file.
template< typename Suppress >
std::vector< int > greedySelect( int max, const std::vector< int > &order, const Suppress &suppress )
{
	// The order must already be sorted best first. The predicate receives the entries of order,
	// not their positions, so callers may use box numbers or flat score indices. An entry that was
	// suppressed is skipped and therefore never suppresses others.
	const int n = static_cast< int >( order.size() );
	const int limit = std::min( max, n );
	// A negative limit never stops the selection.
	const size_t cap = limit < 0 ? SIZE_MAX : static_cast< size_t >( limit );

	std::vector< int > kept;
	// With max -1 the limit is -1 and room for all entries is reserved; with max 0 the cap is 0
	// and the result is empty.
	kept.reserve( limit < 0 ? order.size() : cap );
	std::vector< char > visited( order.size(), 0 );
	int visitedCount = 0;
	for( int i = 0; i < n; i++ )
	{
		// Stops as soon as everything is either kept or suppressed, or the cap is reached.
		if( visitedCount >= n || kept.size() >= cap )
			break;
		if( visited[ i ] )
			continue;
		visited[ i ] = 1;
		visitedCount++;
		kept.push_back( order[ i ] );
		for( int j = i + 1; j < n; j++ )
			if( !visited[ j ] && suppress( order[ i ], order[ j ] ) )
			{
				visited[ j ] = 1;
				visitedCount++;
			}
	}
	return kept;
}

// Clamps a pixel coordinate to [0, limit].
double coordinateClamp( double v, double limit )
{
	if( v < 0 )
		return 0;
	if( limit < v )
		return limit;
	return v;
}

float sigmoid( float v )
{
	// For a strongly negative v the exponential overflows to infinity and the quotient becomes 0,
	// so no special case is needed.
	return 1.f / ( std::exp( -v ) + 1.f );
}

// The box around a centre, corners rounded to float.
DetectionPostprocessBaseIf::BoxCornerEnc boxAround( double ycenter, double xcenter, double half_h, double half_w )
{
	return { static_cast< float >( ycenter - half_h ), static_cast< float >( xcenter - half_w ),
		static_cast< float >( ycenter + half_h ), static_cast< float >( xcenter + half_w ) };
}

// False for corners out of order, not-a-number included.
bool cornersOrdered( const DetectionPostprocessBaseIf::BoxCornerEnc &box )
{
	return box.ymin <= box.ymax && box.xmin <= box.xmax;
}

// The first quantisation entry of a tensor.
const BasicTensor::quant_params_t::scale_t &quantGet( const BasicTensor &tensor )
{
	const auto &entries = tensor.quant_params().m_scales;
	KX_ASSERT_FALSE( entries.empty() ) << "tensor has no quantisation parameters";
	return entries.front();
}

// Element type name used in checks of float data.
using float32_t = float;

// Records the entry or the exit of the decoding step when the group traces everything. A failed
// decoding leaves the entry without its exit.
void decodeTrace( KXTrace::TracingFacility::TraceType type )
{
	if( __kx_trace_DetectionPostprocess >= KXTrace::LevelFull )
		manageTracingFacility( nullptr )->traceDo( type, "DetectionPostprocess::decode", KXTrace::LevelFull );
}

}  // namespace

//
// Detection base
//

void DetectionPostprocessBaseIf::configure( const json &model_parameters )
{
	// Must run first: it sets m_OutputConfThreshold, which the range check below tests.
	PostprocessBasicVectorIf::configure( model_parameters );
	const ModelParamsReadAccess params( model_parameters );
	m_max_detections = params.MaxDetections_get( 0 );
	m_max_detections_per_class = params.MaxDetectionsPerClass_get( 0 );
	m_max_classes_per_detection = params.MaxClassesPerDetection_get( 0 );
	m_use_regular_nms = params.UseRegularNMS_get( 0 );
	m_OutputNumClasses = params.OutputNumClasses_get( 0 );

	KX_ASSERT_GT( m_max_detections, 0 ) << std::string( "maximum detections" );
	// Decoders turn this threshold into a logit through 1 / threshold - 1, which has meaning just
	// for values in the unit interval.
	KX_ASSERT_LTLE( m_OutputConfThreshold, 0, 1 ) << std::string( "Maximum confidence threshold" );
}

// The decoder's inputDataProcess fills m_boxes and m_scores, suppression selects from them and
// resultsPrepare builds the JSON. The scores of box b form one row starting at b * L, where L is
// recovered as m_scores.size() / m_boxes.size(). A decoder must therefore push the same number of
// scores for each box it keeps.
json DetectionPostprocessBaseIf::forward()
{
	KX_TRACE_SCOPE( DetectionPostprocess, KXTrace::LevelFull, "DetectionPostprocess::forward" );
	inputDataProcess( m_boxes, m_scores );

	std::vector< BoxCornerEnc > boxes;
	std::vector< int > classes;
	std::vector< float > scores;
	// Both suppression methods divide by the box count and reject zero boxes, so a frame without
	// candidates goes around them. resultsPrepare still runs, because the plate decoder returns a
	// record even then.
	if( !m_boxes.empty() )
	{
		KX_TRACE_SCOPE( DetectionPostprocess, KXTrace::LevelFull, "DetectionPostprocess::NonMaxSuppression" );
		if( m_use_regular_nms )
			NonMaxSuppressionRegular( boxes, classes, scores );
		else
			NonMaxSuppressionFast( boxes, classes, scores );
	}
	return resultsPrepare( boxes, classes, scores );
}

json DetectionPostprocessBaseIf::resultsPrepare(
	const std::vector< BoxCornerEnc > &boxes, const std::vector< int > &classes, const std::vector< float > &scores )
{
	// Factors that bring decoded corners to input pixels: the input size for the SSD decoder,
	// whose boxes are fractions, and 1 for the YOLO decoders, which already work in pixels.
	const auto [ sx, sy ] = boxScalesGet();
	const double W = m_InputW;
	const double H = m_InputH;

	json results = json::array();
	for( size_t i = 0; i < boxes.size(); i++ )
	{
		const BoxCornerEnc &b = boxes[ i ];
		json record;
		record[ ResultTags::tag_category_id ] = classes[ i ];
		record[ ResultTags::tag_label ] = labelGet( classes[ i ] );
		record[ ResultTags::tag_score ] = static_cast< double >( scores[ i ] );
		// Boxes hold y before x, while the record lists x first: left, top, right, bottom. With a
		// width of 300 and a factor of 300, an xmin of -0.02 becomes -6 and is clamped to 0, and
		// an xmax of 0.5 becomes 150.
		record[ ResultTags::tag_bbox ] = { coordinateClamp( b.xmin * sx, W ), coordinateClamp( b.ymin * sy, H ),
			coordinateClamp( b.xmax * sx, W ), coordinateClamp( b.ymax * sy, H ) };
		results.push_back( std::move( record ) );
	}
	return results;
}

//
// Non-maximum suppression
//

float DetectionPostprocessBaseIf::IOUCompute( const BoxCornerEnc &a, const BoxCornerEnc &b )
{
	// A box without positive area overlaps nothing. The early returns also keep the union below
	// from being zero.
	const float area_a = ( a.ymax - a.ymin ) * ( a.xmax - a.xmin );
	if( area_a <= 0 )
		return 0;
	const float area_b = ( b.ymax - b.ymin ) * ( b.xmax - b.xmin );
	if( area_b <= 0 )
		return 0;
	// Each extent is clamped at 0 separately; otherwise two negative extents of disjoint boxes
	// would multiply to a positive area. Squares with corners (0,0)-(2,2) and (1,1)-(3,3) share 1
	// of 4 + 4 - 1 = 7, which gives about 0.143.
	const float intersection = std::max( std::min( a.ymax, b.ymax ) - std::max( a.ymin, b.ymin ), 0.f ) *
		std::max( std::min( a.xmax, b.xmax ) - std::max( a.xmin, b.xmin ), 0.f );
	return intersection / ( area_a + area_b - intersection );
}

std::vector< int > DetectionPostprocessBaseIf::NonMaxSuppressionDo(
	int max, const std::vector< int > &order, const std::function< bool( int, int ) > &suppress )
{
	// Calls the predicate through std::function; the two suppression methods below hand their
	// lambdas to the template directly.
	return greedySelect( max, order, suppress );
}

// Suppression across classes: a box competes with its best score, and a kept box removes
// overlapping ones whatever their class. Each kept box then yields k detections, so the result can
// hold up to m_max_detections * k entries. The confidence threshold is tested against the best
// class alone; the other k - 1 come along with any score.
void DetectionPostprocessBaseIf::NonMaxSuppressionFast(
	std::vector< BoxCornerEnc > &boxes, std::vector< int > &classes, std::vector< float > &scores )
{
	const int num_boxes = static_cast< int >( m_boxes.size() );
	KX_ASSERT_GT( num_boxes, 0 ) << std::string( "the number of found boxes" );
	const int num_classes_with_background = static_cast< int >( m_scores.size() / m_boxes.size() );
	KX_ASSERT_GT( num_classes_with_background, 0 ) << std::string( "the number of known classes" );
	// Tells whether the rows start with a background column. With 91 scores per box and 90 classes
	// the offset is 1; with 90 and 90 it is 0. Any other difference means that the model and
	// OutputNumClasses disagree.
	const int label_offset = classNumberNarrow( static_cast< int64_t >( num_classes_with_background ) - m_OutputNumClasses,
		"OutputNumClasses", "label offset" );
	KX_ASSERT_LELE( label_offset, 0, 1 );
	// Limited to the class count, so that partial_sort_copy below fills all k slots of a box.
	const int num_categories_per_anchor = std::min( m_max_classes_per_detection, m_OutputNumClasses );
	KX_ASSERT_GT( num_categories_per_anchor, 0 ) << std::string( "the number of categories per anchor" );

	const int L = num_classes_with_background;
	const int k = num_categories_per_anchor;
	const double threshold = m_OutputConfThreshold;
	const double overlap = m_OutputNMSThreshold;

	// Each box's k best classes, as flat score indices, best first.
	std::vector< int > classNumbers( m_OutputNumClasses );
	std::iota( classNumbers.begin(), classNumbers.end(), 0 );
	std::vector< int > best( static_cast< size_t >( num_boxes ) * k );
	std::vector< int > candidates;
	candidates.reserve( num_boxes );
	for( int b = 0; b < num_boxes; b++ )
	{
		// Points past a background column, so the sort compares real classes and the chosen
		// numbers start at 0.
		const float *s = m_scores.data() + static_cast< size_t >( b ) * L + label_offset;
		int *chosen = best.data() + static_cast< size_t >( b ) * k;
		std::partial_sort_copy( classNumbers.begin(), classNumbers.end(), chosen, chosen + k,
			[ s ]( int x, int y ) { return s[ x ] > s[ y ]; } );
		// Has to come before the loop below, which turns the class numbers in chosen into flat
		// indices that no longer fit s.
		if( static_cast< double >( s[ chosen[ 0 ] ] ) >= threshold )
			candidates.push_back( b );
		// From class number to index into m_scores: box 2, class 5, with L = 91 and offset 1,
		// gives 2 * 91 + 1 + 5 = 188. detectionsAppend reverses this.
		for( int c = 0; c < k; c++ )
			chosen[ c ] += b * L + label_offset;
	}

	// Sorts box numbers by the first, and thus highest, of their k scores. Being stable, it leaves
	// equal scores in box order, which makes the result repeatable.
	std::stable_sort( candidates.begin(), candidates.end(),
		[ & ]( int x, int y ) { return m_scores[ best[ size_t( x ) * k ] ] > m_scores[ best[ size_t( y ) * k ] ]; } );

	const std::vector< int > kept = greedySelect( m_max_detections, candidates,
		[ & ]( int i, int j ) { return static_cast< double >( IOUCompute( m_boxes[ i ], m_boxes[ j ] ) ) > overlap; } );

	std::vector< int > detections;
	detections.reserve( kept.size() * k );
	// The k classes of a box stay together, best first. The list is thus ordered by the best score
	// of each box, not by score overall.
	for( int b : kept )
		detections.insert( detections.end(), best.begin() + size_t( b ) * k, best.begin() + size_t( b + 1 ) * k );
	detectionsAppend( detections, L, label_offset, boxes, classes, scores );
}

// Suppression per class: boxes of different classes do not affect each other, and one box can be
// reported for several classes. The classes are handled in turn and merged into one list in
// descending score order, cut to m_max_detections.
void DetectionPostprocessBaseIf::NonMaxSuppressionRegular(
	std::vector< BoxCornerEnc > &boxes, std::vector< int > &classes, std::vector< float > &scores )
{
	const int num_boxes = static_cast< int >( m_boxes.size() );
	KX_ASSERT_GT( num_boxes, 0 ) << std::string( "the number of found boxes" );
	const int num_classes_with_background = static_cast< int >( m_scores.size() / m_boxes.size() );
	KX_ASSERT_GT( num_classes_with_background, 0 ) << std::string( "the number of known classes" );
	const int label_offset = classNumberNarrow( static_cast< int64_t >( num_classes_with_background ) - m_OutputNumClasses,
		"OutputNumClasses", "label offset" );
	KX_ASSERT_LELE( label_offset, 0, 1 );

	const int L = num_classes_with_background;
	const double threshold = m_OutputConfThreshold;
	const double overlap = m_OutputNMSThreshold;
	const size_t maxTotal = m_max_detections > 0 ? static_cast< size_t >( m_max_detections ) : 0;
	const auto higher = [ this ]( int x, int y ) { return m_scores[ x ] > m_scores[ y ]; };
	const auto overlaps = [ this, L, label_offset, overlap ]( int i, int j ) {
		// Candidates are flat score indices here. Less the offset, an index is box * L + class
		// with class below L, so the division gives the box.
		return static_cast< double >(
				   IOUCompute( m_boxes[ ( i - label_offset ) / L ], m_boxes[ ( j - label_offset ) / L ] ) ) > overlap;
	};

	std::vector< int > merged;
	std::vector< int > candidates;
	candidates.reserve( num_boxes );
	for( int c = 0; c < m_OutputNumClasses; c++ )
	{
		candidates.clear();
		// Walks down the column of class c: f starts at its score for box 0 and moves one row of L
		// scores per box.
		for( int b = 0, f = label_offset + c; b < num_boxes; b++, f += L )
			if( static_cast< double >( m_scores[ f ] ) >= threshold )
				candidates.push_back( f );
		if( candidates.empty() )
			continue;
		std::stable_sort( candidates.begin(), candidates.end(), higher );

		// A negative per-class maximum means no limit, as greedySelect treats it.
		const std::vector< int > kept = greedySelect( m_max_detections_per_class, candidates, overlaps );
		const size_t middle = merged.size();
		merged.insert( merged.end(), kept.begin(), kept.end() );
		// inplace_merge needs both halves in descending order. The older part is so from earlier
		// rounds, and greedySelect keeps the order of the sorted candidates.
		std::inplace_merge( merged.begin(), merged.begin() + middle, merged.end(), higher );
		// Cutting in each round loses nothing: an entry beyond the limit already has enough
		// entries ranked before it, and later classes can just push it further back.
		if( merged.size() > maxTotal )
			merged.resize( maxTotal );
	}

	detectionsAppend( merged, L, label_offset, boxes, classes, scores );
}

// Turns flat score indices back into box, class and score. Index 188 with L = 91 and offset 1
// gives 187 / 91 = box 2 and 187 % 91 = class 5, so the reported class does not count the
// background column. Results are added behind whatever the vectors hold.
void DetectionPostprocessBaseIf::detectionsAppend( const std::vector< int > &flat, int L, int label_offset,
	std::vector< BoxCornerEnc > &boxes, std::vector< int > &classes, std::vector< float > &scores ) const
{
	boxes.reserve( boxes.size() + flat.size() );
	classes.reserve( classes.size() + flat.size() );
	scores.reserve( scores.size() + flat.size() );
	for( int f : flat )
	{
		boxes.push_back( m_boxes[ ( f - label_offset ) / L ] );
		classes.push_back( ( f - label_offset ) % L );
		scores.push_back( m_scores[ f ] );
	}
}

//
// SSD decoder
//

void DetectionPostprocess::configure( const json &model_parameters )
{
	DetectionPostprocessBaseIf::configure( model_parameters );
	const ModelParamsReadAccess params( model_parameters );
	// Divisors for the raw box values in inputDataProcess. With m_YScale at 10, a ty of 1 moves
	// the centre by a tenth of the anchor height.
	m_XScale = params.XScale_get( 0 );
	m_YScale = params.YScale_get( 0 );
	m_HScale = params.HScale_get( 0 );
	m_WScale = params.WScale_get( 0 );
}

std::pair< double, double > DetectionPostprocess::boxScalesGet() const
{
	// The decoded boxes are fractions of the network input, so its width and height convert them
	// to pixels.
	return { static_cast< double >( m_InputW ), static_cast< double >( m_InputH ) };
}

// Finds which tensor plays which role, carries the threshold into the byte domain and decodes just
// the anchors with a class above it. For those it stores one box and a full row of probabilities,
// background included.
void DetectionPostprocess::inputDataProcess( std::vector< BoxCornerEnc > &boxes, std::vector< float > &scores )
{
	KX_ASSERT_EQ( m_input.size(), 3 ) << std::string( "number of input tensors" );

	int input_anchores_idx = -1;
	int input_box_idx = -1;
	int input_perclass_probabilities_idx = -1;
	if( m_PostProcessorInputs.size() == 3 )
	{
		for( int i = 0; i < 3; i++ )
		{
			// The configured ids are in the order anchors, boxes, class scores. An id that matches
			// no tensor leaves its index at -1, which the checks after this block catch.
			const int id = m_input[ i ].id();
			if( id == m_PostProcessorInputs[ 0 ] )
				input_anchores_idx = i;
			else if( id == m_PostProcessorInputs[ 1 ] )
				input_box_idx = i;
			else if( id == m_PostProcessorInputs[ 2 ] )
				input_perclass_probabilities_idx = i;
		}
	}
	else if( m_PostProcessorInputs.empty() )
	{
		const int64_t classes = m_OutputNumClasses;  // class counts compared in 64 bits
		for( int i = 0; i < 3; i++ )
		{
			// Without configured ids the shape decides. For 90 classes, [1917, 4] is the anchor
			// table because its first dimension is not 1, [1, 1917, 4] the boxes and [1, 1917, 91]
			// the scores. Trailing dimensions of 1 are skipped.
			const std::vector< size_t > &shape = m_input[ i ].shape();
			long last = -1;  // the last dimension that is not 1
			for( auto it = shape.rbegin(); it != shape.rend(); ++it )
				if( *it != 1 )
				{
					last = static_cast< long >( *it );
					break;
				}
			if( !shape.empty() && shape[ 0 ] != 1 )
				input_anchores_idx = i;
			else if( last == 4 )
				input_box_idx = i;
			else if( !shape.empty() &&
				( last == classes + m_OutputClassIDAdjustment || last == classes + 1 || last == classes ) )
				input_perclass_probabilities_idx = i;
			else
				ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotSupported,
					"DetectionPostprocess: input tensor is unknown" );
		}
	}
	else
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadValue,
			"Detection PostProcessor expects three inputs. Number found specified in JSON: " +
				std::to_string( m_PostProcessorInputs.size() ) );

	// With three tensors and three roles, two tensors taken for the same role leave another at -1,
	// so these checks also catch duplicates.
	KX_ASSERT_NE( input_anchores_idx, -1 );
	KX_ASSERT_NE( input_box_idx, -1 );
	KX_ASSERT_NE( input_perclass_probabilities_idx, -1 );

	const BasicTensor &anchors = m_input[ input_anchores_idx ];
	const BasicTensor &box_encodings = m_input[ input_box_idx ];
	const BasicTensor &class_scores = m_input[ input_perclass_probabilities_idx ];
	const uint8_t *input_boxes_raw = box_encodings.data< uint8_t >();
	const uint8_t *input_perclass_probabilities_raw = class_scores.data< uint8_t >();
	const float *input_anchores_raw = anchors.data< float >();
	KX_ASSERT_NE( input_boxes_raw, nullptr );
	KX_ASSERT_NE( input_perclass_probabilities_raw, nullptr );
	KX_ASSERT_NE( input_anchores_raw, nullptr );
	decodeTrace( KXTrace::TracingFacility::TypeEnter );

	// Every anchor needs its four encodings, its four anchor values and at least one score.
	const size_t num_anchors = box_encodings.linear_size() / 4;
	// Also protects the division by num_anchors that follows.
	KX_ASSERT_GT( num_anchors, 0 ) << std::string( "number of anchors" );
	KX_ASSERT_GE( anchors.linear_size(), 4 * num_anchors ) << std::string( "anchor table size" );

	const size_t L = class_scores.linear_size() / num_anchors;
	boxes.clear();
	scores.clear();
	boxes.reserve( num_anchors );
	scores.reserve( class_scores.linear_size() );

	const auto &box_quant = quantGet( box_encodings );
	const auto &score_quant = quantGet( class_scores );
	const float box_scale = static_cast< float >( box_quant.scale );
	const float box_zero = static_cast< float >( box_quant.zero );
	const float score_scale = static_cast< float >( score_quant.scale );
	const float score_zero = static_cast< float >( score_quant.zero );

	// The confidence threshold carried into the quantised score domain.
	const double t = m_OutputConfThreshold;
	// The inverse of the sigmoid: comparing raw values with h is the same as comparing
	// probabilities with t. A threshold of 0.5 gives 0; 0.3 gives about -0.847. Outside the open
	// interval from 0 to 1 the logarithm is not usable, and FLT_MAX lets nothing pass.
	const float h = ( t > 0 && t < 1 ) ? static_cast< float >( -std::log( 1. / t - 1. ) ) : FLT_MAX;
	const float Q = h / score_scale + score_zero;
	unsigned threshold_byte = 0;
	// Limits Q to the byte range before the cast. Truncation fits the strict comparison below:
	// with scale 0.1, zero point 128 and t = 0.3, Q is about 119.5 and becomes 119, so byte 120
	// passes (probability about 0.31) and 119 does not (about 0.29). At 255 no byte can pass.
	if( Q >= 255.f )
		threshold_byte = 255;
	else if( Q > 0.f )
		threshold_byte = static_cast< unsigned >( Q );

	// The same rule as in the suppression methods, needed here already so that the threshold test
	// can leave out the background column.
	const int label_offset = classNumberNarrow(
		static_cast< int64_t >( L ) - m_OutputNumClasses, "OutputNumClasses", "label offset" );
	KX_ASSERT_LELE( label_offset, 0, 1 );

	// Probability of every score byte.
	std::array< float, 256 > probability;
	// A score byte has 256 possible values, so the exponentials are computed once per frame
	// instead of once per score.
	for( int q = 0; q < 256; q++ )
		probability[ q ] = 1.f / ( std::exp( -( ( static_cast< float >( q ) - score_zero ) * score_scale ) ) + 1.f );

	for( size_t b = 0; b < num_anchors; b++ )
	{
		const uint8_t *row = input_perclass_probabilities_raw + b * L;
		bool likely = false;
		// Starts behind the background column; otherwise an anchor that is confidently background
		// would be decoded and kept as a candidate.
		for( size_t c = label_offset; c < L; c++ )
			likely |= row[ c ] > threshold_byte;
		if( !likely )
			continue;

		const uint8_t *enc = input_boxes_raw + 4 * b;
		// Encodings are stored as y, x, height, width, and the anchors in the same order with
		// centre first. The zero point is removed before scaling.
		const double ty = ( static_cast< float >( enc[ 0 ] ) - box_zero ) * box_scale;
		const double tx = ( static_cast< float >( enc[ 1 ] ) - box_zero ) * box_scale;
		const double th = ( static_cast< float >( enc[ 2 ] ) - box_zero ) * box_scale;
		const double tw = ( static_cast< float >( enc[ 3 ] ) - box_zero ) * box_scale;
		const float *anchor = input_anchores_raw + 4 * b;
		const double ay = anchor[ 0 ], ax = anchor[ 1 ], ah = anchor[ 2 ], aw = anchor[ 3 ];

		// The centre is shifted in units of the anchor size, and the size grows exponentially from
		// the anchor. With ay = 0.5, ah = 0.2, ty = 1, th = 0 and m_YScale = 10, ycenter is 0.52
		// and half_h 0.1, so the box runs from 0.42 to 0.62.
		const double ycenter = ty / m_YScale * ah + ay;
		const double xcenter = tx / m_XScale * aw + ax;
		const double half_h = 0.5 * std::exp( th / m_HScale ) * ah;
		const double half_w = std::exp( tw / m_WScale ) * 0.5 * aw;

		const BoxCornerEnc current_box = boxAround( ycenter, xcenter, half_h, half_w );
		// IOUCompute and the clamping rely on ordered corners. A negative anchor size, for
		// example, would swap them and ends the decoding here.
		KX_ASSERT_LE( current_box.ymin, current_box.ymax );
		KX_ASSERT_LE( current_box.xmin, current_box.xmax );
		boxes.push_back( current_box );
		// Copies the whole row, background included, so that the suppression methods find the same
		// L and label offset as above.
		for( size_t c = 0; c < L; c++ )
			scores.push_back( probability[ row[ c ] ] );
	}
	decodeTrace( KXTrace::TracingFacility::TypeExit );
}

//
// Anchor-based YOLO decoder
//

std::pair< double, double > DetectionPostprocessYolo::boxScalesGet() const
{
	// Strides, grid and anchor sizes already put these boxes in input pixels.
	return { 1.0, 1.0 };
}

// Decodes rows of x, y, width, height, objectness and class values. Grid offset, stride and anchor
// size come from three further tensors that hold one entry, or one pair, per candidate.
void DetectionPostprocessYolo::inputDataProcess( std::vector< BoxCornerEnc > &boxes, std::vector< float > &scores )
{
	KX_TRACE_SCOPE( DetectionPostprocess, KXTrace::LevelFull, "DetectionPostprocess::inputDataProcess" );
	KX_ASSERT_EQ( m_input.size(), 4 ) << std::string( "number of input tensors" );

	int boxes_index = -1;
	int xy_mul_concat_index = -1;
	int grid_concat_index = -1;
	int anchor_grid_concat_index = -1;
	if( !m_PostProcessorInputs.empty() )
	{
		// The first four ids name, in order, the candidate rows, the strides, the grid offsets and
		// the anchor sizes. Further entries are ignored.
		KX_ASSERT_GE( m_PostProcessorInputs.size(), 4 ) << std::string( "number of PostProcessorInputs entries" );
		for( int k = 0; k < static_cast< int >( m_input.size() ); k++ )
		{
			const int id = m_input[ k ].id();
			if( id == m_PostProcessorInputs[ 0 ] )
				boxes_index = k;
			else if( id == m_PostProcessorInputs[ 1 ] )
				xy_mul_concat_index = k;
			else if( id == m_PostProcessorInputs[ 2 ] )
				grid_concat_index = k;
			else if( id == m_PostProcessorInputs[ 3 ] )
				anchor_grid_concat_index = k;
		}
	}
	else
	{
		for( int k = 0; k < static_cast< int >( m_input.size() ); k++ )
		{
			const BasicTensor &input_tensor = m_input[ k ];
			const std::string &name = input_tensor.name();
			// Without configured ids the rank decides: three dimensions are the candidate rows and
			// one the strides. The grid and anchor tables both have two dimensions, so their names
			// tell them apart.
			switch( input_tensor.shape().size() )
			{
			case 2:
				if( name == "grid_concat" )
					grid_concat_index = k;
				else if( name == "anchor_grid_concat" )
					anchor_grid_concat_index = k;
				else
					ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotSupported,
						"unknown input tensor name: " + name );
				break;
			case 3:
				boxes_index = k;
				break;
			case 1:
				KX_ASSERT_EQ( name, "xy_mul_concat" );
				KX_ASSERT_EQ( input_tensor.dataTypeGet(), KX_INT32 )
					<< std::string( "input tensor type" ) << "input tensor type is incompatible";
				xy_mul_concat_index = k;
				break;
			default:
				ErrorHandling::errorAdd(
					KX_LOCATION, ErrorType::Error, KXErrorID::NotSupported, "input tensor is unknown" );
			}
		}
	}
	KX_ASSERT_NE( boxes_index, -1 );
	KX_ASSERT_NE( xy_mul_concat_index, -1 );
	KX_ASSERT_NE( grid_concat_index, -1 );
	KX_ASSERT_NE( anchor_grid_concat_index, -1 );

	const BasicTensor &input_boxes = m_input[ boxes_index ];
	const uint8_t *input_boxes_uint8_raw = input_boxes.data< uint8_t >();
	const float *input_boxes_float32_raw = input_boxes.data< float >();
	const int32_t *input_xy_mul_concat_raw = m_input[ xy_mul_concat_index ].data< int32_t >();
	const float *input_grid_concat_raw = m_input[ grid_concat_index ].data< float >();
	const float *input_anchor_grid_concat_raw = m_input[ anchor_grid_concat_index ].data< float >();
	KX_ASSERT( input_boxes_uint8_raw != nullptr || input_boxes_float32_raw != nullptr );
	KX_ASSERT_NE( input_xy_mul_concat_raw, nullptr );
	KX_ASSERT_NE( input_grid_concat_raw, nullptr );
	KX_ASSERT_NE( input_anchor_grid_concat_raw, nullptr );
	decodeTrace( KXTrace::TracingFacility::TypeEnter );

	// One stride per candidate; each row holds box, objectness and at least no class; two grid
	// and two anchor values per candidate.
	const size_t num_candidates = m_input[ xy_mul_concat_index ].linear_size();
	KX_ASSERT_GT( num_candidates, 0 ) << std::string( "number of candidates" );
	// The row length follows from the sizes: 2142000 values for 25200 candidates make rows of 85,
	// that is 80 classes behind the five box and objectness values.
	const size_t row_length = input_boxes.linear_size() / num_candidates;
	KX_ASSERT_GE( row_length, 5 ) << std::string( "candidate row length" );
	KX_ASSERT_GE( m_input[ grid_concat_index ].linear_size(), 2 * num_candidates )
		<< std::string( "grid size" );
	KX_ASSERT_GE( m_input[ anchor_grid_concat_index ].linear_size(), 2 * num_candidates )
		<< std::string( "anchor grid size" );

	const size_t num_classes = row_length - 5;
	boxes.clear();
	scores.clear();
	boxes.reserve( num_candidates );
	scores.reserve( num_candidates * num_classes );

	// Decodes every candidate; stops at a box with disordered corners, left in current_box.
	BoxCornerEnc current_box{};
	// The reader passed as value returns a real number for an index, so one body serves float and
	// quantised tensors. A false return lets the caller report the offending corners.
	const auto decode = [ & ]( auto value ) {
		const double threshold = m_OutputConfThreshold;
		for( size_t i = 0; i < num_candidates; i++ )
		{
			const size_t row = i * row_length;
			const float objectness = sigmoid( value( row + 4 ) );
			// A class passes when objectness * sigmoid( v ) exceeds the threshold; solved for v,
			// this gives a limit that needs one logarithm per candidate instead of one exponential
			// per class. With objectness 0.8 and threshold 0.4 the limit is about 0. If objectness
			// itself does not exceed the threshold, no class can, and FLT_MAX rejects the
			// candidate.
			const float limit = static_cast< double >( objectness ) > threshold
				? static_cast< float >( -std::log( objectness / ( threshold + 1e-6 ) - 1 ) )
				: FLT_MAX;
			bool pass = false;
			for( size_t c = 5; c < row_length; c++ )
				if( value( row + c ) > limit )
				{
					pass = true;
					break;
				}
			if( !pass )
				continue;

			const double s0 = sigmoid( value( row + 0 ) );
			const double s1 = sigmoid( value( row + 1 ) );
			const double s2 = sigmoid( value( row + 2 ) );
			const double s3 = sigmoid( value( row + 3 ) );
			const int32_t m = input_xy_mul_concat_raw[ i ];
			// Pairs are stored as x, y and width, height here, unlike the y-first order of
			// BoxCornerEnc.
			const double gx = input_grid_concat_raw[ 2 * i ], gy = input_grid_concat_raw[ 2 * i + 1 ];
			const double aw = input_anchor_grid_concat_raw[ 2 * i ], ah = input_anchor_grid_concat_raw[ 2 * i + 1 ];
			// The sigmoid lets the centre move from -0.5 to 1.5 strides from the grid offset: s0 =
			// 0.5, m = 8 and gx = 16 give 0.5 * 8 + 16 = 20.
			const double xcenter = ( 2 * s0 - 0.5 ) * m + gx;
			const double ycenter = ( 2 * s1 - 0.5 ) * m + gy;
			// The full width is ( 2 * s2 )^2 times the anchor width, so 0.5 reproduces the anchor
			// and the upper bound is four times its size.
			const double half_w = 2 * s2 * s2 * aw;
			const double half_h = 2 * s3 * s3 * ah;

			current_box = boxAround( ycenter, xcenter, half_h, half_w );
			if( !cornersOrdered( current_box ) )
				return false;
			boxes.push_back( current_box );
			// Objectness times the class probability. Rows carry no background column, so L equals
			// the number of classes; classes below the threshold are stored too, because a box
			// needs a complete row.
			for( size_t c = 5; c < row_length; c++ )
				scores.push_back( objectness / ( std::exp( -value( row + c ) ) + 1.f ) );
		}
		return true;
	};

	bool decoded = false;
	// Float data takes precedence; the byte path is used when the tensor offers no float pointer,
	// and needs its quantisation entry.
	if( input_boxes_float32_raw != nullptr )
		decoded = decode( [ input_boxes_float32_raw ]( size_t j ) { return input_boxes_float32_raw[ j ]; } );
	else
	{
		const auto &quant = quantGet( input_boxes );
		const float zero = static_cast< float >( quant.zero );
		const float scale = static_cast< float >( quant.scale );
		decoded = decode( [ input_boxes_uint8_raw, zero, scale ]( size_t j ) {
			return ( static_cast< float >( input_boxes_uint8_raw[ j ] ) - zero ) * scale;
		} );
	}
	if( !decoded )
	{
		// Repeats the comparisons that cornersOrdered combined, so the error shows which pair of
		// corners failed and its values.
		KX_ASSERT_LE( current_box.ymin, current_box.ymax );
		KX_ASSERT_LE( current_box.xmin, current_box.xmax );
	}
	decodeTrace( KXTrace::TracingFacility::TypeExit );
}

//
// Number-plate decoder
//

json DetectionPostprocessYoloPlates::resultsPrepare(
	const std::vector< BoxCornerEnc > &boxes, const std::vector< int > &classes, const std::vector< float > &scores )
{
	// Reads the detected boxes as the characters of one plate and returns a single record with the
	// joined text and one score, without a bounding box.
	json plate;
	// Answers before the root below, whose exponent would divide by a box count of zero.
	if( boxes.empty() )
	{
		plate[ ResultTags::tag_label ] = "";
		plate[ ResultTags::tag_score ] = 0;
		return json::array( { plate } );
	}

	const double sx = boxScalesGet().first;
	// A max-heap on the left edge, so the rightmost character comes out first; equal edges are
	// ordered by label, then score. Vertical position plays no part, so the characters are read as
	// one row.
	std::priority_queue< std::tuple< double, std::string, double > > characters;
	for( size_t i = 0; i < boxes.size(); i++ )
		characters.emplace( static_cast< double >( boxes[ i ].xmin ) * sx, labelGet( classes[ i ] ),
			static_cast< double >( scores[ i ] ) );

	// Taken right to left, each label goes in front of the text built so far.
	std::string text;
	double product = 1.0;
	while( !characters.empty() )
	{
		text = std::get< 1 >( characters.top() ) + text;
		product *= std::get< 2 >( characters.top() );
		characters.pop();
	}
	plate[ ResultTags::tag_label ] = text;
	// The geometric mean, which does not shrink merely because a plate has more characters: scores
	// of 0.9 and 0.8 give the square root of 0.72, about 0.849.
	plate[ ResultTags::tag_score ] = std::pow( product, 1.0 / static_cast< double >( boxes.size() ) );
	return json::array( { plate } );
}

//
// Anchor-free YOLO decoder
//

std::pair< double, double > DetectionPostprocessYoloV8::boxScalesGet() const
{
	// Distances and cell positions are multiplied by the stride during decoding, so the boxes are
	// already in input pixels.
	return { 1.0, 1.0 };
}

// Decodes three scales, each a pair of box and class tensors, into one common candidate list.
// There is no objectness; a cell is kept when at least one class value exceeds the logit T. A
// threshold of 0.25 gives T of about -1.1, while a threshold of 1 makes T infinite and nothing
// passes.
void DetectionPostprocessYoloV8::inputDataProcess( std::vector< BoxCornerEnc > &boxes, std::vector< float > &scores )
{
	KX_TRACE_SCOPE( DetectionPostprocess, KXTrace::LevelFull, "DetectionPostprocess::inputDataProcess" );
	// The confidence threshold as a logit.
	const float T = -std::log( static_cast< float >( 1. / m_OutputConfThreshold - 1. ) );

	if( m_input.size() != 6 )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter, "number of input tensors" );
	KX_ASSERT_GE( m_PostProcessorInputs.size(), 6 ) << std::string( "number of PostProcessorInputs entries" );

	std::array< const BasicTensor *, 3 > input_boxes{};
	std::array< const BasicTensor *, 3 > input_probs{};
	// The first three configured ids are the box tensors and the next three the class tensors in
	// the same scale order, so role 3 belongs to role 0. Slots without a matching id stay null and
	// are rejected below.
	for( const BasicTensor &tensor : m_input )
		for( int role = 0; role < 6; role++ )
			if( tensor.id() == m_PostProcessorInputs[ role ] )
				( role < 3 ? input_boxes[ role ] : input_probs[ role - 3 ] ) = &tensor;
	for( int i = 0; i < 3; i++ )
	{
		KX_ASSERT_NE( input_boxes[i], nullptr );
		KX_ASSERT_NE( input_probs[i], nullptr );
		KX_ASSERT_GE( input_boxes[ i ]->shape().size(), 3 ) << std::string( "box tensor rank" );
		KX_ASSERT_GE( input_probs[ i ]->shape().size(), 3 ) << std::string( "probability tensor rank" );
	}
	for( int i = 0; i < 3; i++ )
	{
		// Dimension 1 counts the cells and dimension 2 the values per cell. The two tensors of a
		// scale must describe the same cells, and the class count must match the configuration
		// exactly because it is the row step.
		KX_ASSERT_EQ( input_boxes[ i ]->shape()[ 1 ], input_probs[ i ]->shape()[ 1 ] );
		KX_ASSERT_EQ( input_probs[ i ]->shape()[ 2 ], m_OutputNumClasses );
	}
	decodeTrace( KXTrace::TracingFacility::TypeEnter );

	const size_t row_length = input_boxes[ 0 ]->shape()[ 2 ];
	// A box row holds one distribution for each of the four sides: 64 values make 16 bins per
	// side.
	const size_t num_bins = row_length / 4;
	const size_t num_classes = static_cast< size_t >( m_OutputNumClasses );
	std::array< size_t, 3 > num_cells;
	for( int i = 0; i < 3; i++ )
		num_cells[ i ] = input_boxes[ i ]->shape()[ 1 ];

	boxes.clear();
	scores.clear();
	const size_t total_cells = num_cells[ 0 ] + num_cells[ 1 ] + num_cells[ 2 ];
	boxes.reserve( total_cells );
	scores.reserve( total_cells * num_classes );

	const BasicTensor &scale0 = *input_boxes[ 0 ];
	// The first box tensor decides between byte and float decoding for all scales; the loop below
	// insists that the other tensors offer the same type.
	const bool quantized = scale0.dataTypeGet() == KX_UINT8 && scale0.data< uint8_t >() != nullptr;
	if( !quantized && !( scale0.dataTypeGet() == KX_FLT && scale0.data< float >() != nullptr ) )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotSupported,
			"DetectionPostprocess: input boxes tensor type is unknown" );
	for( int i = 0; i < 3; i++ )
	{
		KX_ASSERT_NE( input_boxes[i], nullptr );
		if( quantized )
		{
			KX_ASSERT_NE( input_boxes[i]->data<uint8_t>(), nullptr );
			KX_ASSERT_NE( input_probs[i]->data<uint8_t>(), nullptr );
		}
		else
		{
			KX_ASSERT_NE( input_boxes[i]->data<float32_t>(), nullptr );
			KX_ASSERT_NE( input_probs[i]->data<float32_t>(), nullptr );
		}
		// Every cell needs a full box row and a full class row.
		KX_ASSERT_EQ( input_boxes[ i ]->shape()[ 2 ], row_length ) << std::string( "box row length" );
		KX_ASSERT_GE( input_boxes[ i ]->linear_size(), num_cells[ i ] * row_length )
			<< std::string( "box tensor size" );
		KX_ASSERT_GE( input_probs[ i ]->linear_size(), num_cells[ i ] * num_classes )
			<< std::string( "probability tensor size" );
	}

	// Decodes the cells of one scale; `value` reads a box value, `passes` tests a raw class value
	// against the threshold and `probability` turns a passing one into its score. Stops at a box
	// with disordered corners, left in current_box.
	BoxCornerEnc current_box{};
	const auto scaleDecode = [ & ]( size_t cells, int stride, int grid_width, auto value, auto passes, auto probability,
								 const auto *class_values ) {
		const float fstride = static_cast< float >( stride );
		for( size_t a = 0; a < cells; a++ )
		{
			const auto *classes = class_values + a * num_classes;
			bool likely = false;
			// Tests raw values, so cells without a likely class skip the costly exponentials of
			// the box distributions.
			for( size_t c = 0; c < num_classes; c++ )
				likely |= passes( classes[ c ] );
			if( !likely )
				continue;

			// Expected bin of the distributions of two opposite sides.
			const size_t row = a * row_length;
			// Turns the bin values into a softmax-weighted mean bin. If bins 2 and 3 carry equal
			// weight and the rest almost none, the distance is 2.5 cells. Opposite sides share a
			// pass over the bins.
			const auto distances = [ & ]( size_t first, size_t second ) {
				float S1 = 0, W1 = 0, S2 = 0, W2 = 0;
				for( size_t k = 0; k < num_bins; k++ )
				{
					const float e1 = std::exp( value( row + first + k ) );
					const float e2 = std::exp( value( row + second + k ) );
					S1 += e1;
					W1 += static_cast< float >( k ) * e1;
					S2 += e2;
					W2 += static_cast< float >( k ) * e2;
				}
				return std::make_pair( W1 / S1, W2 / S2 );
			};
			// The four blocks of a row are left, top, right and bottom, so opposite sides lie two
			// blocks apart.
			const auto [ left, right ] = distances( 0, 2 * num_bins );
			const auto [ top, bottom ] = distances( num_bins, 3 * num_bins );

			const int column = static_cast< int >( a % static_cast< size_t >( grid_width ) );
			const int line = static_cast< int >( a / static_cast< size_t >( grid_width ) );
			// The sides are distances from the middle of the cell, so the box centre moves by half
			// their difference. Column 5, stride 8, left 2 and right 4 give a centre of ( 1 + 5 +
			// 0.5 ) * 8 = 52 and a width of 48, that is 28 to 76.
			const double xcenter = ( static_cast< double >( 0.5f * ( right - left ) ) + column + 0.5 ) * stride;
			const double ycenter = ( static_cast< double >( 0.5f * ( bottom - top ) ) + line + 0.5 ) * stride;
			const double width = ( left + right ) * fstride;
			const double height = ( top + bottom ) * fstride;
			const float half_w = static_cast< float >( width * 0.5 );
			const float half_h = static_cast< float >( height * 0.5 );

			current_box = boxAround( ycenter, xcenter, half_h, half_w );
			if( !cornersOrdered( current_box ) )
				return false;
			boxes.push_back( current_box );
			// Classes that do not pass are stored as 0 without computing their probability. The
			// slot must still be filled, since scores are located by box * L + class.
			for( size_t c = 0; c < num_classes; c++ )
				scores.push_back( passes( classes[ c ] ) ? probability( classes[ c ] ) : 0.f );
		}
		return true;
	};

	for( int i = 0; i < 3; i++ )
	{
		const size_t cells = num_cells[ i ];
		// The stride follows from the cell count: a 640 x 640 input with 6400 cells has 64 pixels
		// per cell, hence stride 8. The product is formed in 64 bits so that large inputs do not
		// overflow.
		const float stride_f = std::sqrt( static_cast< float >( static_cast< long long >( m_InputW ) * m_InputH ) /
			static_cast< float >( cells ) );
		// The range is tested before the cast, which would be undefined for huge or infinite
		// values. A scale with no cells divides to infinity, becomes stride 0 and is refused.
		const int stride = ( stride_f >= 1.f && stride_f < static_cast< float >( INT_MAX ) ) ? static_cast< int >( stride_f ) : 0;
		KX_ASSERT_GT( stride, 0 ) << std::string( "stride" );
		// The cells per line, by which scaleDecode divides; an input narrower than the stride
		// would make it 0.
		const int grid_width = m_InputW / stride;
		KX_ASSERT_GT( grid_width, 0 ) << std::string( "grid width" );

		bool decoded = false;

		if( quantized )
		{
			const auto &box_quant = quantGet( *input_boxes[ i ] );
			const auto &prob_quant = quantGet( *input_probs[ i ] );
			const double sb = box_quant.scale, zb = static_cast< double >( box_quant.zero );
			const double sp = prob_quant.scale, zp = static_cast< double >( prob_quant.zero );
			// Moves the logit into the byte domain of this scale, whose class tensor has its own
			// quantisation. With a threshold of 0.5, T is 0 and bytes above the zero point pass.
			// Tq stays fractional, so it needs no clamping to the byte range.
			const double Tq = T / sp + zp;
			const uint8_t *box_values = input_boxes[ i ]->data< uint8_t >();
			decoded = scaleDecode(
				cells, stride, grid_width,
				[ box_values, sb, zb ]( size_t j ) { return static_cast< float >( ( box_values[ j ] - zb ) * sb ); },
				[ Tq ]( uint8_t q ) { return static_cast< double >( q ) > Tq; },
				[ sp, zp ]( uint8_t q ) {
					return 1.f / ( 1.f + std::exp( static_cast< float >( -( ( q - zp ) * sp ) ) ) );
				},
				input_probs[ i ]->data< uint8_t >() );
		}
		else
		{
			const float *box_values = input_boxes[ i ]->data< float >();
			decoded = scaleDecode(
				cells, stride, grid_width, [ box_values ]( size_t j ) { return box_values[ j ]; },
				[ T ]( float v ) { return v > T; }, []( float v ) { return 1.f / ( 1.f + std::exp( -v ) ); },
				input_probs[ i ]->data< float >() );
		}
		// Boxes of earlier cells and scales are already in the output at this point; the failing
		// check ends the frame before they are used.
		if( !decoded )
		{
			KX_ASSERT_LE( current_box.ymin, current_box.ymax );
			KX_ASSERT_LE( current_box.xmin, current_box.xmax );
		}
	}
	decodeTrace( KXTrace::TracingFacility::TypeExit );
}

}  // namespace KX
