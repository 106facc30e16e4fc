#include "Utilities/kx_client_structs.h"

#include "Utilities/kx_assert.h"

namespace KX
{

json messagePrepareJson( const json &in )
{
	KX_ASSERT( in.is_object() );
	json out = in;
	if( !out.contains( PROTOCOL_VERSION_TAG ) )
		out[ PROTOCOL_VERSION_TAG ] = PROTOCOL_VERSION;
	return out;
}

ServerAddress::operator std::string() const
{
	return std::string( protocol == HTTP ? "http://" : "" ) + host + ":" + std::to_string( port );
}

}  // namespace KX
