/*
 * Validates frame sets by their buffers and size, and derives the expected size from a model's
 * parameters; a count of 0 means unknown and switches the size check off.
 */
#include "client/kx_client_frames.h"

#include <algorithm>
#include <exception>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_model_params.h"

namespace KX
{

void framesCheck( const std::vector< std::vector< char > > &frames, const char *what )
{
	// any_of is false for an empty range, so a set without buffers needs its own test; one empty
	// buffer refuses the whole set.
	if( frames.empty() ||
		std::any_of( frames.begin(), frames.end(), []( const std::vector< char > &f ) { return f.empty(); } ) )
		ErrorHandling::errorAdd(
			KX_LOCATION, ErrorType::Error, KXErrorID::ApiMisuse, std::string( what ) + ": empty input frame" );
}

void frameCountCheck( const std::vector< std::vector< char > > &frames, size_t inputs, const std::string &model_name )
{
	// With inputs 2, a set of 3 buffers raises; with inputs 0 it passes.
	if( inputs > 0 && frames.size() != inputs )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"predict: frame holds " + std::to_string( frames.size() ) + " tensors, model '" + model_name + "' takes " +
				std::to_string( inputs ) + " inputs" );
}

size_t modelInputCountGet( const json &params, const json &overrides )
{
	try
	{
		if( !params.is_object() )
			return 0;
		// Built from dumped text, so the merge leaves the caller's params unchanged.
		ModelParamsWriter merged( params.dump() );
		if( overrides.is_object() && !overrides.empty() )
			merged.merge( overrides );
		// Without the section the document does not tell (a stand-in's reply, say).
		if( !merged.jsonGet().contains( SECT_PRE_PROCESS ) )
			return 0;
		return merged.sectionSizeGet( SECT_PRE_PROCESS );
	}
	catch( const std::exception & )
	{
		return 0;  // the server judges such a document itself
	}
}

void resultThreadWaitRefuse( const char *what )
{
	// This call has to raise: returning from a [[noreturn]] function is undefined behaviour.
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ApiMisuse,
		std::string( what ) + ": called from the result callback, whose thread it would wait for" );
}

}  // namespace KX
