#include "Core/Serving/kx_task_server_http.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "Core/PrePostProcessors/kx_label_dict.h"
#include "Core/Serving/kx_accept_backoff.h"
#include "Core/Serving/kx_core_runtime_async.h"
#include "Core/Serving/kx_data_stream_websocket.h"
#include "Core/Serving/kx_http_router.h"
#include "Core/ModelZoo/kx_model_zoo_cloud.h"
#include "Core/ModelZoo/kx_model_zoo_keeper.h"
#include "Core/ModelZoo/kx_model_zoo_local.h"
#include "Core/Runtime/kx_pipeline_processor_helpers.h"
#include "Core/Runtime/kx_resource_allocator.h"
#include "Core/Serving/kx_server_status_reporter.h"
#include "Core/Serving/kx_websocket_stream_session.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_model_params.h"
#include "Utilities/kx_trace.h"
#include "server/kx_frame_limits.h"

KX_TRACE_GROUP( CoreTaskServerHttp );

namespace KX
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using HttpRequest = http::request< http::string_body >;
using HttpResponse = http::response< http::string_body >;

namespace
{

constexpr size_t kBodyLimit = size_t( 1 ) << 20;         // request bodies above get 413
constexpr size_t kInputLimit = size_t( 64 ) << 20;       // queued stream input that pauses reading
constexpr size_t kWriteLimit = size_t( 64 ) << 20;       // queued stream output that makes results wait
constexpr auto kIdleTimeout = std::chrono::seconds( 60 );        // idle keep-alive connection
constexpr auto kHandshakeTimeout = std::chrono::seconds( 30 );   // WebSocket opening handshake
constexpr auto kStopSlice = std::chrono::milliseconds( 500 );

// Traces an I/O error of the library; normal ends and cancellations are not errors.
void ioErrorTrace( const char *what, const beast::error_code &ec )
{
	if( ec == net::error::operation_aborted || ec == http::error::end_of_stream || ec == websocket::error::closed )
		return;
	KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelBasic, "CoreTaskServerHttp::Beast", "%s: %s", what,
		ec.message().c_str() );
}

// The three CORS headers every reply carries.
template< typename Fields >
void corsAdd( Fields &fields )
{
	fields.set( http::field::access_control_allow_origin, "*" );
	fields.set( http::field::access_control_allow_methods, "*" );
	fields.set( http::field::access_control_allow_headers, "*" );
}

// The remote address of `socket` as text; "" when it has no peer any more.
std::string peerAddressGet( const tcp::socket &socket )
{
	beast::error_code ec;
	const tcp::endpoint ep = socket.remote_endpoint( ec );
	return ec ? std::string() : ep.address().to_string();
}

// Starts `fn` on a new thread with SIGINT and SIGTERM blocked, which only the main thread takes.
std::thread signalFreeThread( std::function< void() > fn )
{
	sigset_t block, old;
	sigemptyset( &block );
	sigaddset( &block, SIGINT );
	sigaddset( &block, SIGTERM );
	pthread_sigmask( SIG_BLOCK, &block, &old );
	std::thread t( std::move( fn ) );
	pthread_sigmask( SIG_SETMASK, &old, nullptr );
	return t;
}

// Threads for work that may block (model resolution, runner start and end, zoo access), so that
// the I/O threads never wait on it. Finished threads are joined as new ones start.
class BlockingJobs
{
public:
	~BlockingJobs() { joinAll(); }

	void run( std::function< void() > fn )
	{
		std::lock_guard< std::mutex > lock( m_jobsMutex );
		prune();
		auto done = std::make_shared< std::atomic< bool > >( false );
		m_jobs.push_back( { signalFreeThread( [ fn = std::move( fn ), done ] {
								 try
								 {
									 fn();
								 }
								 catch( ... )
								 {
									 // Jobs report their own failures; nothing may leave the thread.
								 }
								 *done = true;
							 } ),
			done } );
	}

	// Joins every job, also those started meanwhile.
	void joinAll()
	{
		for( ;; )
		{
			std::list< Job > jobs;
			{
				std::lock_guard< std::mutex > lock( m_jobsMutex );
				jobs.swap( m_jobs );
			}
			if( jobs.empty() )
				return;
			for( Job &job : jobs )
				job.thread.join();
		}
	}

private:
	struct Job
	{
		std::thread thread;
		std::shared_ptr< std::atomic< bool > > done;
	};

	void prune()
	{
		for( auto it = m_jobs.begin(); it != m_jobs.end(); )
			if( *it->done )
			{
				it->thread.join();
				it = m_jobs.erase( it );
			}
			else
				++it;
	}

	std::mutex m_jobsMutex;
	std::list< Job > m_jobs;
};

class HttpSession;
class WsSession;

}  // namespace

class CoreTaskServerHttpImpl
{
public:
	CoreTaskServerHttpImpl( int port, const std::string &zoo_dir );

	void start();
	void stop();

	// The reply of a request that the router sent to a route; any thread.
	void requestHandle( const std::shared_ptr< HttpSession > &session, HttpRequest &&request );

	// Connection table of the stream sessions; false / null once stopping.
	bool tableInsert( const std::shared_ptr< WsSession > &session );
	std::shared_ptr< WsSession > tableErase( WsSession *session );

	BlockingJobs &jobs() { return *m_jobs; }

	ModelZooKeeper::ModelZooLocalPtr m_localZoo;
	ModelZooKeeper::ModelZooCloudPtr m_cloudZoo;
	std::atomic< bool > m_running{ false };
	std::atomic< bool > m_stopRequested{ false };
	std::atomic< int > m_boundPort{ 0 };
	const int m_port;

private:
	// What a route does with a request.
	enum class RouteKind : int { Json, Sleep, Shutdown, Stream };

	struct Route
	{
		RouteKind kind;
		bool blocking;  // runs off the I/O threads
		std::function< json( const HttpRequest &, const HttpRouter::Match &, const std::string &peer ) > fn;
	};

	void routesBuild();
	void routeAdd( http::verb method, const std::string &path, HttpRouter::Param param, RouteKind kind, bool blocking,
		decltype( Route::fn ) fn = nullptr );

	// Sends `status` with `body` as compact JSON text and "Content-Type: application/json".
	static void jsonReply( HttpSession &session, http::status status, std::string &&body, bool stop_after = false );

	// The route's JSON reply: 200 with its result, 500 with the error object of a failure.
	static void jsonRouteRun( const Route &route, HttpSession &session, const HttpRequest &request,
		const HttpRouter::Match &match );

	json modelZooGet();
	json labelDictionaryGet( const std::string &name, bool peer_is_local );

	// Serves on the pool until a stop is requested.
	void serve( tcp::acceptor &acceptor, net::io_context &ioc );

	// Accepts the next connection; after a failure, again once `retry` has paused.
	void doAccept( tcp::acceptor &acceptor, net::io_context &ioc, net::steady_timer &retry );

	std::mutex m_stopMutex;  // guards the stop signalling
	std::condition_variable m_stopCondition;
	std::shared_ptr< CoreServerStatusReporter > m_reporter;

	HttpRouter m_router;
	std::vector< Route > m_routes;  // by the router's index

	std::unique_ptr< BlockingJobs > m_jobs;
	AcceptBackoff m_acceptBackoff;  // touched by the accept chain only, one step at a time
	std::mutex m_tableMutex;  // guards m_table and m_tableClosed
	std::map< WsSession *, std::shared_ptr< WsSession > > m_table;
	bool m_tableClosed = false;
};

namespace
{

// One HTTP connection: requests read one at a time, each answered before the next is read.
class HttpSession : public std::enable_shared_from_this< HttpSession >
{
public:
	HttpSession( tcp::socket &&socket, CoreTaskServerHttpImpl &server ) :
		m_stream( std::move( socket ) ),
		m_server( server ),
		m_timer( m_stream.get_executor() )
	{
		m_peer = peerAddressGet( m_stream.socket() );
	}

	void run()
	{
		net::dispatch( m_stream.get_executor(), beast::bind_front_handler( &HttpSession::doRead, shared_from_this() ) );
	}

	const std::string &peer() const { return m_peer; }

	// Sends `response` from any thread; with stop_after the server is stopped once it went out.
	void reply( HttpResponse &&response, bool stop_after = false )
	{
		auto shared = std::make_shared< HttpResponse >( std::move( response ) );
		net::post( m_stream.get_executor(), [ self = shared_from_this(), shared, stop_after ] {
			self->write( shared, stop_after );
		} );
	}

	// Replies `response` after `us` microseconds; call on the connection's strand.
	void replyAfter( int64_t us, HttpResponse &&response )
	{
		auto shared = std::make_shared< HttpResponse >( std::move( response ) );
		m_timer.expires_after( std::chrono::microseconds( us ) );
		m_timer.async_wait( [ self = shared_from_this(), shared ]( const beast::error_code &ec ) {
			if( !ec )
				self->write( shared, false );
		} );
	}

	// A response with the CORS headers, in the request's version and keep-alive.
	HttpResponse responseMake( http::status status ) const
	{
		HttpResponse res{ status, m_version };
		corsAdd( res );
		res.keep_alive( m_keepAlive );
		return res;
	}

private:
	void doRead()
	{
		m_parser.emplace();
		m_parser->body_limit( kBodyLimit );
		m_stream.expires_after( kIdleTimeout );
		http::async_read(
			m_stream, m_buffer, *m_parser, beast::bind_front_handler( &HttpSession::onRead, shared_from_this() ) );
	}

	void onRead( beast::error_code ec, size_t )
	{
		if( ec == http::error::body_limit )
		{
			m_version = m_parser->get().version();
			m_keepAlive = false;  // the rest of the body is not read
			HttpResponse res = responseMake( http::status::payload_too_large );
			res.prepare_payload();
			m_draining = true;
			write( std::make_shared< HttpResponse >( std::move( res ) ), false );
			return;
		}
		if( ec )
		{
			ioErrorTrace( "read", ec );
			beast::error_code ignored;
			m_stream.socket().shutdown( tcp::socket::shutdown_both, ignored );
			return;
		}
		m_version = m_parser->get().version();
		m_keepAlive = m_parser->get().keep_alive();
		const std::string target( m_parser->get().target() );
		if( websocket::is_upgrade( m_parser->get() ) && target.substr( 0, target.find( '?' ) ) == "/v1/stream" )
		{
			upgrade();
			return;
		}
		m_stream.expires_never();
		m_server.requestHandle( shared_from_this(), m_parser->release() );
	}

	void upgrade();

	// Reads and drops what the peer still sends after a refused body, so that closing does not
	// reset the connection before the peer has read the reply; bounded in bytes and time.
	void drain( size_t drained )
	{
		static constexpr size_t kDrainLimit = size_t( 64 ) << 20;
		if( drained > kDrainLimit )
			return;
		m_stream.expires_after( std::chrono::seconds( 5 ) );
		m_stream.async_read_some( net::buffer( m_scratch ), [ self = shared_from_this(), drained ]( beast::error_code ec, size_t n ) {
			if( !ec )
				self->drain( drained + n );
		} );
	}

	void write( const std::shared_ptr< HttpResponse > &res, bool stop_after )
	{
		m_stream.expires_after( kIdleTimeout );
		http::async_write( m_stream, *res, [ self = shared_from_this(), res, stop_after ]( beast::error_code ec, size_t ) {
			if( stop_after )
				self->m_server.stop();
			if( ec )
			{
				ioErrorTrace( "write", ec );
				return;
			}
			if( !res->keep_alive() )
			{
				beast::error_code ignored;
				self->m_stream.socket().shutdown( tcp::socket::shutdown_send, ignored );
				if( self->m_draining )
					self->drain( 0 );
				return;
			}
			self->doRead();
		} );
	}

	beast::tcp_stream m_stream;
	beast::flat_buffer m_buffer;
	std::optional< http::request_parser< http::string_body > > m_parser;
	CoreTaskServerHttpImpl &m_server;
	net::steady_timer m_timer;
	std::string m_peer;
	unsigned m_version = 11;
	bool m_keepAlive = true;
	bool m_draining = false;
	char m_scratch[ 16384 ];
};

// One WebSocket stream connection: its reads, its write queue and its stream session.
class WsSession : public WebSocketPeerIf, public std::enable_shared_from_this< WsSession >
{
public:
	WsSession( tcp::socket &&socket, CoreTaskServerHttpImpl &server, std::string peer ) :
		m_ws( std::move( socket ) ),
		m_server( server ),
		m_peer( std::move( peer ) )
	{}

	~WsSession() override = default;

	void run( HttpRequest &&request )
	{
		m_state = std::make_shared< CoreWebSocketStreamSession >( weak_from_this(), m_server.m_localZoo,
			m_server.m_cloudZoo, CoreTaskServer::isLocalPeer( m_peer ), kInputLimit );
		beast::get_lowest_layer( m_ws ).expires_never();
		websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested( beast::role_type::server );
		timeouts.handshake_timeout = kHandshakeTimeout;
		timeouts.idle_timeout = websocket::stream_base::none();
		timeouts.keep_alive_pings = false;
		m_ws.set_option( timeouts );
		m_ws.set_option( websocket::stream_base::decorator( []( websocket::response_type &res ) { corsAdd( res ); } ) );
		m_ws.read_message_max( main_protocol::largeFrameLimit() );
		// One frame per message: fragments of the default write buffer (4 KiB) would cost a write
		// and a completion each.
		m_ws.auto_fragment( false );
		auto req = std::make_shared< HttpRequest >( std::move( request ) );
		m_ws.async_accept( *req, [ self = shared_from_this(), req ]( beast::error_code ec ) { self->onAccept( ec ); } );
	}

	void messageSend( std::string &&bytes, bool binary, bool wait ) override
	{
		{
			std::unique_lock< std::mutex > lock( m_sendMutex );
			if( wait )
				m_sendRoom.wait( lock, [ this ] { return m_gone || m_pendingBytes <= kWriteLimit; } );
			if( m_gone )
				return;
			m_pendingBytes += bytes.size();
			m_outgoing.push_back( { std::move( bytes ), binary } );
			// A write in progress takes the message on when it completes.
			if( m_writing )
				return;
			m_writing = true;
		}
		net::post( m_ws.get_executor(), beast::bind_front_handler( &WsSession::doWrite, shared_from_this() ) );
	}

	void inputDrained() override
	{
		net::post( m_ws.get_executor(), [ self = shared_from_this() ] {
			if( self->m_paused && !self->m_readEnded )
			{
				self->m_paused = false;
				self->doRead();
			}
		} );
	}

	// At stop: the input ends, sends are dropped and waiting writers go on. Never blocks.
	void abort()
	{
		m_state->abort();
		goneMark();
	}

	CoreWebSocketStreamSession &state() { return *m_state; }

private:
	struct Outgoing
	{
		std::string bytes;
		bool binary = true;
	};

	void onAccept( beast::error_code ec )
	{
		if( ec )
		{
			ioErrorTrace( "accept", ec );
			goneMark();
			return;
		}
		if( !m_server.tableInsert( shared_from_this() ) )
		{
			goneMark();
			return;
		}
		KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelDetailed, "CoreTaskServerHttp::onopen",
			"Opened connection from %s (%p)", m_peer.c_str(), static_cast< void * >( this ) );
		doRead();
	}

	void doRead()
	{
		m_ws.async_read( m_buffer, beast::bind_front_handler( &WsSession::onRead, shared_from_this() ) );
	}

	void onRead( beast::error_code ec, size_t )
	{
		if( ec )
		{
			readLoopEnd( ec );
			return;
		}
		std::string message = beast::buffers_to_string( m_buffer.data() );
		m_buffer.consume( m_buffer.size() );
		const bool binary = m_ws.got_binary();
		KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelDetailed, "CoreTaskServerHttp::onmessage",
			"Received %s message (size %zu bytes) from %s (%p)", binary ? "binary" : "text", message.size(),
			m_peer.c_str(), static_cast< void * >( this ) );
		switch( m_state->messageHandle( message, binary ) )
		{
		case CoreWebSocketStreamSession::Next::Read:
			doRead();
			break;
		case CoreWebSocketStreamSession::Next::Pause:
			m_paused = true;
			break;
		case CoreWebSocketStreamSession::Next::Configure:
			m_server.jobs().run( [ self = shared_from_this(), message = std::move( message ) ] {
				self->m_state->configure( message );
				net::post( self->m_ws.get_executor(), [ self ] {
					if( !self->m_readEnded )
						self->doRead();
				} );
			} );
			break;
		}
	}

	// Close handling: the session ends off the I/O threads, after the frames already queued; it
	// stays in the table meanwhile, so that a stop aborts it.
	void readLoopEnd( const beast::error_code &ec )
	{
		ioErrorTrace( "read", ec );
		m_readEnded = true;
		goneMark();
		KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelDetailed, "CoreTaskServerHttp::onclose",
			"Closed connection from %s (%p)", m_peer.c_str(), static_cast< void * >( this ) );
		m_server.jobs().run( [ self = shared_from_this() ] {
			self->m_state->end();
			self->m_server.tableErase( self.get() );
		} );
	}

	// Writes the oldest queued message; on the connection's strand, one write at a time.
	void doWrite()
	{
		{
			std::lock_guard< std::mutex > lock( m_sendMutex );
			if( m_outgoing.empty() || m_gone )
			{
				m_writing = false;
				return;
			}
			m_current = std::move( m_outgoing.front() );
			m_outgoing.pop_front();
		}
		m_ws.binary( m_current.binary );
		m_ws.async_write(
			net::buffer( m_current.bytes ), beast::bind_front_handler( &WsSession::onWrite, shared_from_this() ) );
	}

	void onWrite( beast::error_code ec, size_t )
	{
		if( ec )
		{
			ioErrorTrace( "write", ec );
			goneMark();
		}
		{
			std::lock_guard< std::mutex > lock( m_sendMutex );
			m_pendingBytes -= std::min( m_current.bytes.size(), m_pendingBytes );
		}
		m_current = Outgoing{};
		m_sendRoom.notify_all();
		doWrite();
	}

	// Sends stop: queued messages are dropped and waiting writers go on.
	void goneMark()
	{
		{
			std::lock_guard< std::mutex > lock( m_sendMutex );
			m_gone = true;
			m_outgoing.clear();
			m_pendingBytes = 0;
		}
		m_sendRoom.notify_all();
	}

	websocket::stream< beast::tcp_stream > m_ws;
	beast::flat_buffer m_buffer;
	CoreTaskServerHttpImpl &m_server;
	const std::string m_peer;
	std::shared_ptr< CoreWebSocketStreamSession > m_state;

	// On the connection's strand.
	Outgoing m_current;  // the message being written
	bool m_paused = false;
	bool m_readEnded = false;

	std::mutex m_sendMutex;  // guards the members below
	std::condition_variable m_sendRoom;
	std::deque< Outgoing > m_outgoing;  // queued, oldest first
	size_t m_pendingBytes = 0;          // queued and being written
	bool m_writing = false;             // a write is posted or in progress
	bool m_gone = false;
};

void HttpSession::upgrade()
{
	std::make_shared< WsSession >( m_stream.release_socket(), m_server, m_peer )->run( m_parser->release() );
}

}  // namespace

CoreTaskServerHttpImpl::CoreTaskServerHttpImpl( int port, const std::string &zoo_dir ) : m_port( port )
{
	m_localZoo = ModelZooKeeper::instance().localZooGet( zoo_dir );
	m_cloudZoo = ModelZooKeeper::instance().cloudZooGet( port );
	m_localZoo->rescanModelZooDir();
	m_cloudZoo->rescanModelZooDir();
	routesBuild();
}

void CoreTaskServerHttpImpl::routeAdd( http::verb method, const std::string &path, HttpRouter::Param param,
	RouteKind kind, bool blocking, decltype( Route::fn ) fn )
{
	m_router.add( method, path, param );
	m_routes.push_back( Route{ kind, blocking, std::move( fn ) } );
}

void CoreTaskServerHttpImpl::routesBuild()
{
	using P = HttpRouter::Param;
	routeAdd( http::verb::get, "/v1/modelzoo", P::None, RouteKind::Json, true,
		[ this ]( const HttpRequest &, const HttpRouter::Match &, const std::string & ) { return modelZooGet(); } );
	routeAdd( http::verb::get, "/v1/label_dictionary/", P::Rest, RouteKind::Json, true,
		[ this ]( const HttpRequest &, const HttpRouter::Match &m, const std::string &peer ) {
			return labelDictionaryGet( m.text, CoreTaskServer::isLocalPeer( peer ) );
		} );
	routeAdd( http::verb::get, "/v1/system_info", P::None, RouteKind::Json, true,
		[]( const HttpRequest &, const HttpRouter::Match &, const std::string & ) {
			return CoreResourceAllocator::instance().systemInfo();
		} );
	routeAdd( http::verb::post, "/v1/trace_manage", P::None, RouteKind::Json, false,
		[]( const HttpRequest &req, const HttpRouter::Match &, const std::string & ) {
			return CoreRuntimeAsync::traceManage( JsonHelper::parse( req.body(), KX_LOCATION ) );
		} );
	routeAdd( http::verb::post, "/v1/zoo_manage", P::None, RouteKind::Json, true,
		[]( const HttpRequest &req, const HttpRouter::Match &, const std::string &peer ) {
			CoreTaskServer::checkRemote( peer, "model zoo management" );
			return ModelZooKeeper::instance().zooManage( JsonHelper::parse( req.body(), KX_LOCATION ) );
		} );
	routeAdd( http::verb::post, "/v1/sleep/", P::Double, RouteKind::Sleep, false );
	routeAdd( http::verb::post, "/v1/shutdown", P::None, RouteKind::Shutdown, false,
		[]( const HttpRequest &, const HttpRouter::Match &, const std::string &peer ) {
			CoreTaskServer::checkRemote( peer, "shutdown" );
			return json();
		} );
	routeAdd( http::verb::get, "/v1/stream", P::None, RouteKind::Stream, false );
}

void CoreTaskServerHttpImpl::jsonReply( HttpSession &session, http::status status, std::string &&body, bool stop_after )
{
	HttpResponse res = session.responseMake( status );
	res.set( http::field::content_type, "application/json" );
	res.body() = std::move( body );
	res.prepare_payload();
	session.reply( std::move( res ), stop_after );
}

void CoreTaskServerHttpImpl::jsonRouteRun(
	const Route &route, HttpSession &session, const HttpRequest &request, const HttpRouter::Match &match )
{
	std::string body;
	try
	{
		body = route.fn( request, match, session.peer() ).dump( -1, ' ', false, json::error_handler_t::strict );
	}
	catch( const std::exception &e )
	{
		jsonReply( session, http::status::internal_server_error,
			CoreProcessorHelper::errorCreate( e.what(), nullptr ).dump( -1, ' ', false, json::error_handler_t::replace ) );
		return;
	}
	// The shutdown reply goes out before the server stops.
	jsonReply( session, http::status::ok, std::move( body ), route.kind == RouteKind::Shutdown );
}

json CoreTaskServerHttpImpl::modelZooGet()
{
	json result;
	for( const json &entry : m_localZoo->modelListGet() )
		result[ entry.at( "name" ).get< std::string >() ] =
			JsonHelper::parse( entry.at( "ModelParams" ).get< std::string >(), KX_LOCATION );
	return result;
}

json CoreTaskServerHttpImpl::labelDictionaryGet( const std::string &name, bool peer_is_local )
{
	const json request = { { "name", name } };
	const ModelParamsWriter params = ModelZooKeeper::modelInfoGet( request, m_localZoo, m_cloudZoo, peer_is_local );
	return *ClassLabelsRegistry::instance().dictionaryGet( params.LabelsPath_get( 0 ) );
}

void CoreTaskServerHttpImpl::requestHandle( const std::shared_ptr< HttpSession > &session, HttpRequest &&request )
{
	const HttpRouter::Match match = m_router.match( request.method(), std::string( request.target() ) );
	if( match.outcome != HttpRouter::Outcome::Found )
	{
		http::status status = http::status::not_found;
		if( match.outcome == HttpRouter::Outcome::MethodNotAllowed )
			status = request.method() == http::verb::options ? http::status::no_content : http::status::method_not_allowed;
		HttpResponse res = session->responseMake( status );
		if( !match.allow.empty() )
			res.set( http::field::allow, match.allow );
		res.prepare_payload();
		session->reply( std::move( res ) );
		return;
	}

	const Route &route = m_routes[ match.route ];
	switch( route.kind )
	{
	case RouteKind::Sleep:
	{
		HttpResponse res = session->responseMake( http::status::ok );
		res.prepare_payload();
		// Only finite times wait, as whole microseconds within the signed 32-bit range.
		const double us = std::isfinite( match.number ) ? std::trunc( match.number * 1000.0 ) : 0.0;
		if( us >= 1.0 )
			session->replyAfter( static_cast< int64_t >( std::min( us, double( INT32_MAX ) ) ), std::move( res ) );
		else
			session->reply( std::move( res ) );
		return;
	}
	case RouteKind::Stream:
		jsonReply( *session, http::status::bad_request,
			CoreProcessorHelper::errorCreate( "AI HTTP server: /v1/stream takes WebSocket connections only", nullptr ).dump() );
		return;
	case RouteKind::Json:
	case RouteKind::Shutdown:
		break;
	}

	auto shared = std::make_shared< HttpRequest >( std::move( request ) );
	auto work = [ session, shared, match, &route ] { jsonRouteRun( route, *session, *shared, match ); };
	if( route.blocking )
		m_jobs->run( std::move( work ) );
	else
		work();
}

bool CoreTaskServerHttpImpl::tableInsert( const std::shared_ptr< WsSession > &session )
{
	std::lock_guard< std::mutex > lock( m_tableMutex );
	if( m_tableClosed )
		return false;
	m_table.emplace( session.get(), session );
	return true;
}

std::shared_ptr< WsSession > CoreTaskServerHttpImpl::tableErase( WsSession *session )
{
	std::lock_guard< std::mutex > lock( m_tableMutex );
	const auto it = m_table.find( session );
	if( it == m_table.end() )
		return nullptr;
	std::shared_ptr< WsSession > found = std::move( it->second );
	m_table.erase( it );
	return found;
}

void CoreTaskServerHttpImpl::stop()
{
	KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelBasic, "CoreTaskServerHttp::stop", "%d", m_port );
	{
		std::lock_guard< std::mutex > lock( m_stopMutex );
		m_stopRequested = true;
	}
	m_stopCondition.notify_all();
}

void CoreTaskServerHttpImpl::doAccept( tcp::acceptor &acceptor, net::io_context &ioc, net::steady_timer &retry )
{
	acceptor.async_accept(
		net::make_strand( ioc ), [ this, &acceptor, &ioc, &retry ]( beast::error_code ec, tcp::socket socket ) {
			if( ec == net::error::operation_aborted )
				return;
			if( ec )
			{
				if( m_acceptBackoff.failed( ec ) )
					ioErrorTrace( "accept", ec );
				AcceptBackoff::pauseThen( retry, [ this, &acceptor, &ioc, &retry ] { doAccept( acceptor, ioc, retry ); } );
				return;
			}
			m_acceptBackoff.accepted();
			beast::error_code ignored;
			socket.set_option( tcp::no_delay( true ), ignored );
			std::make_shared< HttpSession >( std::move( socket ), *this )->run();
			doAccept( acceptor, ioc, retry );
		} );
}

void CoreTaskServerHttpImpl::start()
{
	KX_TRACE_SCOPE( CoreTaskServerHttp, KXTrace::LevelBasic, "CoreTaskServerHttp::start", "port = %d", m_port );
	struct RunningReset
	{
		std::atomic< bool > &running;
		~RunningReset() { running = false; }
	} runningReset{ m_running };

	net::io_context ioc;
	tcp::acceptor acceptor( ioc );
	try
	{
		const tcp::endpoint endpoint( net::ip::address_v4::any(), static_cast< unsigned short >( m_port ) );
		acceptor.open( endpoint.protocol() );
		acceptor.set_option( net::socket_base::reuse_address( true ) );
		acceptor.bind( endpoint );
		acceptor.listen( net::socket_base::max_listen_connections );
		m_boundPort = acceptor.local_endpoint().port();
	}
	catch( const std::exception &e )
	{
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			"AI HTTP server: cannot listen on port " + std::to_string( m_port ) + ": " + e.what() );
	}
	// Registered with the port bound, which port 0 only tells now.
	m_reporter = CoreServerStatusReporter::acquireForServer( "http", m_boundPort.load() );
	serve( acceptor, ioc );
}

void CoreTaskServerHttpImpl::serve( tcp::acceptor &acceptor, net::io_context &ioc )
{
	{
		std::lock_guard< std::mutex > lock( m_tableMutex );
		m_tableClosed = false;
	}
	m_jobs = std::make_unique< BlockingJobs >();
	auto work = net::make_work_guard( ioc );
	// Outlives its waits: the I/O threads are joined before it goes.
	net::steady_timer retry( ioc );
	doAccept( acceptor, ioc, retry );

	const size_t count = std::max( 2u, std::thread::hardware_concurrency() );
	std::vector< std::thread > threads;
	for( size_t i = 0; i < count; i++ )
		threads.push_back( signalFreeThread( [ &ioc ] {
			for( ;; )
			{
				try
				{
					ioc.run();
					return;
				}
				catch( const std::exception &e )
				{
					KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelBasic, "CoreTaskServerHttp::Beast", "%s", e.what() );
				}
			}
		} ) );
	m_running = true;

	{
		std::unique_lock< std::mutex > lock( m_stopMutex );
		while( !m_stopRequested )
			m_stopCondition.wait_for( lock, kStopSlice, [ this ] { return m_stopRequested.load(); } );
	}

	// Inputs end and sends stop before the I/O threads do, so that no runner waits on them.
	std::map< WsSession *, std::shared_ptr< WsSession > > sessions;
	{
		std::lock_guard< std::mutex > lock( m_tableMutex );
		m_tableClosed = true;
		sessions.swap( m_table );
	}
	for( auto &entry : sessions )
		entry.second->abort();
	work.reset();
	ioc.stop();
	for( std::thread &t : threads )
		t.join();
	for( auto &entry : sessions )
		entry.second->state().end();
	sessions.clear();
	m_jobs->joinAll();
	beast::error_code ignored;
	acceptor.close( ignored );
}

CoreTaskServerHttp::CoreTaskServerHttp( int port, bool start_now, const std::string &zoo_dir ) :
	m_impl( std::make_unique< CoreTaskServerHttpImpl >( port, zoo_dir ) )
{
	if( start_now )
		start();
}

CoreTaskServerHttp::~CoreTaskServerHttp() = default;

void CoreTaskServerHttp::start()
{
	m_impl->start();
}

void CoreTaskServerHttp::stop()
{
	m_impl->stop();
}

bool CoreTaskServerHttp::is_running() const
{
	return m_impl->m_running;
}

int CoreTaskServerHttp::port() const
{
	return m_impl->m_running ? m_impl->m_boundPort.load() : m_impl->m_port;
}

bool CoreTaskServerHttp::sendToServer( const std::string &, std::string *, const std::string &, int )
{
	return false;
}

}  // namespace KX
