// Server status reporter: reports to the stand-in service (keys, host list, start time, libcurl's
// default POST form), one reporter per process, no worker without URL or positive interval,
// failures traced without credentials or query, stop not held up by a report in flight.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "Core/Serving/kx_core_runtime_async.h"
#include "Core/Serving/kx_server_status_reporter.h"
#include "client/kx_client_asio.h"
#include "client/kx_client_http.h"
#include "support/kx_cloud_standin.h"
#include "support/kx_start_refusal.h"
#include "support/kx_test_server.h"
#include "support/kx_trace_test_support.h"

using KX::CoreServerStatusReporter;
using KX::json;
using Clock = std::chrono::steady_clock;

namespace
{

class StatusReporterTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		for( const char *name : { "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
				 "KX_SERVER_PING_URL", "KX_SERVER_PING_INTERVAL", "KX_SERVER_HOSTNAME" } )
			unsetenv( name );
	}

	// Starts the stand-in service answering the next `count` requests with `reply`.
	void serviceStart( const json &reply, int count = 100 )
	{
		m_service.reset( new kxtest::CloudStandin() );
		json replies = json::array();
		for( int i = 0; i < count; i++ )
			replies.push_back( reply );
		m_service->script( "other", replies );
	}

	static void configure( const std::string &url, const char *interval )
	{
		setenv( "KX_SERVER_PING_URL", url.c_str(), 1 );
		if( interval != nullptr )
			setenv( "KX_SERVER_PING_INTERVAL", interval, 1 );
	}

	json reports() { return m_service->requests(); }

	bool reportsReach( size_t count, std::chrono::seconds limit = std::chrono::seconds( 10 ) )
	{
		return kxtest::waitUntil( [ & ] { return reports().size() >= count; }, limit );
	}

	static std::string traceText()
	{
		return KX::CoreRuntimeAsync::traceManage( { { "trace_read", nullptr } } ).at( "trace_read" ).get< std::string >();
	}

	std::unique_ptr< kxtest::CloudStandin > m_service;
};

// Milliseconds taken by `fn`.
template< typename Fn >
double msTaken( Fn &&fn )
{
	const auto begin = Clock::now();
	fn();
	return std::chrono::duration< double, std::milli >( Clock::now() - begin ).count();
}

// A loopback port on which nothing listens.
int closedPort()
{
	const int fd = ::socket( AF_INET, SOCK_STREAM, 0 );
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	socklen_t len = sizeof( addr );
	::bind( fd, reinterpret_cast< sockaddr * >( &addr ), sizeof( addr ) );
	::getsockname( fd, reinterpret_cast< sockaddr * >( &addr ), &len );
	::close( fd );
	return ntohs( addr.sin_port );
}

}  // namespace

TEST_F( StatusReporterTest, ReportsNameEveryRegisteredServerInLibcurlsDefaultForm )
{
	serviceStart( { { "status", 200 } } );
	configure( m_service->url() + "/status", "0.2" );
	const auto begin = Clock::now();
	auto first = CoreServerStatusReporter::acquire( "asio://h:1" );
	auto second = CoreServerStatusReporter::acquire( "http://h:2" );
	EXPECT_EQ( first, second );
	EXPECT_EQ( CoreServerStatusReporter::acquire( "" ), first );
	EXPECT_TRUE( first->workerRuns() );

	ASSERT_TRUE( reportsReach( 3 ) );
	EXPECT_LT( std::chrono::duration< double >( Clock::now() - begin ).count(), 1.5 );
	const json seen = reports();
	for( const json &request : seen )
	{
		EXPECT_EQ( request[ "method" ], "POST" );
		EXPECT_EQ( request[ "path" ], "/status" );
		// No header of ours: libcurl's form type for POSTFIELDS.
		EXPECT_EQ( request[ "headers" ].value( "content-type", "" ), "application/x-www-form-urlencoded" );
		const json report = json::parse( request[ "body" ].get< std::string >() );
		EXPECT_EQ( request[ "body" ], report.dump() );  // compact, keys sorted
		ASSERT_EQ( report.size(), 4u ) << report.dump();
		EXPECT_TRUE( report[ "ping_interval" ].is_number_float() );
		EXPECT_DOUBLE_EQ( report[ "ping_interval" ].get< double >(), 0.2 );
		EXPECT_TRUE( std::regex_match(
			report[ "start_time" ].get< std::string >(), std::regex( R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)" ) ) );
		EXPECT_TRUE( report[ "sysinfo" ].is_object() );
		EXPECT_TRUE( report[ "hostname" ].is_array() );
	}
	const json last = json::parse( seen.back()[ "body" ].get< std::string >() );
	EXPECT_EQ( last[ "hostname" ], json( { "asio://h:1", "http://h:2" } ) );
	EXPECT_EQ( last[ "start_time" ], json::parse( seen.front()[ "body" ].get< std::string >() )[ "start_time" ] );

	// Released by every holder: the next reporter starts with an empty list.
	first.reset();
	second.reset();
	auto next = CoreServerStatusReporter::acquire( "" );
	EXPECT_TRUE( next->hostUrlsGet().empty() );
}

TEST_F( StatusReporterTest, NoWorkerWithoutUrlOrPositiveInterval )
{
	serviceStart( { { "status", 200 } } );
	struct Case
	{
		const char *url;  // null: unset
		const char *interval;
	};
	const std::string url = m_service->url() + "/status";
	const Case cases[] = {
		{ url.c_str(), "0" }, { url.c_str(), "-5" }, { url.c_str(), "abc" }, { url.c_str(), "nan" },
		{ "", nullptr }, { nullptr, "1" },
	};
	for( const auto &c : cases )
	{
		SetUp();
		if( c.url != nullptr )
			configure( c.url, c.interval );
		else if( c.interval != nullptr )
			setenv( "KX_SERVER_PING_INTERVAL", c.interval, 1 );
		auto reporter = CoreServerStatusReporter::acquire( "asio://h:5" );
		EXPECT_FALSE( reporter->workerRuns() ) << ( c.url ? c.url : "(unset)" ) << " " << ( c.interval ? c.interval : "" );
		EXPECT_EQ( reporter->hostUrlsGet(), std::vector< std::string >{ "asio://h:5" } );
	}
	std::this_thread::sleep_for( std::chrono::milliseconds( 300 ) );
	EXPECT_TRUE( reports().empty() );
}

// A worker that cannot start fails the acquire with the reason and leaves nothing registered; the
// next acquire starts one.
TEST_F( StatusReporterTest, AWorkerThatCannotStartFailsTheAcquireAndTheNextStartsOne )
{
	serviceStart( { { "status", 200 } } );
	configure( m_service->url() + "/status", "0.05" );
	{
		const kxtest::StartRefusalAfter refusal( 0, kxtest::StartRefusalAfter::Asked::Here );
		EXPECT_EQ( kxtest::startFailureOf( [] { CoreServerStatusReporter::acquire( "asio://h:5" ); } ),
			kxtest::kStartRefused );
		EXPECT_TRUE( refusal.refused() );
	}
	const auto reporter = CoreServerStatusReporter::acquire( "asio://h:6" );
	EXPECT_TRUE( reporter->workerRuns() );
	EXPECT_EQ( reporter->hostUrlsGet(), std::vector< std::string >{ "asio://h:6" } );
	EXPECT_TRUE( reportsReach( 1 ) );
}

TEST_F( StatusReporterTest, FailedReportsAreTracedAndReportsGoOn )
{
	serviceStart( { { "status", 500 } } );
	configure( m_service->url() + "/status", "0.1" );
	auto reporter = CoreServerStatusReporter::acquire( "asio://h:1" );
	ASSERT_TRUE( reportsReach( 3 ) );
	reporter.reset();
	const auto lines = kxtest::linesSplit( traceText() );
	size_t failures = 0;
	for( const auto &line : lines )
		if( line.find( "Fail to ping URL " ) != std::string::npos &&
			line.find( m_service->url() + "/status; status = 500" ) != std::string::npos )
			failures++;
	EXPECT_GE( failures, 2u );
}

TEST_F( StatusReporterTest, TracedUrlHasNoCredentialsOrQuery )
{
	configure( "http://user:secret@127.0.0.1:" + std::to_string( closedPort() ) + "/ping?token=abc", "0.1" );
	auto reporter = CoreServerStatusReporter::acquire( "asio://h:1" );
	ASSERT_TRUE( kxtest::waitUntil( [] { return traceText().find( "Fail to ping URL " ) != std::string::npos; } ) );
	reporter.reset();
	const std::string text = traceText();
	EXPECT_NE( text.find( "http://127.0.0.1:" ), std::string::npos ) << text;
	EXPECT_EQ( text.find( "secret" ), std::string::npos ) << text;
	EXPECT_EQ( text.find( "token" ), std::string::npos ) << text;

	const std::pair< std::string, std::string > urls[] = {
		{ "http://u:p@host:1/a/b?q=1#f", "http://host:1/a/b" },
		{ "https://host/x#frag", "https://host/x" },
		{ "http://host:2?q", "http://host:2" },
		{ "http://host/plain", "http://host/plain" },
	};
	for( const auto &u : urls )
		EXPECT_EQ( CoreServerStatusReporter::urlForTrace( u.first ), u.second );
}

TEST_F( StatusReporterTest, StopDoesNotWaitForAReportInFlight )
{
	// The service takes the request and never answers within the test.
	serviceStart( { { "status", 200 }, { "delay", 20 } } );
	configure( m_service->url() + "/status", "30" );
	auto reporter = CoreServerStatusReporter::acquire( "asio://h:1" );
	ASSERT_TRUE( reportsReach( 1 ) );
	EXPECT_LT( msTaken( [ & ] { reporter.reset(); } ), 1000.0 );
}

TEST_F( StatusReporterTest, HugeIntervalsAreClamped )
{
	serviceStart( { { "status", 200 } } );
	for( const char *interval : { "inf", "1e300" } )
	{
		configure( m_service->url() + "/status", interval );
		const size_t before = reports().size();
		auto reporter = CoreServerStatusReporter::acquire( "asio://h:1" );
		EXPECT_TRUE( reporter->workerRuns() );
		ASSERT_TRUE( reportsReach( before + 1 ) ) << interval;
		const json report = json::parse( reports().back()[ "body" ].get< std::string >() );
		EXPECT_DOUBLE_EQ( report[ "ping_interval" ].get< double >(), CoreServerStatusReporter::kMaxIntervalSec );
		EXPECT_LT( msTaken( [ & ] { reporter.reset(); } ), 1000.0 ) << interval;
	}
}

// Both servers of a process register their bound ports; they are reported while clients of both
// transports ask for system information, as the reports do, and the reports end with the servers.
TEST_F( StatusReporterTest, ServersAreReportedWhileServingUntilTheyAreGone )
{
	serviceStart( { { "status", 200 } }, 1000 );
	configure( m_service->url() + "/status", "0.05" );
	setenv( "KX_SERVER_HOSTNAME", "h", 1 );
	{
		kxtest::TestServer tcp( "" );
		kxtest::TestServerHttp http( "" );
		const json want = { "asio://h:" + std::to_string( tcp.port() ), "http://h:" + std::to_string( http.port() ) };
		std::atomic< bool > done{ false };
		std::vector< std::future< void > > clients;
		for( const KX::ServerAddress &address : { KX::ServerAddress{ "127.0.0.1", tcp.port(), KX::ServerAddress::TCP },
				 KX::ServerAddress{ "127.0.0.1", http.port(), KX::ServerAddress::HTTP } } )
			clients.push_back( std::async( std::launch::async, [ &done, address ] {
				std::unique_ptr< KX::Client > client;
				if( address.protocol == KX::ServerAddress::TCP )
					client = std::make_unique< KX::ClientAsio >( address, 10000, 10000 );
				else
					client = std::make_unique< KX::ClientHttp >( address, 10000, 10000 );
				for( int i = 0; i < 1000 && !done; i++ )
					EXPECT_TRUE( client->systemInfo().is_object() );
			} ) );
		EXPECT_TRUE( kxtest::waitUntil( [ & ] {
			const json seen = reports();
			return !seen.empty() && json::parse( seen.back()[ "body" ].get< std::string >() )[ "hostname" ] == want;
		} ) ) << reports().dump();
		done = true;
		for( auto &c : clients )
			EXPECT_EQ( c.wait_for( std::chrono::seconds( 30 ) ), std::future_status::ready );
	}
	// A report in flight may still land; none after it.
	std::this_thread::sleep_for( std::chrono::milliseconds( 200 ) );
	const size_t after = reports().size();
	std::this_thread::sleep_for( std::chrono::milliseconds( 300 ) );
	EXPECT_EQ( reports().size(), after );
}
