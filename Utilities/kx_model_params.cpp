#include "Utilities/kx_model_params.h"

#include <cstring>

namespace KX
{

KXType Sting2KXType( const char *name )
{
	static const struct
	{
		const char *name;
		KXType type;
	} table[] = { { "KX_FLT", KX_FLT }, { "KX_UINT8", KX_UINT8 }, { "KX_INT8", KX_INT8 },
		{ "KX_UINT16", KX_UINT16 }, { "KX_INT16", KX_INT16 }, { "KX_INT32", KX_INT32 }, { "KX_INT64", KX_INT64 },
		{ "KX_DBL", KX_DBL }, { "KX_UINT32", KX_UINT32 }, { "KX_UINT64", KX_UINT64 } };
	if( name )
		for( const auto &entry : table )
			if( std::strcmp( name, entry.name ) == 0 )
				return entry.type;
	return KX_UNDEFINED;
}

}  // namespace KX
