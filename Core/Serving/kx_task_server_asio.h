// The TCP AI server: JSON commands over framed connections, one thread per connection, and the
// "stream" command that turns a connection into a data stream.
#pragma once

#include <memory>
#include <string>

#include "Core/Serving/kx_task_server.h"

namespace KX
{

class CoreTaskServerAsioImpl;

class CoreTaskServerAsio : public CoreTaskServer
{
public:
	// Takes the keeper's local zoo of `zoo_dir` and cloud zoo and rescans both; with start_now
	// runs start() before returning. Raises what the zoos raise.
	CoreTaskServerAsio( int port, bool start_now, const std::string &zoo_dir );

	// Waits for connection threads still running; call stop() and let start() return first.
	~CoreTaskServerAsio() override;

	CoreTaskServerAsio( const CoreTaskServerAsio & ) = delete;
	CoreTaskServerAsio &operator=( const CoreTaskServerAsio & ) = delete;

	void start() override;
	void stop() override;
	bool is_running() const override;

	// The port listened on: the bound port once running (port 0 picks a free one), else the given port.
	int port() const;

	// Sends one command to a TCP server at host:port; see CoreTaskServer::sendToServer.
	static bool sendToServer( const std::string &message, std::string *response, const std::string &host, int port );

private:
	std::unique_ptr< CoreTaskServerAsioImpl > m_impl;
};

}  // namespace KX
