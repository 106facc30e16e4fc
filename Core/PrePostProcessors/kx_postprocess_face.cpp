/*
 * Turns the score and box tensors of a face detector into JSON records with a box, a score and six
 * landmarks per face. Configuration builds a list of anchor points from the model input size, and
 * the forward pass pairs score i, box row i and anchor i by index, so all three must share one
 * order. Candidates are visited in ranked order, decoded relative to their anchor, filtered by
 * overlap with those already kept, and written out in model input pixels.
 */
#include "Core/PrePostProcessors/kx_postprocess_face.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Core/PrePostProcessors/kx_result_tags.h"
#include "DNN/Net/kx_sw_ops.h"
#include "Utilities/kx_assert.h"

namespace KX
{
namespace
{

constexpr size_t s_landmarkCount = 6;
// Centre x, y, width and height, then an x, y pair per landmark: 4 + 2 * 6 = 16 floats.
constexpr size_t s_boxRecordSize = 4 + 2 * s_landmarkCount;

// The noreturn promise holds only while errorAdd throws for ErrorType::Error; coming back from it
// would be undefined behaviour.
[[noreturn]] void faceInputError( const std::string &text )
{
	ErrorHandling::errorAdd(
		KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter, "Face detection post processor: " + text );
}

}  // namespace

void FacePostprocess::configure( const json &model_params )
{
	Postprocess::configure( model_params );
	// Must precede the size_t casts, where a negative size would wrap to a huge one.
	if( m_InputW < 0 || m_InputH < 0 )
		faceInputError( "the model input size " + std::to_string( m_InputW ) + " x " + std::to_string( m_InputH ) +
			" is negative" );
	calculate_anchors( size_t( m_InputW ), size_t( m_InputH ) );
}

// Appends anchors by layer, then row, then column, with identical copies for each cell. A 128 x
// 128 input gives 16 * 16 * 2 + 8 * 8 * 6 = 896 anchors. Changing this order would pair scores
// with the wrong positions.
void FacePostprocess::calculate_anchors( size_t width, size_t height )
{
	const struct
	{
		size_t stride;
		size_t perCell;
	} layers[] = { { 8, 2 }, { 16, 6 } };
	for( const auto &layer : layers )
	{
		// Rounds up so that a partial cell at the edge still gets anchors: height 100 with stride
		// 8 gives 13 rows.
		const size_t rows = ( height + layer.stride - 1 ) / layer.stride;
		const size_t columns = ( width + layer.stride - 1 ) / layer.stride;
		for( size_t r = 0; r < rows; r++ )
		{
			// The half step puts the anchor at the cell centre: row 3 with stride 8 gives 28.
			const float y = float( ( double( float( r ) ) + 0.5 ) * double( layer.stride ) );
			for( size_t c = 0; c < columns; c++ )
			{
				const float x = float( ( double( float( c ) ) + 0.5 ) * double( layer.stride ) );
				m_anchors.insert( m_anchors.end(), layer.perCell, { x, y } );
			}
		}
	}
}

float FacePostprocess::Intersection_1D( float centre1, float size1, float centre2, float size2 )
{
	const double d = double( size1 + size2 ) * 0.5 - double( std::fabs( centre1 - centre2 ) );
	if( d < 0 )
		return 0;
	// Capping by both sizes covers one span inside the other: sizes 4 and 10 on one centre give d
	// = 7, but the overlap is 4.
	return float( std::min( { d, double( size1 ), double( size2 ) } ) );
}

// Two boxes of zero area give 0 / 0, a NaN that fails the threshold comparison and so counts as no
// overlap.
double FacePostprocess::IOU( const BoundingBox &a, const BoundingBox &b )
{
	const float ix = Intersection_1D( a.x, a.width, b.x, b.width );
	const float iy = Intersection_1D( a.y, a.height, b.y, b.height );
	const float intersection = ix * iy;
	const float unionArea = a.width * a.height + b.width * b.height - intersection;
	return double( intersection ) / double( unionArea );
}

// Compares the candidate with kept entries in order and stops at the first overlap above the
// threshold, where only the higher score survives; on a tie the earlier entry stays.
void FacePostprocess::NonMaxSuppression( std::vector< NMS_Object > &kept, NMS_Object &candidate, double threshold )
{
	for( NMS_Object &entry : kept )
		if( IOU( entry.box, candidate.box ) > threshold )
		{
			if( candidate.score > entry.score )
				entry = candidate;
			return;
		}
	kept.push_back( candidate );
}

json FacePostprocess::forward()
{
	if( m_input.size() < 2 )
		faceInputError( "two input tensors expected, " + std::to_string( m_input.size() ) + " supplied" );

	for( BasicTensor &tensor : m_input )
	{
		// Quantised tensors become float first, because all later reads go through float pointers.
		if( tensor.dataTypeGet() == KX_UINT8 )
			tensor.dequantize< unsigned char, float >();
		if( tensor.dataTypeGet() != KX_FLT )
			faceInputError( "the input tensor #" + std::to_string( tensor.id() ) + " type " + tensor.numpyTypeGet() +
				" is not supported" );
	}

	int input_box_idx = -1, input_class_idx = -1;
	if( m_PostProcessorInputs.empty() )
	{
		// Without configured ids, the tensor whose last dimension is 1 holds the scores and the
		// other one the boxes.
		for( size_t i = 0; i < m_input.size(); i++ )
		{
			if( m_input[ i ].shape().empty() )
				faceInputError( "the input tensor #" + std::to_string( m_input[ i ].id() ) + " has no dimensions" );
			( m_input[ i ].shape().back() == 1 ? input_class_idx : input_box_idx ) = int( i );
		}
	}
	else if( m_PostProcessorInputs.size() == 2 )
	{
		// Configured ids are ordered: boxes first, scores second.
		for( size_t i = 0; i < m_input.size(); i++ )
			if( m_input[ i ].id() == m_PostProcessorInputs[ 0 ] )
				input_box_idx = int( i );
			else if( m_input[ i ].id() == m_PostProcessorInputs[ 1 ] )
				input_class_idx = int( i );
	}
	else
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadValue,
			"Face PostProcessor expects two inputs. Number found specified in JSON: " +
				std::to_string( m_PostProcessorInputs.size() ) );
	KX_ASSERT_NE( input_box_idx, -1 );
	KX_ASSERT_NE( input_class_idx, -1 );

	BasicTensor &scoreTensor = m_input[ size_t( input_class_idx ) ];
	const BasicTensor &boxTensor = m_input[ size_t( input_box_idx ) ];
	float *scores = scoreTensor.data< float >();
	const size_t n = scoreTensor.linear_size();
	if( n > m_anchors.size() )
		faceInputError( std::to_string( n ) + " scores for " + std::to_string( m_anchors.size() ) + " anchors" );
	const std::vector< size_t > &boxShape = boxTensor.shape();
	// The width test comes before the division, so the divisor is at least 16. A 1 x 896 x 16
	// tensor gives 14336 / 16 = 896 rows.
	if( boxShape.size() < 3 || boxShape[ 2 ] < s_boxRecordSize || boxTensor.linear_size() / boxShape[ 2 ] < n )
		faceInputError( "the box tensor #" + std::to_string( boxTensor.id() ) + " needs a row of at least " +
			std::to_string( s_boxRecordSize ) + " values in dimension 2 for each of the " + std::to_string( n ) +
			" scores" );
	const size_t rowSize = boxShape[ 2 ];
	const float *boxes = boxTensor.data< float >();

	// Overwrites the scores in place, so ranking, threshold and reported score all use the softmax
	// values.
	if( m_OutputSoftmaxEn )
		Softmax< float, float >( scores, scores, n );

	std::vector< NMS_Object > kept;
	for( const size_t i : argsort< float >( scores, n, false ) )
	{
		// Stopping here relies on the highest scores coming first. The negated test also stops on
		// a NaN.
		if( !( double( scores[ i ] ) > m_OutputConfThreshold ) )
			break;
		const float *record = boxes + i * rowSize;
		const image_point< float > &anchor = m_anchors[ i ];
		// Box centre and landmarks are offsets from the anchor, while width and height are used as
		// they are.
		NMS_Object candidate{ { anchor.x + record[ 0 ], anchor.y + record[ 1 ], record[ 2 ], record[ 3 ] },
			double( scores[ i ] ), {} };
		for( size_t k = 0; k < s_landmarkCount; k++ )
			candidate.landmarks.push_back( { anchor.x + record[ 4 + 2 * k ], anchor.y + record[ 5 + 2 * k ] } );
		// A threshold of zero or less turns suppression off and keeps each candidate that passed
		// the score test.
		if( m_OutputNMSThreshold > 0 )
			NonMaxSuppression( kept, candidate, m_OutputNMSThreshold );
		else
			kept.push_back( std::move( candidate ) );
	}

	json result = json::array();
	for( const NMS_Object &face : kept )
	{
		const BoundingBox &b = face.box;
		// Converts centre and size to corners: centre 64 with width 20 spans 54 to 74.
		const float halfW = b.width * 0.5f, halfH = b.height * 0.5f;
		json landmarks = json::array();
		for( const auto &p : face.landmarks )
			landmarks.push_back( { { ResultTags::tag_landmark, { double( p.x ), double( p.y ) } } } );
		result.push_back( { { ResultTags::tag_bbox,
								{ elementCast< int64_t >( b.x - halfW ), elementCast< int64_t >( b.y - halfH ),
									elementCast< int64_t >( b.x + halfW ), elementCast< int64_t >( b.y + halfH ) } },
			{ ResultTags::tag_category_id, 0 }, { ResultTags::tag_label, "face" }, { ResultTags::tag_score, face.score },
			{ ResultTags::tag_landmarks, landmarks } } );
	}
	return result;
}

}  // namespace KX
