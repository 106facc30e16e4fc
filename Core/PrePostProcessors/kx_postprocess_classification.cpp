/*
 * Ranks the class scores of the first output tensor and writes the best ones as JSON records. Byte
 * scores become floats first, softmax is applied if enabled, and the walk ends at the top-K count
 * or at the confidence threshold.
 */
#include "Core/PrePostProcessors/kx_postprocess_classification.h"

#include <cmath>

#include "Core/PrePostProcessors/kx_result_tags.h"
#include "DNN/Net/kx_sw_ops.h"
#include "Utilities/kx_assert.h"
#include "Utilities/kx_model_params_read_access.h"

namespace KX
{

void ClassificationPostprocess::configure( const json &model_params )
{
	Postprocess::configure( model_params );
	m_OutputTopK = ModelParamsReadAccess( model_params ).OutputTopK_get( 0 );
	// The class id of the first score must be an int.
	classNumberNarrow( -static_cast< int64_t >( m_OutputClassIDAdjustment ), "OutputClassIDAdjustment", "class id" );
}

json ClassificationPostprocess::forward()
{
	KX_ASSERT_FALSE( m_input.empty() ) << "Classification Postprocessor: no output tensor";
	BasicTensor &scores = m_input[ 0 ];
	if( scores.dataTypeGet() == KX_UINT8 )
		scores.dequantize< unsigned char, float >();
	if( scores.dataTypeGet() != KX_FLT )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotSupported,
			"Classification Postprocessor: not supported output tensor data type " + scores.numpyTypeGet() );

	const int n = static_cast< int >( scores.linear_size() );
	float *s = scores.data< float >();
	const size_t count = n > 0 ? size_t( n ) : 0;
	// Taken before softmax, which preserves the ranking, so the indices remain valid afterwards.
	// The best score sits at the end, hence the backward walk below.
	const std::vector< size_t > order = argsort< float >( s, count, true );
	if( m_OutputSoftmaxEn )
		Softmax< float, float >( s, s, count );

	double threshold = m_OutputConfThreshold;
	int start = 0;
	if( m_OutputTopK != 0 )
	{
		// Top-K ignores the confidence threshold: 0 never exceeds an absolute score. With 1000
		// scores and K = 5, start is 995 and five records result.
		threshold = 0;
		// Low 32 bits, signed, with wrap-around as the 32-bit arithmetic gives.
		start = static_cast< int32_t >( static_cast< uint32_t >( n ) - static_cast< uint32_t >( m_OutputTopK ) );
		if( start < 0 )
			start = 0;
	}

	json result = json::array();
	for( int i = n - 1; i >= start; i-- )
	{
		const int index = static_cast< int >( order[ i ] );
		const double score = s[ index ];
		if( threshold > std::fabs( score ) )
			break;
		// With an adjustment of 1, index 0 becomes category -1 labelled "background" and index 1
		// becomes category 0.
		const int category = classNumberNarrow(
			static_cast< int64_t >( index ) - m_OutputClassIDAdjustment, "OutputClassIDAdjustment", "class id" );
		result.push_back( { { ResultTags::tag_category_id, category },
			{ ResultTags::tag_label, index < m_OutputClassIDAdjustment ? std::string( "background" ) : labelGet( category ) },
			{ ResultTags::tag_score, score } } );
	}
	return result;
}

}  // namespace KX
