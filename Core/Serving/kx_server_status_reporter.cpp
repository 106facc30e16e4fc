/*
 * Keeps one worker thread per process that posts a JSON status report to a configured URL again
 * and again. Servers share a single object through acquire, which records their URL and then
 * launches the worker if none runs. Only a weak pointer is held here, so the worker ends when the
 * last holder lets go. Worker and callers meet under m_mutex, while m_cv carries both the start
 * hand-shake and the stop signal.
 */
#include "Core/Serving/kx_server_status_reporter.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <ctime>

#include "Core/Runtime/kx_resource_allocator.h"
#include "Core/Serving/kx_blocking_jobs.h"
#include "Utilities/kx_fork_guard.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( CoreServerStatusReporter );

namespace KX
{

namespace
{

// The failure trace point, written whatever the group's level.
void pingFailureTrace( const char *format, ... ) __attribute__( ( format( printf, 1, 2 ) ) );
void pingFailureTrace( const char *format, ... )
{
	va_list args;
	va_start( args, format );
	manageTracingFacility( nullptr )->traceVPrintfDo( KXTrace::TracingFacility::TypeMessage, "Fail to ping URL ",
		KXTrace::LevelNone, format, args );
	va_end( args );
}

// The shared reporter. Its worker is a thread of the process that started it: a forked child
// makes a reporter of its own (the parent's, whose lock that worker or a start may have held,
// is never freed there).
struct SharedReporter
{
	std::mutex mutex;  // guards reporter
	std::weak_ptr< CoreServerStatusReporter > reporter;
};

SharedReporter &sharedReporter()
{
	static SharedReporter shared;
	[[maybe_unused]] static const bool guarded = ForkGuard::childAction(
		[]( void *object ) {
			auto &child = *static_cast< SharedReporter * >( object );
			ForkGuard::renew( child.mutex );
			ForkGuard::renew( child.reporter );
		},
		&shared );
	return shared;
}

// Made at import (ForkGuard::objectsMake), never by the first thread that asks.
[[maybe_unused]] const bool s_statusReporterMadeAtImport = ForkGuard::objectMaker( [] { sharedReporter(); } );

}  // namespace

std::shared_ptr< CoreServerStatusReporter > CoreServerStatusReporter::acquireForServer(
	const std::string &scheme, int port )
{
	const char *host = std::getenv( "KX_SERVER_HOSTNAME" );
	if( host == nullptr )
		return nullptr;
	return acquire( scheme + "://" + host + ":" + std::to_string( port ) );
}

std::shared_ptr< CoreServerStatusReporter > CoreServerStatusReporter::acquire( const std::string &host_url )
{
	KX_TRACE_SCOPE( CoreServerStatusReporter, KXTrace::LevelBasic, "CoreServerStatusReporter::acquire", "%s",
		host_url.c_str() );
	auto &shared = sharedReporter();
	// Held until start() returns, so two racing callers cannot create two reporters. The worker
	// never takes this mutex, so waiting for it in start() cannot deadlock.
	std::lock_guard< std::mutex > lock( shared.mutex );
	std::shared_ptr< CoreServerStatusReporter > reporter = shared.reporter.lock();
	if( !reporter )
	{
		// The constructor is private, which puts it out of reach of std::make_shared.
		reporter.reset( new CoreServerStatusReporter() );
		shared.reporter = reporter;
	}
	if( !host_url.empty() )
	{
		// This scope must close before start(), which locks the same non-recursive mutex. Adding
		// the URL first lets the first report name it.
		std::lock_guard< std::mutex > hostsLock( reporter->m_mutex );
		reporter->m_hostUrls.push_back( host_url );
	}
	reporter->start();
	return reporter;
}

CoreServerStatusReporter::CoreServerStatusReporter()
{
	// Text that is no number parses as 0, which start() takes as reporting switched off.
	if( const char *interval = std::getenv( "KX_SERVER_PING_INTERVAL" ) )
		m_pingInterval = std::strtod( interval, nullptr );
	// An endless wait would overflow the clock; NaN stays and starts no worker.
	if( m_pingInterval > kMaxIntervalSec )
		m_pingInterval = kMaxIntervalSec;
	if( const char *url = std::getenv( "KX_SERVER_PING_URL" ) )
		m_pingUrl = url;
}

CoreServerStatusReporter::~CoreServerStatusReporter()
{
	HostThread worker;
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		if( !m_worker.joinable() )
			return;
		// Moved out under the lock but joined after it is released: the worker needs m_mutex to
		// leave its wait and clear m_client. Setting m_stop under the lock keeps the worker from
		// missing the wake-up between its check and its sleep.
		worker = std::move( m_worker );
		m_stop.store( true );
		if( m_client != nullptr )
			m_client->cancel();
	}
	m_cv.notify_all();
	worker.join();
}

void CoreServerStatusReporter::start()
{
	std::unique_lock< std::mutex > lock( m_mutex );
	// The negated comparison refuses NaN as well as zero and negative intervals.
	if( m_worker.joinable() || !( m_pingInterval > 0 ) || m_pingUrl.empty() )
		return;
	m_worker = signalFreeThread( [ this ] { workerThread(); } );
	// Waiting releases m_mutex, which the new thread needs to record its start time; on return
	// m_startTime is filled in.
	m_cv.wait( lock, [ this ] { return m_started; } );
}

bool CoreServerStatusReporter::workerRuns() const
{
	std::lock_guard< std::mutex > lock( m_mutex );
	return m_worker.joinable();
}

std::vector< std::string > CoreServerStatusReporter::hostUrlsGet() const
{
	std::lock_guard< std::mutex > lock( m_mutex );
	return m_hostUrls;
}

json CoreServerStatusReporter::reportGet() const
{
	json report;
	// hostUrlsGet takes m_mutex itself, so it must be called with the mutex free. m_pingInterval
	// needs no lock, as only the constructor writes it.
	report[ "hostname" ] = hostUrlsGet();
	report[ "ping_interval" ] = m_pingInterval;
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		report[ "start_time" ] = m_startTime;
	}
	report[ "sysinfo" ] = CoreResourceAllocator::instance().systemInfo();
	return report;
}

std::string CoreServerStatusReporter::urlForTrace( const std::string &url )
{
	const std::string stripped = HttpClient::credentialsStrip( url );
	return stripped.substr( 0, stripped.find_first_of( "?#" ) );
}

void CoreServerStatusReporter::workerThread()
{
	KX_TRACE_SCOPE( CoreServerStatusReporter, KXTrace::LevelBasic, "CoreServerStatusReporter::workerThread" );

	char buffer[ 64 ] = { 0 };
	const std::time_t now = std::time( nullptr );
	std::tm utc{};
	gmtime_r( &now, &utc );
	std::strftime( buffer, sizeof( buffer ), "%FT%TZ", &utc );

	// A report never outlasts the interval, nor 30 s; the wait between reports is whole nanoseconds.
	const double intervalMs = m_pingInterval * 1000.0;
	// An interval of 0.5 s gives 500 ms, 0.0001 s rounds up to 1 ms, and 60 s is capped at 30000
	// ms.
	const long totalMs = intervalMs >= static_cast< double >( kMaxTotalTimeoutMs ) ?
		kMaxTotalTimeoutMs :
		std::max( 1L, static_cast< long >( std::ceil( intervalMs ) ) );
	// The clamp to 1e6 s keeps this at 1e15 ns or less, well within int64_t.
	const std::chrono::nanoseconds interval( static_cast< int64_t >( std::ceil( m_pingInterval * 1e9 ) ) );
	const std::string traceUrl = urlForTrace( m_pingUrl );

	std::unique_ptr< HttpClient > client;
	// A client that cannot be made leaves the pointer null; the thread still completes the
	// hand-shake, or start() would wait forever.
	try
	{
		client.reset( new HttpClient() );
		client->timeoutsSet( totalMs, kConnectTimeoutMs );
	}
	catch( std::exception &e )
	{
		pingFailureTrace( "%s; exception = %s", traceUrl.c_str(), e.what() );
	}

	std::unique_lock< std::mutex > lock( m_mutex );
	m_startTime = buffer;
	m_client = client.get();
	m_started = true;
	m_cv.notify_all();

	while( !m_stop.load() )
	{
		// Released while reporting, since reportGet locks it and the destructor needs it to cancel
		// a post.
		lock.unlock();
		if( __kx_trace_CoreServerStatusReporter >= KXTrace::LevelDetailed )
			manageTracingFacility( nullptr )->traceDo( KXTrace::TracingFacility::TypeMessage,
				"CoreServerStatusReporter::workerThread : ping", KXTrace::LevelDetailed );
		try
		{
			if( client )
			{
				// Strict handling raises on invalid UTF-8, so such a report is traced and not
				// sent.
				const std::string body = reportGet().dump( -1, ' ', false, json::error_handler_t::strict );
				const HttpClient::Reply reply = client->post( m_pingUrl, body, "" );
				if( reply.status != 200 && !m_stop.load() )
					pingFailureTrace( "%s; status = %ld", traceUrl.c_str(),
						reply.status );
			}
		}
		catch( std::exception &e )
		{
			pingFailureTrace( "%s; exception = %s", traceUrl.c_str(), e.what() );
		}
		lock.lock();
		// The wait starts after the post ends: a 30 s interval and a 2 s post give a report about
		// every 32 s.
		m_cv.wait_for( lock, interval, [ this ] { return m_stop.load(); } );
	}
	// Cleared under the lock before the client is destroyed, so the destructor cannot cancel
	// through a dangling pointer.
	m_client = nullptr;
}

}  // namespace KX
