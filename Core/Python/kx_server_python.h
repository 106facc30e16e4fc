// Python class Server of module Zentrik: an AI server of this process run on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

#include <pybind11/pybind11.h>

#include "Core/Serving/kx_task_server.h"

class Server
{
public:
	// Port (negative: 8778), local zoo folder and protocol ("asio" or "": TCP, "http": HTTP);
	// raises BadParameter "Unknown server protocol specified: <protocol>" for any other protocol,
	// and as KX::CoreTaskServer::portCheck for a port above 65535. Creates no server and starts no
	// thread.
	Server( int port, const std::string &zoo_dir, const std::string &protocol );

	// Stops and joins a server still held; failures are dropped.
	~Server();

	Server( const Server & ) = delete;
	Server &operator=( const Server & ) = delete;

	// Start, stop and exit of several Python threads take turns; each of them, wait and
	// is_running run with the interpreter lock released. In a forked child each method but
	// is_running decides by the owning process before it takes any lock of this object: while a
	// server of the parent is held or a call of the parent was under way at the fork, start and
	// wait raise RuntimeError, and stop, exit and the destructor keep the parent's parts for good
	// and return at once, leaving the object to be started afresh in the child.

	// Creates the server and runs its start on a thread of its own; returns once it runs. Returns
	// at once, starting nothing, while the running flag of an earlier start is set: while that
	// server runs, and also after stop(False), with nothing running, until wait() or stop(). Raises the
	// server thread's failure, "AI server failed to start on port N" when it ended without
	// running, or when it did not run within kStartTimeoutMs (it is then stopped and joined); in a
	// forked child, RuntimeError for parts of the parent.
	void start();

	// Waits until the server thread ends (another thread's stop ends it); raises its failure, and
	// in a forked child for parts of its parent. On the main thread the interpreter's signal handlers run meanwhile: what they raise
	// (KeyboardInterrupt on Ctrl-C) leaves the wait at once, the server still running.
	void wait();

	// Asks a started server to stop; with do_wait joins its thread, raises its failure and
	// releases the server. Returns at once when no server was started.
	void stop( bool do_wait );

	// Whether a server is held and it runs; answers at once in every state, also while another
	// thread's stop waits for the server's connections.
	bool is_running() const;

	// Exit of a with-block: stops, joins and releases the server; never raises.
	void exit();

	static constexpr int kDefaultPort = 8778;
	static constexpr double kStartTimeoutMs = 3000.0;

private:
	// Raises "AI server failed to start on port N".
	[[noreturn]] void startFailure() const;

	// Replaces the server held (read without the state mutex by is_running, so always through
	// here, with the state mutex held) and returns the one replaced.
	std::shared_ptr< KX::CoreTaskServer > serverSwap( std::shared_ptr< KX::CoreTaskServer > server );

	// Interpreter lock held, no lock of this object taken (first thing in each method but
	// is_running): in a forked child, whether a server of the parent is held or a call of the
	// parent was under way at the fork. Otherwise notes this process as the owner and returns false.
	bool parentHeld();

	// As parentHeld; raises RuntimeError "<what>: made by the parent process; ..." where it holds.
	void parentRefuse( const char *what );

	// As parentHeld; where it holds, keeps the parent's server, thread and state mutex for good
	// (KXPython::foreignKeep), neither stopping nor joining them, leaves the object empty and this
	// process's, and returns true.
	bool parentsLeave();

	// Counts a call of this process from before it takes the state mutex until after it let it go.
	class CallCount
	{
	public:
		explicit CallCount( std::atomic< int > &calls );
		~CallCount();
		CallCount( const CallCount & ) = delete;
		CallCount &operator=( const CallCount & ) = delete;

	private:
		std::atomic< int > &m_calls;
	};

	// State mutex held: takes the server and its thread out, stops the server, joins the
	// thread, releases the server and raises the thread's failure.
	void threadEnd();

	int m_port;
	std::string m_zooDir;
	KX::ServerType m_type;
	// Guards m_server's changes, m_thread, m_generation and m_running's changes. Swapped for a
	// fresh one only by parentsLeave: a thread of the parent may have held it at the fork.
	std::shared_ptr< std::mutex > m_stateMutex = std::make_shared< std::mutex >();
	std::shared_ptr< KX::CoreTaskServer > m_server;  // changed by serverSwap only
	std::shared_future< void > m_thread;  // shared: wait() and stop() may wait on two Python threads
	uint64_t m_generation = 0;  // counts starts, so that a wait() ends only the thread it waited for
	std::atomic< bool > m_running{ false };
	// The process whose server, thread and calls the object holds; set with the interpreter lock
	// held, before a call takes any lock, and kept while anything of it may be held or under way.
	std::atomic< pid_t > m_owner{ 0 };
	std::atomic< int > m_calls{ 0 };  // calls of m_owner under way (CallCount)
};

namespace KXPython
{

// Registers class Server in module `m`.
void serverPybindDefinitionCreate( pybind11::module_ &m );

}  // namespace KXPython
