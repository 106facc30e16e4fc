/*
 * Converts the four output tensors of a detection graph into a list of labelled boxes in
 * model-input pixels. LoadInput checks the tensors and copies them into three parallel arrays,
 * where one index stands for one detection. forward works on indices into these arrays: it filters
 * by score, suppresses overlaps within each class, merges the classes by score and builds the
 * records. It leaves the arrays unchanged, so a repeated call starts from the same detections.
 * configure derives from the label dictionary the class limit that forward enforces.
 */
#include "Core/PrePostProcessors/kx_postprocess_tf_detection.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>

#include "Core/PrePostProcessors/kx_result_tags.h"
#include "Utilities/kx_assert.h"

namespace KX
{
namespace
{

// Indexed by tensor position in LoadInput, so the order must match that of the inputs.
const char *const s_roles[] = { "boxes", "classes", "probabilities", "total detected objects" };

// Whether a float truncates to a value of int.
bool intRange( float v )
{
	// Both comparisons are false for NaN, so it is refused too. The test has to precede the cast,
	// because converting a float outside the range of int is undefined.
	return v > -2147483649.0f && v < 2147483648.0f;
}

}  // namespace

void TFLiteDetectionPostprocess::configure( const json &model_params )
{
	Postprocess::configure( model_params );
	// Reset first, so that a second configure with a dictionary without usable keys does not keep
	// the old limit.
	m_knownClasses = std::numeric_limits< int >::max();
	int largest = -1;
	for( const auto &label : m_LabelDictionary->items() )
	{
		const std::string &key = label.key();
		// Only keys that labelGet can match: "%d" text of a class number.
		if( key.empty() || key.size() > 9 || !std::all_of( key.begin(), key.end(), ::isdigit ) || !label.value().is_string() )
			continue;
		// At most nine digits reach this call, so the number cannot overflow int. The round trip
		// below then skips keys with leading zeros: "007" gives 7, whose text is "7".
		const int id = std::stoi( key );
		if( std::to_string( id ) == key )
			largest = std::max( largest, id );
	}
	// Only the largest key counts: keys "0" and "90" give a limit of 91, and class 50 passes
	// although it has no entry.
	if( largest >= 0 )
		m_knownClasses = largest + 1;
}

void TFLiteDetectionPostprocess::LoadInput( const BasicTensorVector &input )
{
	KX_ASSERT_EQ( input.size(), 4 ) << std::string( "number of input tensors" );
	const std::vector< size_t > boxes_shape = input[ 0 ].shape();
	const std::vector< size_t > classes_shape = input[ 1 ].shape();
	const std::vector< size_t > probabilities_shape = input[ 2 ].shape();
	const std::vector< size_t > total_objects_shape = input[ 3 ].shape();
	// The ranks are checked first because the code below indexes these shapes directly.
	KX_ASSERT_EQ( boxes_shape.size(), 3 ) << std::string( "shape of boxes tensor" );
	KX_ASSERT_EQ( classes_shape.size(), 2 ) << std::string( "shape of classes tensor" );
	KX_ASSERT_EQ( probabilities_shape.size(), 2 ) << std::string( "shape of probabilities tensor" );
	KX_ASSERT_EQ( total_objects_shape.size(), 1 ) << std::string( "shape of total detected objects tensor" );

	// Every value is read as float: other element types, an empty count or a count that is
	// not a number would be read out of bounds or truncated without meaning.
	for( size_t i = 0; i < input.size(); i++ )
		KX_ASSERT( input[ i ].data< float >() != nullptr )
			<< "TFLite detection: the " << s_roles[ i ] << " tensor must be float32, not " << input[ i ].numpyTypeGet().c_str();
	KX_ASSERT_GT( input[ 3 ].linear_size(), 0 ) << std::string( "size of total detected objects tensor" );
	const float total_objects_value = input[ 3 ].data< float >()[ 0 ];
	// Truncated toward zero below: any value above -1 gives a count of at least 0.
	KX_ASSERT_LTLT( total_objects_value, -1.0f, 2147483648.0f ) << std::string( "total objects found" );
	const int total_objects_found = static_cast< int >( total_objects_value );

	KX_ASSERT_EQ( boxes_shape[ 2 ], 4 ) << std::string( "boxes coordinates" );
	// The count must equal the box dimension, not just stay within it: a count of 10 for 25 box
	// slots fails.
	KX_ASSERT_EQ( total_objects_found, boxes_shape[ 1 ] ) << std::string( "total objects found" )
														 << std::string( "number of boxes" );
	KX_ASSERT_EQ( total_objects_found, classes_shape[ 1 ] ) << std::string( "total objects found" )
														   << std::string( "number of classes" );
	KX_ASSERT_EQ( total_objects_found, probabilities_shape[ 1 ] ) << std::string( "total objects found" )
																 << std::string( "number of probabilities" );

	const size_t n = size_t( total_objects_found );
	// The leading dimension is not compared with 1, so the element counts are checked separately
	// before the raw pointers are read.
	KX_ASSERT_GE( input[ 0 ].linear_size(), 4 * n ) << std::string( "size of boxes tensor" );
	KX_ASSERT_GE( input[ 1 ].linear_size(), n ) << std::string( "size of classes tensor" );
	KX_ASSERT_GE( input[ 2 ].linear_size(), n ) << std::string( "size of probabilities tensor" );
	const float *boxes = input[ 0 ].data< float >();
	const float *classes = input[ 1 ].data< float >();
	const float *scores = input[ 2 ].data< float >();
	for( size_t i = 0; i < n; i++ )
		KX_ASSERT( intRange( classes[ i ] ) ) << "TFLite detection: class identifier " << classes[ i ]
											  << " is not an integer number";

	// The three arrays always get the same length, which forward relies on when it uses one index
	// for all of them.
	m_boxes.resize( n );
	m_classes.resize( n );
	m_scores.resize( n );
	for( size_t i = 0; i < n; i++ )
	{
		// The source order is ymin, xmin, ymax, xmax, while the struct stores x first. The values
		// (-0.1, 0.2, 0.5, 1.3) become xmin 0.2, ymin 0, xmax 1, ymax 0.5.
		const float *b = boxes + 4 * i;
		// A NaN lower corner becomes 0, a NaN upper corner 1.
		m_boxes[ i ] = { b[ 1 ] > 0.0f ? b[ 1 ] : 0.0f, b[ 0 ] > 0.0f ? b[ 0 ] : 0.0f, b[ 3 ] < 1.0f ? b[ 3 ] : 1.0f,
			b[ 2 ] < 1.0f ? b[ 2 ] : 1.0f };
		m_classes[ i ] = static_cast< int >( classes[ i ] );
		m_scores[ i ] = scores[ i ];
	}
}

float TFLiteDetectionPostprocess::IOUCompute( const BoxCornerEnc &a, const BoxCornerEnc &b )
{
	const float area_a = ( a.ymax - a.ymin ) * ( a.xmax - a.xmin );
	const float area_b = ( b.ymax - b.ymin ) * ( b.xmax - b.xmin );
	// Returning here also keeps the division below away from a zero union.
	if( area_a <= 0.0f || area_b <= 0.0f )
		return 0.0f;
	// Each overlap is clamped on its own; otherwise two negative gaps would multiply into a
	// positive intersection. For a full unit box and its right half the result is 0.5 / ( 1 + 0.5
	// - 0.5 ) = 0.5.
	const float h = std::max( std::min( a.ymax, b.ymax ) - std::max( a.ymin, b.ymin ), 0.0f );
	const float w = std::max( std::min( a.xmax, b.xmax ) - std::max( a.xmin, b.xmin ), 0.0f );
	const float intersection = h * w;
	return intersection / ( area_a + area_b - intersection );
}

json TFLiteDetectionPostprocess::forward()
{
	const auto byScore = [ this ]( int a, int b ) { return m_scores[ a ] > m_scores[ b ]; };

	std::map< int, std::vector< int > > byClass;
	// A NaN score fails this comparison and never reaches the sorts, whose ordering it would
	// break.
	for( size_t i = 0; i < m_scores.size(); i++ )
		if( double( m_scores[ i ] ) >= m_OutputConfThreshold )
			byClass[ m_classes[ i ] ].push_back( int( i ) );

	std::vector< int > selection;
	for( auto &entry : byClass )
	{
		std::vector< int > &list = entry.second;
		// Stable, so detections of equal score keep their tensor order.
		std::stable_sort( list.begin(), list.end(), byScore );
		const size_t before = selection.size();
		std::vector< bool > suppressed( list.size(), false );
		size_t suppressedCount = 0;
		// suppressedCount covers kept boxes as well as dropped ones, so the loop ends as soon as
		// every box of the class is decided.
		for( size_t p = 0; p < list.size() && suppressedCount < list.size(); p++ )
		{
			if( suppressed[ p ] )
				continue;
			selection.push_back( list[ p ] );
			suppressed[ p ] = true;
			suppressedCount++;
			// Only kept boxes suppress others. With a threshold of 0.5, if A overlaps B by 0.6, B
			// overlaps C by 0.6 and A overlaps C by 0.3, then A drops B and C stays.
			for( size_t r = p + 1; r < list.size(); r++ )
				if( !suppressed[ r ] &&
					double( IOUCompute( m_boxes[ list[ p ] ], m_boxes[ list[ r ] ] ) ) > m_OutputNMSThreshold )
				{
					suppressed[ r ] = true;
					suppressedCount++;
				}
		}
		// The part before the old size and the newly added part are each in descending order,
		// which the merge needs. On equal scores the lower class number comes first, since the map
		// is walked in ascending order.
		std::inplace_merge( selection.begin(), selection.begin() + before, selection.end(), byScore );
	}

	const float width = float( m_InputW );
	const float height = float( m_InputH );
	json result = json::array();
	for( const int i : selection )
	{
		const BoxCornerEnc &box = m_boxes[ i ];
		// The subtraction is done in 64 bits, because a class number near the limits of int could
		// overflow. With an adjustment of 1, class 1 becomes category 0.
		const int category = classNumberNarrow(
			static_cast< int64_t >( m_classes[ i ] ) - m_OutputClassIDAdjustment, "OutputClassIDAdjustment", "class id" );
		// Only detections that survived the selection are checked, but a single category out of
		// range fails the whole call.
		KX_ASSERT_GE( category, 0 ) << std::string( "found class index" );
		KX_ASSERT_LT( category, m_knownClasses ) << std::string( "found class index" )
												 << std::string( "total number of known classes" );
		result.push_back( { { ResultTags::tag_bbox, { box.xmin * width, box.ymin * height, box.xmax * width, box.ymax * height } },
			{ ResultTags::tag_category_id, category }, { ResultTags::tag_label, labelGet( category ) },
			{ ResultTags::tag_score, m_scores[ i ] } } );
	}
	return result;
}

}  // namespace KX
