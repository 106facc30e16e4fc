#include "Core/Python/kx_server_python.h"

#include <Python.h>

#include <chrono>
#include <thread>

#include "Utilities/kx_error_handling.h"

namespace py = pybind11;

namespace
{

// Releases the interpreter lock for its scope when this thread holds it.
class GilRelease
{
public:
	GilRelease() : m_state( Py_IsInitialized() && PyGILState_Check() ? PyEval_SaveThread() : nullptr ) {}
	~GilRelease()
	{
		if( m_state != nullptr )
			PyEval_RestoreThread( m_state );
	}
	GilRelease( const GilRelease & ) = delete;
	GilRelease &operator=( const GilRelease & ) = delete;

private:
	PyThreadState *m_state;
};

}  // namespace

Server::Server( int port, const std::string &zoo_dir, const std::string &protocol ) :
	m_port( port < 0 ? kDefaultPort : port ), m_zooDir( zoo_dir ), m_type( KX::ServerTypeAsio )
{
	if( protocol == "http" )
		m_type = KX::ServerTypeHttp;
	else if( !protocol.empty() && protocol != "asio" )
		KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::BadParameter,
			"Unknown server protocol specified: " + protocol );
}

Server::~Server()
{
	exit();
	// A thread left behind by a failed start is stopped and joined too.
	if( m_thread.valid() )
	{
		if( m_server )
			m_server->stop();
		try
		{
			threadJoin();
		}
		catch( ... )
		{
		}
	}
	serverRelease();
}

void Server::startFailure() const
{
	KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::OperationFailed,
		"AI server failed to start on port " + std::to_string( m_port ) );
}

void Server::threadJoin()
{
	if( !m_thread.valid() )
		return;
	// Members change only under the interpreter lock; the wait holds a copy of the future.
	std::shared_future< void > thread = m_thread;
	{
		GilRelease release;
		thread.wait();
	}
	m_thread = std::shared_future< void >();
	thread.get();
}

void Server::serverRelease()
{
	std::shared_ptr< KX::CoreTaskServer > server = std::move( m_server );
	GilRelease release;
	server.reset();
}

void Server::start()
{
	if( m_running.load() )
		return;
	serverRelease();  // a server left by stop(False) and wait()
	m_server = KX::CoreTaskServer::create( m_type, m_port, false, m_zooDir );
	if( !m_server )
		startFailure();
	std::shared_ptr< KX::CoreTaskServer > server = m_server;
	m_thread = std::async( std::launch::async, [ server ] { server->start(); } ).share();

	const auto begin = std::chrono::steady_clock::now();
	for( ;; )
	{
		if( server->is_running() )
		{
			m_running.store( true );
			return;
		}
		if( m_thread.wait_for( std::chrono::seconds( 0 ) ) == std::future_status::ready )
		{
			// Ended without running: its stored failure, or a port that could not be bound.
			std::shared_future< void > ended = std::move( m_thread );
			serverRelease();
			ended.get();
			startFailure();
		}
		const double elapsedMs =
			std::chrono::duration< double, std::milli >( std::chrono::steady_clock::now() - begin ).count();
		if( elapsedMs > kStartTimeoutMs )
		{
			server->stop();
			try
			{
				threadJoin();
			}
			catch( ... )
			{
				serverRelease();
				throw;
			}
			serverRelease();
			startFailure();
		}
		std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
	}
}

void Server::wait()
{
	if( !m_server || !m_running.load() || !m_thread.valid() )
		return;
	// The thread has ended either way: the flag is cleared before its failure is raised.
	struct RunningClear
	{
		std::atomic< bool > &flag;
		~RunningClear() { flag.store( false ); }
	} clear{ m_running };
	threadJoin();
}

void Server::stop( bool do_wait )
{
	if( !m_server || !m_running.load() )
		return;
	m_server->stop();
	if( !do_wait )
		return;
	try
	{
		wait();
	}
	catch( ... )
	{
		serverRelease();
		throw;
	}
	serverRelease();
}

bool Server::is_running() const
{
	return m_server && m_server->is_running();
}

void Server::exit()
{
	if( !m_server || !m_running.load() )
		return;
	try
	{
		stop( true );
	}
	catch( ... )
	{
		// A failure of the server thread is dropped: the with-block's own exception goes on.
	}
	serverRelease();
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
