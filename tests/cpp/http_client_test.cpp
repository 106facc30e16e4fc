// HTTP client: requests against the stand-in service, headers as sent, file and memory bodies,
// refused redirects, protocols and self-signed peers, time-outs and error texts.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_http_client.h"
#include "support/kx_cloud_standin.h"
#include "support/kx_test_support.h"
#include "support/kx_trace_test_support.h"

namespace fs = std::filesystem;
using KX::HttpClient;
using KX::json;

namespace
{

class HttpClientTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		for( const char *name : { "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" } )
			unsetenv( name );
		s_standin = new kxtest::CloudStandin();
	}
	static void TearDownTestSuite()
	{
		delete s_standin;
		s_standin = nullptr;
	}
	void SetUp() override { s_standin->reset(); }

	static std::string url( const std::string &path ) { return s_standin->url() + path; }

	static kxtest::CloudStandin *s_standin;
};

kxtest::CloudStandin *HttpClientTest::s_standin = nullptr;

TEST_F( HttpClientTest, GetSendsHeadersAndKeepsStatusLineAndBody )
{
	s_standin->script( "other", json::array( { { { "status", 201 }, { "reason", "Made" }, { "body", "hello" } } } ) );
	HttpClient client;
	client.headerAdd( "token", "" );
	client.headerAdd( "x-kind", "a b" );
	const auto reply = client.get( url( "/some/where?q=1" ), { { "accept", "application/octet-stream" } } );
	EXPECT_TRUE( reply.ok() );
	EXPECT_EQ( reply.status, 201 );
	EXPECT_EQ( reply.statusLine, "HTTP/1.1 201 Made" );
	EXPECT_EQ( reply.body, "hello" );
	EXPECT_TRUE( reply.error.empty() );

	const json seen = s_standin->requests();
	ASSERT_EQ( seen.size(), 1u );
	EXPECT_EQ( seen[ 0 ][ "path" ], "/some/where" );
	const json &headers = seen[ 0 ][ "headers" ];
	ASSERT_TRUE( headers.contains( "token" ) ) << headers.dump();
	EXPECT_EQ( headers[ "token" ], "" );
	EXPECT_EQ( headers[ "x-kind" ], "a b" );
	EXPECT_EQ( headers[ "accept" ], "application/octet-stream" );

	// Headers given to one request do not stay for the next.
	client.get( url( "/again" ) );
	EXPECT_NE( s_standin->requests()[ 1 ][ "headers" ].value( "accept", "" ), "application/octet-stream" );
}

TEST_F( HttpClientTest, PostSendsBodyAndContentType )
{
	HttpClient client;
	const auto reply = client.post( url( "/report" ), R"({"a":1})", "application/json" );
	EXPECT_EQ( reply.status, 404 );
	EXPECT_EQ( reply.body, R"({"detail": "Model not found"})" );
	const json seen = s_standin->requests();
	ASSERT_EQ( seen.size(), 1u );
	EXPECT_EQ( seen[ 0 ][ "method" ], "POST" );
	EXPECT_EQ( seen[ 0 ][ "body" ], R"({"a":1})" );
	EXPECT_EQ( seen[ 0 ][ "headers" ][ "content-type" ], "application/json" );
	// The same handle goes back to GET.
	client.get( url( "/after" ) );
	EXPECT_EQ( s_standin->requests()[ 1 ][ "method" ], "GET" );

	// Without a content type of ours libcurl's form type goes out.
	client.post( url( "/plain" ), "x=1", "" );
	EXPECT_EQ( s_standin->requests()[ 2 ][ "headers" ][ "content-type" ], "application/x-www-form-urlencoded" );
}

TEST_F( HttpClientTest, CancelEndsARequestInFlightAndEveryLaterOne )
{
	s_standin->script( "other", json::array( { { { "delay", 20 }, { "body", "late" } } } ) );
	HttpClient client;
	std::thread canceller( [ & ] {
		kxtest::waitUntil( [] { return !s_standin->requests().empty(); } );
		client.cancel();
	} );
	const auto begin = std::chrono::steady_clock::now();
	const auto reply = client.get( url( "/slow" ) );
	canceller.join();
	EXPECT_LT( std::chrono::steady_clock::now() - begin, std::chrono::seconds( 5 ) );
	EXPECT_EQ( reply.error, HttpClient::kCancelledText );
	EXPECT_EQ( client.get( url( "/after" ) ).error, HttpClient::kCancelledText );
	EXPECT_EQ( s_standin->requests().size(), 1u );
}

TEST_F( HttpClientTest, GetToFileWritesOnlySuccessfulBodies )
{
	const std::string dir = kxtest::tempDir( "http_file" );
	const std::string file = dir + "/body.bin";
	const std::string big( 100 * 1024, 'x' );
	s_standin->script( "other", json::array( { { { "body", "first" } }, { { "status", 500 }, { "body", big } } } ) );

	HttpClient client;
	const auto first = client.getToFile( url( "/a" ), file );
	EXPECT_TRUE( first.ok() );
	EXPECT_TRUE( first.body.empty() );
	EXPECT_EQ( kxtest::fileRead( file ), "first" );

	// An error reply: the file starts empty again, the body stays in memory, cut at 64 KiB.
	const auto reply = client.getToFile( url( "/a" ), file );
	EXPECT_EQ( reply.status, 500 );
	EXPECT_EQ( kxtest::fileRead( file ), "" );
	EXPECT_EQ( reply.body.size(), HttpClient::kErrorBodyLimit );
	EXPECT_TRUE( reply.bodyTruncated );

	// A file that cannot be written, and a symbolic link in its place, are refused.
	EXPECT_NE( kxtest::whatOf< KXException >( [ & ] { client.getToFile( url( "/a" ), dir + "/none/x" ); } )
				   .find( "Error writing file " + dir + "/none/x" ),
		std::string::npos );
	fs::create_symlink( dir + "/target", dir + "/link" );
	EXPECT_NE( kxtest::whatOf< KXException >( [ & ] { client.getToFile( url( "/a" ), dir + "/link" ); } ).find( "Error writing file" ),
		std::string::npos );
	EXPECT_FALSE( fs::exists( dir + "/target" ) );
}

TEST_F( HttpClientTest, RedirectsAreNotFollowed )
{
	kxtest::CloudStandin second;
	s_standin->script( "other", json::array( { { { "status", 302 }, { "headers", { { "Location", second.url() + "/x" } } } } } ) );
	HttpClient client;
	const auto reply = client.get( url( "/moved" ) );
	EXPECT_EQ( reply.status, 302 );
	EXPECT_FALSE( reply.ok() );
	EXPECT_EQ( reply.statusLine, "HTTP/1.1 302 Found" );
	EXPECT_TRUE( second.requests().empty() );
}

TEST_F( HttpClientTest, TransferFailuresCarryLibcurlText )
{
	// A port nobody listens on: the port of a stand-in that has ended.
	int closedPort = 0;
	{
		kxtest::CloudStandin gone;
		closedPort = gone.port();
	}
	HttpClient client;
	client.timeoutsSet( 300, 300 );
	struct Case
	{
		std::string url;
		std::string fragment;
	};
	const Case cases[] = {
		{ "http://127.0.0.1:" + std::to_string( closedPort ) + "/x", "127.0.0.1" },
		{ "file:///etc/hostname", "file" },
		{ "ftp://127.0.0.1:" + std::to_string( closedPort ) + "/x", "ftp" },
	};
	for( const auto &c : cases )
	{
		const auto reply = client.get( c.url );
		EXPECT_EQ( reply.status, 0 ) << c.url;
		EXPECT_FALSE( reply.ok() ) << c.url;
		EXPECT_NE( reply.error.find( c.fragment ), std::string::npos ) << c.url << ": " << reply.error;
	}

	s_standin->script( "other", json::array( { { { "delay", 2 }, { "body", "late" } } } ) );
	const auto late = client.get( url( "/slow" ) );
	EXPECT_FALSE( late.ok() );
	EXPECT_NE( late.error.find( "imed out" ), std::string::npos ) << late.error;
}

TEST_F( HttpClientTest, SelfSignedPeerIsRefused )
{
	kxtest::CloudStandin tls( true );
	HttpClient client;
	client.timeoutsSet( 5000, 5000 );
	const auto reply = client.get( tls.url() + "/x" );
	EXPECT_EQ( reply.status, 0 );
	EXPECT_FALSE( reply.error.empty() );
	EXPECT_NE( reply.error.find( "certificate" ), std::string::npos ) << reply.error;
}

TEST( HttpClientText, EscapeAndCredentialsStrip )
{
	EXPECT_EQ( HttpClient::escape( "aZ09-._~" ), "aZ09-._~" );
	EXPECT_EQ( HttpClient::escape( "127.0.0.1:80/p q%\xff" ), "127.0.0.1%3A80%2Fp%20q%25%FF" );
	EXPECT_EQ( HttpClient::escape( "" ), "" );

	const std::pair< std::string, std::string > urls[] = {
		{ "http://user:secret@127.0.0.1:8/p@q", "http://127.0.0.1:8/p@q" },
		{ "https://a@b@host", "https://host" },
		{ "http://host/x?u=a@b", "http://host/x?u=a@b" },
		{ "user:pw@host:1", "host:1" },
		{ "http://host", "http://host" },
		{ "", "" },
	};
	for( const auto &u : urls )
		EXPECT_EQ( HttpClient::credentialsStrip( u.first ), u.second ) << u.first;
}

}  // namespace
