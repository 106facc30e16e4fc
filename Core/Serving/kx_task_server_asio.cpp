#include "Core/Serving/kx_task_server_asio.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Core/PrePostProcessors/kx_label_dict.h"
#include "Core/Serving/kx_accept_backoff.h"
#include "Core/Serving/kx_blocking_jobs.h"
#include "Core/Serving/kx_core_runtime_async.h"
#include "Core/Serving/kx_data_stream_socket.h"
#include "Core/ModelZoo/kx_model_zoo_cloud.h"
#include "Core/ModelZoo/kx_model_zoo_keeper.h"
#include "Core/ModelZoo/kx_model_zoo_local.h"
#include "Core/Runtime/kx_pipeline_processor_helpers.h"
#include "Core/Runtime/kx_resource_allocator.h"
#include "Core/Serving/kx_server_messages.h"
#include "server/kx_stream_errors.h"
#include "Core/Serving/kx_server_status_reporter.h"
#include "Core/Runtime/kx_task_runner.h"
#include "Utilities/kx_deadline.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( CoreTaskServerAsio );

namespace KX
{

namespace
{

using tcp = boost::asio::ip::tcp;
using main_protocol::socket_t;
using Clock = std::chrono::steady_clock;

// How long a stopping server lets its connections end by themselves, and again after their
// read side was shut, before it shuts them down completely.
constexpr auto STOP_GRACE = std::chrono::seconds( 5 );

// Finished connections are pruned once more than this many are held.
constexpr size_t PRUNE_THRESHOLD = 10;

// A duplicate of a connection's descriptor through which a stopping server shuts the connection
// down. Being a descriptor of its own, it can never name a socket that replaced the connection's
// after that one was closed; the connection thread releases it as it ends.
class ConnectionShutter
{
public:
	explicit ConnectionShutter( int fd ) : m_fd( ::dup( fd ) ), m_error( m_fd < 0 ? errno : 0 ) {}
	~ConnectionShutter() { release(); }
	ConnectionShutter( const ConnectionShutter & ) = delete;
	ConnectionShutter &operator=( const ConnectionShutter & ) = delete;

	// SHUT_RD or SHUT_RDWR; nothing once released. SHUT_RDWR also aborts the connection's data
	// stream, so that no work on its frames outlasts the stop.
	void shutdown( int how )
	{
		std::lock_guard< std::mutex > lock( m_fdMutex );
		if( m_fd >= 0 )
			::shutdown( m_fd, how );
		if( how == SHUT_RDWR )
			if( const auto stream = m_stream.lock() )
				stream->abort();
	}

	// The data stream the connection became; the connection's thread sets it.
	void streamSet( std::weak_ptr< CoreDataStreamSocket > stream )
	{
		std::lock_guard< std::mutex > lock( m_fdMutex );
		m_stream = std::move( stream );
	}

	void release()
	{
		std::lock_guard< std::mutex > lock( m_fdMutex );
		if( m_fd >= 0 )
			::close( m_fd );
		m_fd = -1;
		m_stream.reset();
	}

	// Why the duplicate could not be made (out of descriptors, mostly); none when it was.
	boost::system::error_code error() const { return { m_error, boost::system::system_category() }; }

private:
	std::mutex m_fdMutex;  // guards m_fd and m_stream
	int m_fd;
	std::weak_ptr< CoreDataStreamSocket > m_stream;
	const int m_error;
};

struct Connection
{
	HostThread thread;
	std::shared_ptr< ConnectionShutter > shutter;
};

// Reads and drops input frames until the peer closes, sends the empty frame, or the deadline
// passes; never raises.
void inputDrain( socket_t &socket, Clock::time_point deadline )
{
	const int fd = socket.native_handle();
	unsigned char length[ 4 ];
	size_t lengthBytes = 0;  // of the current frame's length field
	uint64_t payloadLeft = 0;
	char scratch[ 16384 ];
	for( ;; )
	{
		const auto left = std::chrono::duration_cast< std::chrono::milliseconds >( deadline - Clock::now() ).count();
		if( left <= 0 )
			return;
		pollfd p{ fd, POLLIN, 0 };
		const int ready = ::poll( &p, 1, static_cast< int >( left ) );
		if( ready < 0 && errno == EINTR )
			continue;
		if( ready <= 0 )
			return;
		size_t want = payloadLeft > 0 ? size_t( std::min< uint64_t >( payloadLeft, sizeof( scratch ) ) ) : 4 - lengthBytes;
		const ssize_t got = ::recv( fd, payloadLeft > 0 ? scratch : reinterpret_cast< char * >( length ) + lengthBytes, want, 0 );
		if( got < 0 && ( errno == EINTR || errno == EAGAIN ) )
			continue;
		if( got <= 0 )
			return;
		if( payloadLeft > 0 )
		{
			payloadLeft -= size_t( got );
			continue;
		}
		lengthBytes += size_t( got );
		if( lengthBytes < 4 )
			continue;
		lengthBytes = 0;
		payloadLeft = ( uint64_t( length[ 0 ] ) << 24 ) | ( uint64_t( length[ 1 ] ) << 16 ) | ( uint64_t( length[ 2 ] ) << 8 ) |
			uint64_t( length[ 3 ] );
		if( payloadLeft == 0 )
			return;
	}
}

// After a stream's error reply: shuts the write side, so the client reads the reply before the
// close, and drains its input, so the close does not reset the connection.
void closeAfterError( socket_t &socket )
{
	boost::system::error_code ignored;
	socket.shutdown( tcp::socket::shutdown_send, ignored );
	inputDrain( socket, Clock::now() + STOP_GRACE );
}

}  // namespace

class CoreTaskServerAsioImpl
{
public:
	CoreTaskServerAsioImpl( int port, const std::string &zoo_dir ) : m_port( port )
	{
		std::tie( m_localZoo, m_cloudZoo ) = ModelZooKeeper::instance().serverZoosOpen( zoo_dir, port );
	}

	void start();
	void stop();
	bool isRunning() const { return m_running; }
	int portGet() const { return m_boundPort != 0 ? m_boundPort.load() : m_port; }

	static bool sendToServer( const std::string &message, std::string *response, const std::string &host, int port );

private:
	using OpHandler = json ( CoreTaskServerAsioImpl::* )( const json &header, socket_t &socket, const std::string &peer );

	void acceptNext();
	void acceptDone( const boost::system::error_code &ec, socket_t socket );
	void acceptFailed( const boost::system::error_code &ec );
	void connectionStart( socket_t socket, int n );
	void connectionLaunch( socket_t socket, int n, std::shared_ptr< ConnectionShutter > shutter );
	void connectionHandle( socket_t socket, int n, ConnectionShutter &shutter );
	void garbageCollect( bool all );
	static void exceptionHandle( const std::exception &e );

	void opStreamHandle( const json &header, socket_t &socket, const std::string &peer, ConnectionShutter &shutter );
	json opModelZoo( const json &header, socket_t &socket, const std::string &peer );
	json opLabelDictHandle( const json &header, socket_t &socket, const std::string &peer );
	json opSystemInfo( const json &header, socket_t &socket, const std::string &peer );
	json opTraceManage( const json &header, socket_t &socket, const std::string &peer );
	json opZooManage( const json &header, socket_t &socket, const std::string &peer );
	json opSleep( const json &header, socket_t &socket, const std::string &peer );
	json opShutdown( const json &header, socket_t &socket, const std::string &peer );

	ModelZooKeeper::ModelZooLocalPtr m_localZoo;
	ModelZooKeeper::ModelZooCloudPtr m_cloudZoo;
	std::atomic< bool > m_stopRequested{ false };
	std::atomic< bool > m_running{ false };
	const int m_port;
	std::atomic< int > m_boundPort{ 0 };
	std::shared_ptr< CoreServerStatusReporter > m_statusReporter;

	// Touched by the thread running start() only.
	std::map< int, Connection > m_connections;
	int m_connectionCounter = 0;
	tcp::acceptor *m_acceptor = nullptr;
	boost::asio::steady_timer *m_retryTimer = nullptr;
	AcceptBackoff m_acceptBackoff;
	std::optional< socket_t > m_waiting;  // accepted, waiting for the descriptor its stop needs

	std::mutex m_stopMutex;  // guards m_context (set while start() runs) and the sleep wake-up
	std::condition_variable m_stopCondition;
	boost::asio::io_context *m_context = nullptr;
};

void CoreTaskServerAsioImpl::exceptionHandle( const std::exception &e )
{
	// Level 0: written whatever the group's level.
	manageTracingFacility( nullptr )->tracePrintfDo( KXTrace::TracingFacility::TypeMessage, "***ERROR", 0, "%s", e.what() );
	std::cout << e.what() << std::endl;
}

void CoreTaskServerAsioImpl::start()
{
	KX_TRACE_SCOPE( CoreTaskServerAsio, 1, "CoreTaskServerAsio::start", "port = %d", m_port );
	boost::asio::io_context context;
	tcp::acceptor acceptor( context );
	boost::asio::steady_timer retryTimer( context );
	try
	{
		const tcp::endpoint endpoint( tcp::v4(), static_cast< unsigned short >( m_port ) );
		acceptor.open( endpoint.protocol() );
		acceptor.set_option( tcp::acceptor::reuse_address( true ) );
		acceptor.bind( endpoint );
		acceptor.listen( 4096 );
		m_boundPort = acceptor.local_endpoint().port();
	}
	catch( const std::exception &e )
	{
		// The caller learns why: the start fails with the system's text.
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			"AI server: cannot listen on port " + std::to_string( m_port ) + ": " + e.what() );
	}
	// Registered with the port bound, which port 0 only tells now; a failure leaves start() before
	// anything is accepted.
	m_statusReporter = CoreServerStatusReporter::acquireForServer( "asio", m_boundPort.load() );
	m_acceptor = &acceptor;
	m_retryTimer = &retryTimer;
	{
		std::lock_guard< std::mutex > lock( m_stopMutex );
		m_context = &context;
	}
	m_running = true;
	m_connectionCounter = 0;
	// stop() stops the context; a stop requested before the context was published is seen here.
	if( !m_stopRequested )
	{
		acceptNext();
		context.run();
	}
	m_waiting.reset();
	{
		std::lock_guard< std::mutex > lock( m_stopMutex );
		m_context = nullptr;
	}
	// The listener stays open, accepting nothing, until every connection has ended.
	garbageCollect( true );
	boost::system::error_code ec;
	acceptor.close( ec );
	m_acceptor = nullptr;
	m_retryTimer = nullptr;
	m_running = false;
}

void CoreTaskServerAsioImpl::stop()
{
	m_stopRequested = true;
	std::lock_guard< std::mutex > lock( m_stopMutex );
	if( m_context != nullptr )
		m_context->stop();
	m_stopCondition.notify_all();
}

void CoreTaskServerAsioImpl::acceptNext()
{
	m_acceptor->async_accept(
		[ this ]( const boost::system::error_code &ec, socket_t socket ) { acceptDone( ec, std::move( socket ) ); } );
}

void CoreTaskServerAsioImpl::acceptDone( const boost::system::error_code &ec, socket_t socket )
{
	const int n = m_connectionCounter++;
	boost::system::error_code ignored;
	if( m_stopRequested )
	{
		socket.shutdown( tcp::socket::shutdown_both, ignored );
		return;
	}
	if( ec )
	{
		acceptFailed( ec );
		AcceptBackoff::pauseThen( *m_retryTimer, [ this ] {
			if( !m_stopRequested )
				acceptNext();
		} );
		return;
	}
	connectionStart( std::move( socket ), n );
}

void CoreTaskServerAsioImpl::acceptFailed( const boost::system::error_code &ec )
{
	if( m_acceptBackoff.failed( ec ) )
		exceptionHandle( boost::system::system_error( ec, "accept" ) );
}

// A connection starts once a stop can shut it down, which takes a descriptor of its own; until
// then it waits, as connections not yet accepted do, and nothing more is accepted.
void CoreTaskServerAsioImpl::connectionStart( socket_t socket, int n )
{
	auto shutter = std::make_shared< ConnectionShutter >( socket.native_handle() );
	if( shutter->error() )
	{
		acceptFailed( shutter->error() );
		m_waiting.emplace( std::move( socket ) );
		AcceptBackoff::pauseThen( *m_retryTimer, [ this, n ] {
			if( m_stopRequested )
				return;
			socket_t waiting = std::move( *m_waiting );
			m_waiting.reset();
			connectionStart( std::move( waiting ), n );
		} );
		return;
	}
	m_acceptBackoff.accepted();
	try
	{
		socket.set_option( tcp::no_delay( true ) );
		connectionLaunch( std::move( socket ), n, std::move( shutter ) );
		KX_TRACE_MESSAGE( CoreTaskServerAsio, 2, "CoreTaskServerAsio::start : async", "launched client %d", n );
	}
	catch( const std::exception &e )
	{
		exceptionHandle( e );
	}
	garbageCollect( false );
	acceptNext();
}

void CoreTaskServerAsioImpl::connectionLaunch( socket_t socket, int n, std::shared_ptr< ConnectionShutter > shutter )
{
	// The place is made first: a thread once started always has one that joins it. A thread that
	// cannot start closes the socket it would have served.
	Connection &connection = m_connections[ n ];
	connection.shutter = shutter;
	try
	{
		// Shared, as a thread's body is copyable.
		auto s = std::make_shared< socket_t >( std::move( socket ) );
		connection.thread = signalFreeThread( [ this, shutter, n, s ] {
			struct Release
			{
				ConnectionShutter &shutter;
				~Release() { shutter.release(); }
			} release{ *shutter };
			connectionHandle( std::move( *s ), n, *shutter );
		} );
	}
	catch( ... )
	{
		m_connections.erase( n );
		throw;
	}
}

void CoreTaskServerAsioImpl::garbageCollect( bool all )
{
	if( !all )
	{
		if( m_connections.size() <= PRUNE_THRESHOLD )
			return;
		KX_TRACE_SCOPE( CoreTaskServerAsio, 2, "CoreTaskServerAsio::start::remove_if" );
		for( auto it = m_connections.begin(); it != m_connections.end(); )
		{
			if( it->second.thread.waitFor( std::chrono::milliseconds( 0 ) ) )
			{
				it->second.thread.join();  // a failure it stored goes with it
				it = m_connections.erase( it );
			}
			else
				++it;
		}
		return;
	}

	// Stopping: a grace to end, then the read side shut (input ends, work in flight finishes),
	// another grace, then both directions.
	auto waitAll = [ this ]( Clock::time_point deadline ) {
		bool allDone = true;
		for( auto &c : m_connections )
		{
			const auto left = std::chrono::ceil< std::chrono::milliseconds >( deadline - Clock::now() );
			allDone = c.second.thread.waitFor( left ) && allDone;
		}
		return allDone;
	};
	if( !waitAll( Clock::now() + STOP_GRACE ) )
	{
		for( auto &c : m_connections )
			c.second.shutter->shutdown( SHUT_RD );
		if( !waitAll( Clock::now() + STOP_GRACE ) )
			for( auto &c : m_connections )
				c.second.shutter->shutdown( SHUT_RDWR );
	}
	for( auto &c : m_connections )
	{
		try
		{
			c.second.thread.get();
		}
		catch( const std::exception &e )
		{
			exceptionHandle( e );
		}
		catch( ... )
		{
			exceptionHandle( std::runtime_error( "Unknown exception in client connection" ) );
		}
	}
	m_connections.clear();
}

void CoreTaskServerAsioImpl::connectionHandle( socket_t socket, int n, ConnectionShutter &shutter )
{
	static const std::map< std::string, OpHandler > handlers = {
		{ "modelzoo", &CoreTaskServerAsioImpl::opModelZoo },
		{ "label_dictionary", &CoreTaskServerAsioImpl::opLabelDictHandle },
		{ "system_info", &CoreTaskServerAsioImpl::opSystemInfo },
		{ "trace_manage", &CoreTaskServerAsioImpl::opTraceManage },
		{ "zoo_manage", &CoreTaskServerAsioImpl::opZooManage },
		{ "sleep", &CoreTaskServerAsioImpl::opSleep },
		{ "shutdown", &CoreTaskServerAsioImpl::opShutdown },
	};

	const std::string peer = main_protocol::peerAddress( socket );
	{
		KX_TRACE_SCOPE( CoreTaskServerAsio, 1, "CoreTaskServerAsio::connectionHandle", "%s, #%d", peer.c_str(), n );
		std::vector< char > buffer;
		for( ;; )
		{
			json reply = json::object();
			bool streamed = false;
			bool lastReply = false;
			try
			{
				uint32_t length = 0;
				if( !main_protocol::lengthRead( socket, length ) || length == 0 )
					break;
				// An oversized command is refused before anything is allocated; the stream of
				// frames cannot be followed past it, so the connection ends after the reply.
				lastReply = length > main_protocol::COMMAND_FRAME_LIMIT;
				main_protocol::lengthCheck( length, main_protocol::COMMAND_FRAME_LIMIT );
				if( main_protocol::payloadRead( socket, length, buffer ) == 0 )
					break;
				const json header = JsonHelper::parse( std::string( buffer.begin(), buffer.end() ), KX_LOCATION );
				if( !header.is_object() )
					ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
						"AI server: Message header from client '" + peer + "' is incorrect" );
				versionCheck( header );
				if( !header.contains( "op" ) )
					ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
						"AI server: Message header from client '" + peer + "' does not contain op" );
				const std::string op = header.at( "op" ).get< std::string >();
				KX_TRACE_SCOPE( CoreTaskServerAsio, 2, "CoreTaskServerAsio::connectionHandle : handle_op", "%s %s",
					peer.c_str(), op.c_str() );
				if( op == "stream" )
				{
					streamed = true;
					opStreamHandle( header, socket, peer, shutter );
					break;
				}
				const auto handler = handlers.find( op );
				if( handler == handlers.end() )
					ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
						"AI server: Unsupported op '" + op + "' requested from client '" + peer + "'." );
				reply = ( this->*handler->second )( header, socket, peer );
			}
			catch( const std::exception &e )
			{
				reply = CoreProcessorHelper::errorCreate( e.what(), nullptr );
			}
			// A failure out of the stream command is answered in the stream's encoding.
			if( !responseSend( socket, reply, streamed ) || lastReply )
				break;
		}
	}
	if( __kx_trace_CoreTaskServerAsio > 0 )
		manageTracingFacility( nullptr )->flushRequest();
}

void CoreTaskServerAsioImpl::opStreamHandle(
	const json &header, socket_t &socket, const std::string &peer, ConnectionShutter &shutter )
{
	std::string error;
	json params;
	try
	{
		params = ModelZooKeeper::modelInfoGet( header, m_localZoo, m_cloudZoo, CoreTaskServer::isLocalPeer( peer ) ).jsonGet();
	}
	catch( const std::exception &e )
	{
		error = e.what();
	}

	std::shared_ptr< CoreDataStreamSocket > stream;
	std::unique_ptr< CoreTaskRunner > runner;
	if( error.empty() )
	{
		stream = std::make_shared< CoreDataStreamSocket >( std::move( socket ), peer );
		if( main_protocol::flagGet( header, main_protocol::STREAM_FAILURE_MARKS_KEY ) )
			stream->errorsMark();
		shutter.streamSet( stream );
		try
		{
			runner = std::make_unique< CoreTaskRunner >( stream, params, CoreTaskRunner::NoThread, 2 );
		}
		catch( const std::exception &e )
		{
			error = e.what();
		}
	}

	if( !error.empty() )
	{
		socket_t &s = stream ? stream->socketGet() : socket;
		if( responseSend( s, CoreProcessorHelper::errorCreate( error, nullptr ), true ) )
			closeAfterError( s );
		return;
	}
	const bool started = runner->Run();
	runner->complete();  // waits until the input has ended and every frame read has its result
	const bool failed = !runner->processorFailureWait( std::chrono::steady_clock::time_point::min() ).empty();
	runner.reset();
	// The set-up error, or the error of a processor that failed as a whole, went out as the
	// stream's error result after every frame's.
	if( !started || failed )
		closeAfterError( stream->socketGet() );
}

json CoreTaskServerAsioImpl::opModelZoo( const json &, socket_t &, const std::string & )
{
	return { { "success", true }, { "modelzoo", m_localZoo->modelListGet() } };
}

json CoreTaskServerAsioImpl::opLabelDictHandle( const json &header, socket_t &, const std::string &peer )
{
	const ModelParamsWriter params =
		ModelZooKeeper::modelInfoGet( header, m_localZoo, m_cloudZoo, CoreTaskServer::isLocalPeer( peer ) );
	const std::string path = jsonGetOptionalValue< std::string >( params.jsonGet(), "POST_PROCESS", 0, "LabelsPath", "" );
	const auto dictionary = ClassLabelsRegistry::instance().dictionaryGet( path );
	return { { "success", true }, { "label_dictionary", *dictionary } };
}

json CoreTaskServerAsioImpl::opSystemInfo( const json &, socket_t &, const std::string & )
{
	return { { "success", true }, { "system_info", CoreResourceAllocator::instance().systemInfo() } };
}

json CoreTaskServerAsioImpl::opTraceManage( const json &header, socket_t &, const std::string & )
{
	return { { "success", true }, { "trace_manage", CoreRuntimeAsync::traceManage( header.value( "args", json() ) ) } };
}

json CoreTaskServerAsioImpl::opZooManage( const json &header, socket_t &, const std::string &peer )
{
	CoreTaskServer::checkRemote( peer, "model zoo management" );
	return { { "success", true }, { "zoo_manage", ModelZooKeeper::instance().zooManage( header.value( "args", json() ) ) } };
}

json CoreTaskServerAsioImpl::opSleep( const json &header, socket_t &, const std::string & )
{
	if( header.contains( "sleep_time_ms" ) )
	{
		const int32_t count = sleepMicrosecondsGet( header.at( "sleep_time_ms" ).get< double >() );
		if( count > 0 )
		{
			std::unique_lock< std::mutex > lock( m_stopMutex );
			m_stopCondition.wait_for( lock, std::chrono::microseconds( count ), [ this ] { return m_stopRequested.load(); } );
		}
	}
	return { { "success", true } };
}

json CoreTaskServerAsioImpl::opShutdown( const json &, socket_t &, const std::string &peer )
{
	CoreTaskServer::checkRemote( peer, "shutdown" );
	stop();
	return { { "success", true } };
}

bool CoreTaskServerAsioImpl::sendToServer( const std::string &message, std::string *response, const std::string &host, int port )
{
	KX_TRACE_SCOPE( CoreTaskServerAsio, 2, "CoreTaskServerAsio::sendToServer", "'%s' -> %s:%d", message.c_str(),
		host.c_str(), port );
	boost::asio::io_context context;
	tcp::resolver resolver( context );
	socket_t socket( context );
	boost::asio::connect( socket, resolver.resolve( host, std::to_string( port ) ) );
	const json value = message.empty() ? json() : JsonHelper::parse( message, KX_LOCATION );
	jsonDataSend( socket, value, false );
	if( response == nullptr )
		return true;
	std::vector< char > buffer;
	if( main_protocol::read( socket, buffer ) == 0 )
	{
		response->clear();
		return false;
	}
	response->assign( buffer.begin(), buffer.end() );
	versionCheck( JsonHelper::parse( *response, KX_LOCATION ) );
	return true;
}

CoreTaskServerAsio::CoreTaskServerAsio( int port, bool start_now, const std::string &zoo_dir ) :
	m_impl( std::make_unique< CoreTaskServerAsioImpl >( port, zoo_dir ) )
{
	if( start_now )
		m_impl->start();
}

CoreTaskServerAsio::~CoreTaskServerAsio() = default;

void CoreTaskServerAsio::start()
{
	m_impl->start();
}

void CoreTaskServerAsio::stop()
{
	m_impl->stop();
}

bool CoreTaskServerAsio::is_running() const
{
	return m_impl->isRunning();
}

int CoreTaskServerAsio::port() const
{
	return m_impl->portGet();
}

bool CoreTaskServerAsio::sendToServer( const std::string &message, std::string *response, const std::string &host, int port )
{
	return CoreTaskServerAsioImpl::sendToServer( message, response, host, port );
}

}  // namespace KX
