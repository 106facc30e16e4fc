#include "Core/Python/kx_server_python.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <unistd.h>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_forced_unwind.h"
#include "Utilities/Python/kx_python_helpers.h"
#include "Utilities/Python/kx_python_lifecycle.h"

namespace py = pybind11;

Server::Server( int port, const std::string &zoo_dir, const std::string &protocol ) :
	m_port( port < 0 ? kDefaultPort : port ), m_zooDir( zoo_dir ), m_type( KX::ServerTypeAsio )
{
	if( protocol == "http" )
		m_type = KX::ServerTypeHttp;
	else if( !protocol.empty() && protocol != "asio" )
		KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::BadParameter,
			"Unknown server protocol specified: " + protocol );
	KX::CoreTaskServer::portCheck( m_port );
}

Server::~Server()
{
	const KXPython::DestructorGuard guard;
	exit();
}

void Server::startFailure() const
{
	KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::OperationFailed,
		"AI server failed to start on port " + std::to_string( m_port ) );
}

void Server::threadEnd()
{
	std::shared_future< void > thread = std::move( m_thread );
	std::shared_ptr< KX::CoreTaskServer > server = serverSwap( nullptr );
	m_running.store( false );
	if( server )
		server->stop();
	// The server's threads take neither the state mutex nor the interpreter lock: a stop holds
	// the mutex while it joins them, so that a start of another thread waits for the port.
	if( thread.valid() )
		thread.wait();
	server.reset();
	if( thread.valid() )
		thread.get();
}

Server::CallCount::CallCount( std::atomic< int > &calls ) : m_calls( calls )
{
	m_calls.fetch_add( 1 );
}

Server::CallCount::~CallCount()
{
	m_calls.fetch_sub( 1 );
}

bool Server::parentHeld()
{
	// Read without the state mutex: in a forked child no thread of this process has touched the
	// object while the parent's pid is its owner, and the parent's threads are gone.
	if( KXPython::madeByParent( m_owner.load() ) &&
		( m_calls.load() > 0 || std::atomic_load( &m_server ) || m_thread.valid() ) )
		return true;
	m_owner.store( getpid() );
	return false;
}

void Server::parentRefuse( const char *what )
{
	if( parentHeld() )
		KXPython::Lifecycle::parentRefuse( m_owner.load(), what );
}

bool Server::parentsLeave()
{
	if( !parentHeld() )
		return false;
	KXPython::foreignKeep( serverSwap( nullptr ) );
	KXPython::foreignKeep( std::make_shared< std::shared_future< void > >( std::move( m_thread ) ) );
	m_thread = std::shared_future< void >();
	KXPython::foreignKeep( std::move( m_stateMutex ) );
	m_stateMutex = std::make_shared< std::mutex >();
	m_running.store( false );
	m_calls.store( 0 );
	m_owner.store( getpid() );
	return true;
}

void Server::start()
{
	parentRefuse( "start" );
	const CallCount call( m_calls );
	KXPython::releasedRun( [ this ] {
		std::lock_guard< std::mutex > lock( *m_stateMutex );
		if( m_running.load() )
			return;
		serverSwap( nullptr );  // a server left by stop(False) and wait()
		serverSwap( KX::CoreTaskServer::create( m_type, m_port, false, m_zooDir ) );
		if( !m_server )
			startFailure();
		std::shared_ptr< KX::CoreTaskServer > server = m_server;
		m_thread = std::async( std::launch::async, [ server ] { server->start(); } ).share();
		m_generation++;

		const auto begin = std::chrono::steady_clock::now();
		for( ;; )
		{
			if( server->is_running() )
			{
				m_running.store( true );
				return;
			}
			// Ended without running (its stored failure, or a port that could not be bound), or did
			// not come up in time.
			const bool ended = m_thread.wait_for( std::chrono::seconds( 0 ) ) == std::future_status::ready;
			const double elapsedMs =
				std::chrono::duration< double, std::milli >( std::chrono::steady_clock::now() - begin ).count();
			if( ended || elapsedMs > kStartTimeoutMs )
			{
				threadEnd();
				startFailure();
			}
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		}
	} );
}

void Server::wait()
{
	parentRefuse( "wait" );
	const CallCount call( m_calls );
	std::shared_future< void > thread;
	uint64_t generation = 0;
	KXPython::releasedRun( [ & ] {
		std::lock_guard< std::mutex > lock( *m_stateMutex );
		if( !m_server || !m_running.load() || !m_thread.valid() )
			return;
		thread = m_thread;
		generation = m_generation;
	} );
	if( !thread.valid() )
		return;
	// Without the state mutex: a stop of another thread is what ends this wait. Ctrl-C leaves it,
	// the server running on; a later wait joins it.
	KXPython::releasedRun(
		[ &thread ] {
			while( thread.wait_for( KX::WaitPoll::kSlice ) != std::future_status::ready )
				KX::WaitPoll::check();
		},
		KXPython::Signals::Run );
	KXPython::releasedRun( [ & ] {
		std::lock_guard< std::mutex > lock( *m_stateMutex );
		if( generation == m_generation && m_thread.valid() )
		{
			m_thread = std::shared_future< void >();
			m_running.store( false );
		}
	} );
	thread.get();
}

void Server::stop( bool do_wait )
{
	if( parentsLeave() )
		return;
	const CallCount call( m_calls );
	KXPython::releasedRun( [ this, do_wait ] {
		std::lock_guard< std::mutex > lock( *m_stateMutex );
		if( !m_server || !m_running.load() )
			return;
		m_server->stop();
		if( do_wait )
			threadEnd();
	} );
}

std::shared_ptr< KX::CoreTaskServer > Server::serverSwap( std::shared_ptr< KX::CoreTaskServer > server )
{
	return std::atomic_exchange( &m_server, std::move( server ) );
}

bool Server::is_running() const
{
	// Without the state mutex, which a stop holds while it waits out its grace: the server's own
	// query answers at once. A server let go meanwhile ends here, with the interpreter lock released.
	return KXPython::releasedRun( [ this ] {
		const std::shared_ptr< KX::CoreTaskServer > server = std::atomic_load( &m_server );
		return server && server->is_running();
	} );
}

void Server::exit()
{
	try
	{
		if( parentsLeave() )
			return;
		const CallCount call( m_calls );
		KXPython::releasedRun( [ this ] {
			std::lock_guard< std::mutex > lock( *m_stateMutex );
			// Also a server left by stop(False), or a thread whose wait() is still to come.
			threadEnd();
		} );
	}
	KX_FORCED_UNWIND_PASS
	catch( ... )
	{
		// A failure of the server thread is dropped: the with-block's own exception goes on.
	}
}

namespace KXPython
{

void serverPybindDefinitionCreate( py::module_ &m )
{
	py::class_< Server, std::unique_ptr< Server > >( m, "Server" )
		.def( py::init< int, const std::string &, const std::string & >(), py::arg( "tcp_port" ) = Server::kDefaultPort,
			py::arg( "model_zoo_dir" ) = std::string(), py::arg( "protocol" ) = std::string() )
		.def( "start", &Server::start, "Start server thread" )
		.def( "wait", &Server::wait, "Effectively wait until server thread exits" )
		.def( "stop", &Server::stop, py::arg( "do_wait" ) = true, "Stop server thread" )
		.def( "is_running", &Server::is_running, "Check if server is running" )
		.def( "__enter__", []( py::object self ) { return self; } )
		.def(
			"__exit__", []( Server &self, py::object, py::object, py::object ) { self.exit(); }, py::arg( "type" ),
			py::arg( "value" ), py::arg( "traceback" ) );
}

}  // namespace KXPython
