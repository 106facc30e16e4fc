// The model parameter parser and the merge of a client's "config" overrides. The input is a
// model's parameter text, optionally followed by a NUL byte and the overrides' JSON text. Every
// parameter is read (each input's per-input ones), before and after the merge, and the full view
// is built; after a merge without failure each merged parameter reads back as the overrides
// give it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Utilities/kx_model_params.h"
#include "support/kx_fuzz_support.h"

namespace
{

using KX::json;
using KX::ModelParamsReadAccess;

// Per-input parameters are read for at most this many inputs.
constexpr size_t READ_INPUTS = 4;

template< typename F >
void tolerate( F &&f )
{
	try
	{
		f();
	}
	catch( const std::exception & )
	{
	}
}

void readAll( const ModelParamsReadAccess &p )
{
	size_t inputs = 1;
	tolerate( [ & ] { inputs = std::min( p.sectionSizeGet( KX::SECT_PRE_PROCESS ), READ_INPUTS ); } );
	for( size_t idx = 0; idx < std::max< size_t >( inputs, 1 ); ++idx )
	{
#define KX_MODEL_PARAM( Key, Sect, Type, Default, Mand, Fallback, Override, Listing ) \
	if( idx == 0 || KX_MP_PER_INPUT_##Sect )                                          \
	{                                                                                 \
		tolerate( [ & ] { (void)p.Key##_exist( idx ); } );                            \
		tolerate( [ & ] { (void)p.Key##_get( idx ); } );                              \
	}
#include "Utilities/kx_model_params_table.h"
	}
	tolerate( [ & ] { (void)p.versionCheck( false ); } );
	tolerate( [ & ] { (void)p.fullJsonGet().dump(); } );
}

[[noreturn]] void mergeMismatch( const char *key )
{
	std::fprintf( stderr, "merged parameter %s does not read back as the overrides give it\n", key );
	std::abort();
}

// After a merge without failure, every merged parameter the overrides hold reads back the same.
void mergeCheck( const ModelParamsReadAccess &merged, const ModelParamsReadAccess &from )
{
#define KX_MODEL_PARAM( Key, Sect, Type, Default, Mand, Fallback, Override, Listing ) \
	if( KX_MP_OVR_##Override.merged && from.Key##_exist( 0 ) )                        \
	{                                                                                 \
		if( !( merged.Key##_get( 0 ) == from.Key##_get( 0 ) ) )                       \
			mergeMismatch( #Key );                                                    \
	}
#include "Utilities/kx_model_params_table.h"
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
	const char *text = reinterpret_cast< const char * >( data );
	const void *nul = std::memchr( data, 0, size );
	const size_t modelSize = nul ? size_t( static_cast< const uint8_t * >( nul ) - data ) : size;
	try
	{
		KX::ModelParamsWriter params( std::string( text, modelSize ) );
		readAll( params );
		if( !nul )
			return 0;
		const json overrides = json::parse( text + modelSize + 1, text + size, nullptr, false );
		if( overrides.is_discarded() )
			return 0;
		readAll( ModelParamsReadAccess( overrides ) );
		bool merged = false;
		tolerate( [ & ] {
			params.merge( overrides );
			merged = true;
		} );
		if( merged )
			mergeCheck( params, ModelParamsReadAccess( overrides ) );
		readAll( params );
	}
	catch( const std::exception & )
	{
		// Refused model text.
	}
	return 0;
}
