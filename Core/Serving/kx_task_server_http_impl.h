// The HTTP server's state shared by its connections: routes, zoos, the stream-session table and
// the blocking jobs. Internal to the HTTP server's units.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Core/ModelZoo/kx_model_zoo_keeper.h"
#include "Core/Serving/kx_accept_backoff.h"
#include "Core/Serving/kx_blocking_jobs.h"
#include "Core/Serving/kx_http_router.h"
#include "Core/Serving/kx_http_server_common.h"
#include "Core/Serving/kx_server_status_reporter.h"
#include "Utilities/kx_json_helper.h"

namespace KX
{

class HttpSession;
class WsSession;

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

}  // namespace KX
