/*
 * Holds what the decoders share: configure reads the common settings and fetches the label
 * dictionary, labelGet turns a class number into text, and LoadInput copies a frame's tensors into
 * m_input for the decoder's forward. Buffers are reused from frame to frame while the tensors keep
 * their layout.
 */
#include "Core/PrePostProcessors/kx_postprocess_base.h"

#include <cstring>
#include <limits>

#include "Utilities/kx_model_params_read_access.h"

namespace KX
{

void Postprocess::configure( const json &model_params )
{
	const ModelParamsReadAccess mp( model_params );
	m_InputW = mp.InputW_get( 0 );
	m_InputH = mp.InputH_get( 0 );
	m_InputC = mp.InputC_get( 0 );
	m_InputN = mp.InputN_get( 0 );
	m_OutputConfThreshold = mp.OutputConfThreshold_get( 0 );
	m_OutputNMSThreshold = mp.OutputNMSThreshold_get( 0 );
	m_OutputSoftmaxEn = mp.OutputSoftmaxEn_get( 0 );
	m_OutputClassIDAdjustment = mp.OutputClassIDAdjustment_get( 0 );
	m_PostProcessorInputs = mp.PostProcessorInputs_get( 0 );

	if( mp.ConfigVersion_get( 0 ) > 1 && m_PostProcessorInputs.empty() )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Postprocess: Incorrect Json Configuration: parameter 'PostProcessorInputs' in section 'POST_PROCESS[0]' "
			"required for ConfigVersion >= 2" );

	// An empty labels path yields an empty dictionary, so labelGet then falls back to the decimal
	// number.
	m_LabelDictionary = ClassLabelsRegistry::instance().dictionaryGet( mp.LabelsPath_get( 0 ) );
}

std::string Postprocess::labelGet( int id ) const
{
	std::string text = std::to_string( id );
	if( m_LabelDictionary && m_LabelDictionary->is_object() )
	{
		const auto found = m_LabelDictionary->find( text );
		if( found != m_LabelDictionary->end() && found->is_string() )
			return found->get< std::string >();
	}
	return text;
}

int Postprocess::classNumberNarrow( int64_t value, const char *parameter, const char *what )
{
	// Checked before the cast, which would otherwise silently change the value.
	if( value < std::numeric_limits< int >::min() || value > std::numeric_limits< int >::max() )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			std::string( "Postprocess: parameter '" ) + parameter + "' makes the " + what + " " + std::to_string( value ) +
				" fall outside the int range" );
	return static_cast< int >( value );
}

bool PostprocessBasicVectorIf::bufferReusable( const BasicTensor &held, const BasicTensor &incoming )
{
	// External buffers are excluded because LoadInput would write into memory the held tensor does
	// not own. A tensor whose type a decoder changed, say from bytes to float, fails the type
	// comparison and is replaced.
	return held.shape() == incoming.shape() && held.linear_size() == incoming.linear_size() &&
		held.type_info() != nullptr && incoming.type_info() != nullptr && *held.type_info() == *incoming.type_info() &&
		held.name() == incoming.name() && held.id() == incoming.id() && !held.external() &&
		( held.data() != nullptr || held.byte_size() == 0 ) && held.byte_size() == incoming.byte_size();
}

void PostprocessBasicVectorIf::LoadInput( const BasicTensorVector &outputs )
{
	if( outputs.size() != m_input.size() )
	{
		// A different tensor count gives no pairing by position, so the whole set is rebuilt from
		// copies.
		m_input.clear();
		m_input.reserve( outputs.size() );
		for( const auto &t : outputs )
			m_input.emplace_back( t );
		return;
	}
	for( size_t i = 0; i < outputs.size(); i++ )
	{
		if( bufferReusable( m_input[ i ], outputs[ i ] ) )
		{
			// Skips memcpy for empty tensors, whose data pointers may be null.
			if( outputs[ i ].byte_size() > 0 )
				std::memcpy( m_input[ i ].data(), outputs[ i ].data(), outputs[ i ].byte_size() );
		}
		else
			m_input[ i ] = BasicTensor( outputs[ i ] );
	}
}

}  // namespace KX
