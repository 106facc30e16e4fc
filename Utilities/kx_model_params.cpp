/*
 * Finds the KXType for a name by comparing it with what KXType2String gives for each value.
 */
#include "Utilities/kx_model_params.h"

#include <cstring>

namespace KX
{

KXType Sting2KXType( const char *name )
{
	// A null name skips the search and gives KX_UNDEFINED.
	if( name )
		for( int t = KX_FLT; t < KX_UNDEFINED; t++ )
			if( std::strcmp( name, KXType2String( static_cast< KXType >( t ) ) ) == 0 )
				return static_cast< KXType >( t );
	return KX_UNDEFINED;
}

}  // namespace KX
