/*
 * Constructing this server records a NotImplemented error. Starting and stopping it do nothing, it
 * reports itself as not running on port 0, and sending to a server returns false without touching
 * the response string.
 */
#include "Core/kx_task_server_asio.h"

#include "Utilities/kx_error_handling.h"

namespace KX
{

class CoreTaskServerAsioImpl
{
};

CoreTaskServerAsio::CoreTaskServerAsio( int, bool, const std::string & )
{
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotImplemented, "TCP server: in progress" );
}

CoreTaskServerAsio::~CoreTaskServerAsio() = default;
void CoreTaskServerAsio::start() {}
void CoreTaskServerAsio::stop() {}
bool CoreTaskServerAsio::is_running() const { return false; }
int CoreTaskServerAsio::port() const { return 0; }
bool CoreTaskServerAsio::sendToServer( const std::string &, std::string *, const std::string &, int ) { return false; }

}  // namespace KX
