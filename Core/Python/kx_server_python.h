// Python class Server of module Zentrik: an AI server of this process run on a thread of its own.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "Core/Serving/kx_task_server.h"

class Server
{
public:
	// Port (negative: 8778), local zoo folder and protocol ("asio" or "": TCP, "http": HTTP);
	// raises BadParameter "Unknown server protocol specified: <protocol>" for any other protocol.
	// Creates no server and starts no thread.
	Server( int port, const std::string &zoo_dir, const std::string &protocol );

	// Stops and joins a server still held; failures are dropped.
	~Server();

	Server( const Server & ) = delete;
	Server &operator=( const Server & ) = delete;

	// Creates the server and runs its start on a thread of its own; returns once it runs. Raises
	// the server thread's failure, "AI server failed to start on port N" when it ended without
	// running, or when it did not run within kStartTimeoutMs (it is then stopped and joined).
	// Called with the interpreter lock held.
	void start();

	// Waits, with the interpreter lock released, until the server thread ends; raises its failure.
	void wait();

	// Asks the server to stop; with do_wait waits as wait() does and releases the server.
	void stop( bool do_wait );

	// Whether a server is held and it runs.
	bool is_running() const;

	// Exit of a with-block: stops, joins and releases the server; never raises.
	void exit();

	static constexpr int kDefaultPort = 8778;
	static constexpr double kStartTimeoutMs = 3000.0;

private:
	// Raises "AI server failed to start on port N".
	[[noreturn]] void startFailure() const;

	// Drops the server object without the interpreter lock: its destructor waits for its threads.
	void serverRelease();

	// Joins the server thread with the interpreter lock released; the thread's failure is rethrown.
	void threadJoin();

	int m_port;
	std::string m_zooDir;
	KX::ServerType m_type;
	std::shared_ptr< KX::CoreTaskServer > m_server;
	std::shared_future< void > m_thread;  // shared: wait() and stop() may wait on two Python threads
	std::atomic< bool > m_running{ false };
};

namespace KXPython
{

// Registers class Server in module `m`.
void serverPybindDefinitionCreate( pybind11::module_ &m );

}  // namespace KXPython
