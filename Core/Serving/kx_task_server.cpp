/*
 * Picks the server implementation for a given type and holds the port and local-client checks the
 * servers can share. Creating a server and sending a command both check the port before looking at
 * the type, so a bad port raises even for an unknown type.
 */
#include "Core/Serving/kx_task_server.h"

#include "Core/Serving/kx_task_server_asio.h"
#include "Core/Serving/kx_task_server_http.h"
#include "Utilities/kx_error_handling.h"

namespace KX
{

CoreTaskServer::~CoreTaskServer() = default;

void CoreTaskServer::portCheck( int port )
{
	// Port 0 passes; the TCP server then listens on a port the system picks.
	if( port < 0 || port > kPortMax )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"AI server port " + std::to_string( port ) + " is out of range 0 to " + std::to_string( kPortMax ) );
}

std::shared_ptr< CoreTaskServer > CoreTaskServer::create( ServerType type, int port, bool start_now, const std::string &zoo_dir )
{
	portCheck( port );
	switch( type )
	{
	case ServerTypeAsio:
		// With start_now the constructor serves until the server ends, so the caller gets the
		// pointer only afterwards.
		return std::make_shared< CoreTaskServerAsio >( port, start_now, zoo_dir );
	case ServerTypeHttp:
		return std::make_shared< CoreTaskServerHttp >( port, start_now, zoo_dir );
	}
	// Reached only when an integer outside the enumerators was cast to ServerType.
	return nullptr;
}

bool CoreTaskServer::sendToServer( ServerType type, const std::string &message, std::string *response,
	const std::string &host, int port )
{
	portCheck( port );
	// The HTTP server takes no commands through this call.
	if( type == ServerTypeAsio )
		return CoreTaskServerAsio::sendToServer( message, response, host, port );
	return false;
}

bool CoreTaskServer::isLocalPeer( const std::string &peer_address )
{
	return peer_address.find( "127.0.0.1" ) != std::string::npos;
}

void CoreTaskServer::checkRemote( const std::string &peer_address, const char *what )
{
	if( !isLocalPeer( peer_address ) )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotSupported,
			std::string( "Server " ) + what + " from remote client is prohibited" );
}

}  // namespace KX
