/*
 * Keeps the ordinary ends of a connection out of the error trace and reads a peer's address
 * without raising.
 */
#include "Core/Serving/kx_http_server_common.h"

#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( CoreTaskServerHttp );

namespace KX
{

void ioErrorTrace( const char *what, const beast::error_code &ec )
{
	if( ec == net::error::operation_aborted || ec == http::error::end_of_stream || ec == websocket::error::closed )
		return;
	KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelBasic, "CoreTaskServerHttp::Beast", "%s: %s", what,
		ec.message().c_str() );
}

std::string peerAddressGet( const tcp::socket &socket )
{
	// A socket already disconnected reports its error here instead of throwing.
	beast::error_code ec;
	const tcp::endpoint ep = socket.remote_endpoint( ec );
	return ec ? std::string() : ep.address().to_string();
}

}  // namespace KX
