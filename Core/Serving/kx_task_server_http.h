// The HTTP AI server: JSON routes under "/v1/" and the WebSocket stream "/v1/stream", served by
// a pool of I/O threads.
#pragma once

#include <memory>
#include <string>

#include "Core/Serving/kx_task_server.h"

namespace KX
{

class CoreTaskServerHttpImpl;

class CoreTaskServerHttp : public CoreTaskServer
{
public:
	// Takes the keeper's local zoo of `zoo_dir` and cloud zoo and rescans both; with start_now
	// runs start() before returning (then only "/v1/shutdown" can stop it). Raises what the zoos raise.
	CoreTaskServerHttp( int port, bool start_now, const std::string &zoo_dir );

	// Call stop() and let start() return first.
	~CoreTaskServerHttp() override;

	CoreTaskServerHttp( const CoreTaskServerHttp & ) = delete;
	CoreTaskServerHttp &operator=( const CoreTaskServerHttp & ) = delete;

	// Listens on all IPv4 interfaces and serves until stopped; raises when the port cannot be
	// bound or an I/O thread cannot start (the port then free again and a later start possible).
	// Open stream sessions are ended before it returns. A stopped server does not serve again.
	void start() override;

	// Asks start() to end; returns at once.
	void stop() override;

	// True from the moment the port listens until start() ends, by any path.
	bool is_running() const override;

	// The port listened on: the bound port once running (port 0 picks a free one), else the given port.
	int port() const;

	// Sends nothing: this server type takes no commands through a socket call. False.
	static bool sendToServer( const std::string &message, std::string *response, const std::string &host, int port );

private:
	std::unique_ptr< CoreTaskServerHttpImpl > m_impl;
};

}  // namespace KX
