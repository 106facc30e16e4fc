/*
 * Runs the HTTP server: the constructor opens the zoos and fills the route table, start() binds
 * the port and blocks in serve(), and stop() from another thread sets the flag that serve() waits
 * for. Accepted sockets become HttpSession objects, whose requests come back through
 * requestHandle(); a route is answered there, on the calling thread, or as a job of m_jobs. Stream
 * sessions are kept in a table guarded by m_tableMutex, so that the end of a run can abort and end
 * those still open. The zoos and routes are set before any I/O thread exists and are read without
 * a lock afterwards.
 */
#include "Core/Serving/kx_task_server_http.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include "Core/ModelZoo/kx_model_zoo_cloud.h"
#include "Core/ModelZoo/kx_model_zoo_local.h"
#include "Core/PrePostProcessors/kx_label_dict.h"
#include "Core/Runtime/kx_pipeline_processor_helpers.h"
#include "Core/Runtime/kx_resource_allocator.h"
#include "Core/Serving/kx_core_runtime_async.h"
#include "Core/Serving/kx_http_session.h"
#include "Core/Serving/kx_task_server_http_impl.h"
#include "Core/Serving/kx_ws_session.h"
#include "Utilities/kx_deadline.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_model_params.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( CoreTaskServerHttp );

namespace KX
{

namespace
{

// Longest single wait for a stop request. It does not delay a stop, because stop() also notifies
// the condition.
constexpr auto kStopSlice = std::chrono::milliseconds( 500 );

}  // namespace

CoreTaskServerHttpImpl::CoreTaskServerHttpImpl( int port, const std::string &zoo_dir ) : m_port( port )
{
	std::tie( m_localZoo, m_cloudZoo ) = ModelZooKeeper::instance().serverZoosOpen( zoo_dir, port );
	routesBuild();
}

// The router and m_routes get one entry per call, in the same order, because requestHandle() uses
// the router's match.route as the index into m_routes. Adding to one of them alone would shift all
// later routes.
void CoreTaskServerHttpImpl::routeAdd( http::verb method, const std::string &path, HttpRouter::Param param,
	RouteKind kind, bool blocking, decltype( Route::fn ) fn )
{
	m_router.add( method, path, param );
	m_routes.push_back( Route{ kind, blocking, std::move( fn ) } );
}

// The flag after the kind decides the thread: true sends the handler to m_jobs, false runs it on
// the thread that delivered the request, so only short handlers may have false.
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
	// The result of checkRemote() is not used, so a refusal can only come as an exception, which
	// jsonRouteRun() turns into a 500 reply. It stands before the parse, so the body of a refused
	// peer is not parsed.
	routeAdd( http::verb::post, "/v1/zoo_manage", P::None, RouteKind::Json, true,
		[]( const HttpRequest &req, const HttpRouter::Match &, const std::string &peer ) {
			CoreTaskServer::checkRemote( peer, "model zoo management" );
			return ModelZooKeeper::instance().zooManage( JsonHelper::parse( req.body(), KX_LOCATION ) );
		} );
	// No handler is given here or for the stream route: requestHandle() answers both kinds itself
	// and returns before route.fn would be called.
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
	// The body has to be in place before prepare_payload(), which derives the Content-Length from
	// it.
	res.body() = std::move( body );
	res.prepare_payload();
	session.reply( std::move( res ), stop_after );
}

// The result is turned into text before any reply is made, so a failure in the handler or in the
// dump can still become a 500. The strict dump throws on invalid UTF-8; the error text is dumped
// with replacement characters instead, so that bad bytes in a message cannot make the error reply
// fail as well.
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

// Maps each local model's name to its parameters. The zoo lists these as JSON text, parsed here so
// that the reply nests objects instead of quoted strings. One entry with a missing key or
// unparsable text fails the whole reply; of two entries with the same name the later one stays.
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

// Settles unmatched requests first, then the kinds without a handler, and runs the rest through
// jsonRouteRun(). With the outcome MethodNotAllowed an OPTIONS request gets 204 and any other
// method 405; every other miss is 404.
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

	// The reference outlives this call inside a job. That holds because m_routes does not change
	// after construction.
	const Route &route = m_routes[ match.route ];
	switch( route.kind )
	{
	// A positive delay is handed to the session together with the finished reply, so there is no
	// sleep on this thread; zero or less is answered at once.
	case RouteKind::Sleep:
	{
		HttpResponse res = session->responseMake( http::status::ok );
		res.prepare_payload();
		const int32_t us = sleepMicrosecondsGet( match.number );
		if( us > 0 )
			session->replyAfter( us, std::move( res ) );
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

	// The job shares the request instead of owning it, so copying the job does not copy the body.
	// It also holds the session, which therefore lives until the reply has been handed over.
	auto shared = std::make_shared< HttpRequest >( std::move( request ) );
	auto work = [ session, shared, match, &route ] { jsonRouteRun( route, *session, *shared, match ); };
	if( !route.blocking )
	{
		work();
		return;
	}
	try
	{
		m_jobs->run( std::move( work ) );
	}
	catch( const std::system_error &e )
	{
		// No thread for the request: refused with the reason, the server serves on.
		jsonReply( *session, http::status::service_unavailable,
			CoreProcessorHelper::errorCreate( e.what(), nullptr ).dump( -1, ' ', false, json::error_handler_t::replace ) );
	}
}

// The flag is tested under the same lock with which the end of a run closes and empties the table.
// A session is thus either in the table when it is emptied, and gets ended, or is refused here.
bool CoreTaskServerHttpImpl::tableInsert( const std::shared_ptr< WsSession > &session )
{
	std::lock_guard< std::mutex > lock( m_tableMutex );
	if( m_tableClosed )
		return false;
	m_table.emplace( session.get(), session );
	return true;
}

// The reference is moved out and returned, so the session cannot be destroyed while the table lock
// is held. Null means that the session is not in the table, for example because the end of the run
// has taken it.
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

// The flag is set under the mutex so that serve() cannot miss the notification between testing the
// flag and going to sleep. Nothing clears it: a later start() still binds the port but then ends
// at once.
void CoreTaskServerHttpImpl::stop()
{
	KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelBasic, "CoreTaskServerHttp::stop", "%d", m_port );
	{
		std::lock_guard< std::mutex > lock( m_stopMutex );
		m_stopRequested = true;
	}
	m_stopCondition.notify_all();
}

// Each accept is started by the handler of the one before it or by the retry timer, so at most one
// is pending and m_acceptBackoff needs no lock. Every socket gets a strand of its own, which keeps
// the handlers of one connection from running at the same time on several I/O threads.
void CoreTaskServerHttpImpl::doAccept( tcp::acceptor &acceptor, net::io_context &ioc, net::steady_timer &retry )
{
	acceptor.async_accept(
		net::make_strand( ioc ), [ this, &acceptor, &ioc, &retry ]( beast::error_code ec, tcp::socket socket ) {
			// The accept was cancelled or the acceptor closed, so the chain ends here instead of
			// retrying.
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
			// The pointer made here goes away with this statement; from then on the session lives
			// only through references taken within run().
			std::make_shared< HttpSession >( std::move( socket ), *this )->run();
			doAccept( acceptor, ioc, retry );
		} );
}

void CoreTaskServerHttpImpl::start()
{
	KX_TRACE_SCOPE( CoreTaskServerHttp, KXTrace::LevelBasic, "CoreTaskServerHttp::start", "port = %d", m_port );
	// Declared before the io_context and the acceptor and so destroyed after them: m_running turns
	// false only when the port is closed, also when an exception leaves start().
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
		// Takes effect only when set before bind().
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
	serve( acceptor, ioc );
}

void CoreTaskServerHttpImpl::serve( tcp::acceptor &acceptor, net::io_context &ioc )
{
	{
		// Opens the table again after an earlier start that failed, whose cleanup had closed it.
		std::lock_guard< std::mutex > lock( m_tableMutex );
		m_tableClosed = false;
	}
	// Made before the I/O threads, since requestHandle() uses m_jobs without testing it for null.
	m_jobs = std::make_unique< BlockingJobs >();
	// Without this guard ioc.run() would return at once in the new threads, which start before the
	// first accept is pending.
	auto work = net::make_work_guard( ioc );
	// Outlives its waits: the I/O threads are joined before it goes.
	net::steady_timer retry( ioc );
	std::vector< HostThread > threads;

	// Ends the run, also one whose I/O threads did not all start. Inputs end and sends stop
	// before the I/O threads do, so that no runner waits on them.
	const auto runEnd = [ & ] {
		std::map< WsSession *, std::shared_ptr< WsSession > > sessions;
		{
			std::lock_guard< std::mutex > lock( m_tableMutex );
			m_tableClosed = true;
			sessions.swap( m_table );
		}
		// Done outside the table lock, so that a thread in tableErase() is not held up meanwhile.
		for( auto &entry : sessions )
			entry.second->abort();
		work.reset();
		ioc.stop();
		for( HostThread &t : threads )
			t.join();
		// Only after the join, when no I/O thread can be working on these sessions any more. Jobs
		// are joined later still, while the io_context that their sessions use is alive in
		// start().
		for( auto &entry : sessions )
			entry.second->state().end();
		sessions.clear();
		m_jobs->joinAll();
		beast::error_code ignored;
		acceptor.close( ignored );
	};

	// An exception from a handler leaves ioc.run(). Entering it again keeps the thread in the
	// pool; the normal return, after ioc.stop(), ends it.
	const auto ioRun = [ &ioc ] {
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
	};
	// All threads or none: a start that fails ends those it made and raises the reason.
	const size_t count = std::max( 2u, std::thread::hardware_concurrency() );
	// Reserved so that storing a started thread needs no reallocation that could fail. The count
	// is at least 2, as hardware_concurrency() may return 0: 0 and 1 give 2, 8 gives 8.
	threads.reserve( count );
	try
	{
		for( size_t i = 0; i < count; i++ )
			threads.push_back( signalFreeThread( ioRun ) );
		// Registered with the port bound, which port 0 only tells now.
		m_reporter = CoreServerStatusReporter::acquireForServer( "http", m_boundPort.load() );
	}
	catch( ... )
	{
		runEnd();
		throw;
	}
	// Accepting starts only once all threads run and the reporter is there, so the failure path
	// above has no connections to end.
	doAccept( acceptor, ioc, retry );
	m_running = true;

	{
		std::unique_lock< std::mutex > lock( m_stopMutex );
		while( !m_stopRequested )
			m_stopCondition.wait_for( lock, kStopSlice, [ this ] { return m_stopRequested.load(); } );
	}
	runEnd();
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

// m_boundPort is stored before m_running becomes true, so a running server has its real port here.
// With a given port of 0, the result is 0 until then.
int CoreTaskServerHttp::port() const
{
	return m_impl->m_running ? m_impl->m_boundPort.load() : m_impl->m_port;
}

bool CoreTaskServerHttp::sendToServer( const std::string &, std::string *, const std::string &, int )
{
	return false;
}

}  // namespace KX
