#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Serving/kx_task_server_asio.h"
#include "Utilities/kx_wait_poll.h"
#include "client/kx_client.h"
#include "client/kx_client_asio.h"
#include "support/kx_start_refusal.h"
#include "support/kx_stream_checks.h"
#include "support/kx_streams_stopped.h"
#include "support/kx_test_support.h"

using namespace KX;
using Clock = std::chrono::steady_clock;

namespace
{

double msSince( Clock::time_point t0 )
{
	return std::chrono::duration< double, std::milli >( Clock::now() - t0 ).count();
}

bool contains( const std::string &text, const std::string &part )
{
	return text.find( part ) != std::string::npos;
}

ServerAddress local( int port )
{
	return ServerAddress{ "127.0.0.1", port, ServerAddress::TCP };
}

// One accepted connection of a stub server, speaking the framing by hand.
class StubPeer
{
public:
	explicit StubPeer( int fd ) : m_fd( fd ) {}
	~StubPeer() { close(); }
	StubPeer( const StubPeer & ) = delete;
	StubPeer &operator=( const StubPeer & ) = delete;

	void sendRaw( const std::string &bytes ) { ASSERT_EQ( ::send( m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL ), ssize_t( bytes.size() ) ); }
	void sendFrame( const std::string &payload ) { sendRaw( lengthField( uint32_t( payload.size() ) ) + payload ); }
	void sendResult( const json &result ) { sendFrame( packed( result ) ); }
	// A failure of the stream as a whole, told as the server tells it: the empty frame, then the
	// error result in one write.
	void sendMark( const std::string &failure )
	{
		const std::string error = packed( { { "success", false }, { "msg", failure } } );
		sendRaw( lengthField( 0 ) + lengthField( uint32_t( error.size() ) ) + error );
	}
	// The next frame's payload; false when the connection ended or nothing came in 5 s.
	bool readFrame( std::string &payload )
	{
		std::string head;
		if( !readExact( head, 4 ) )
			return false;
		uint32_t n;
		std::memcpy( &n, head.data(), 4 );
		return readExact( payload, ntohl( n ) );
	}
	// Whether anything (bytes or the end) comes within `ms`.
	bool readable( int ms )
	{
		pollfd p{ m_fd, POLLIN, 0 };
		return ::poll( &p, 1, ms ) > 0;
	}
	// Whether the peer closed its side (end of input) within 5 s.
	bool ended()
	{
		std::string rest;
		while( readExact( rest, 1 ) )
			;
		return m_closed;
	}
	void close()
	{
		if( m_fd >= 0 )
			::close( m_fd );
		m_fd = -1;
	}
	// Closes with a reset, as a process that dies with bytes unread.
	void reset()
	{
		const linger abort{ 1, 0 };
		::setsockopt( m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof( abort ) );
		close();
	}

	static std::string lengthField( uint32_t n )
	{
		const uint32_t be = htonl( n );
		return std::string( reinterpret_cast< const char * >( &be ), 4 );
	}
	static std::string packed( const json &value )
	{
		const auto bytes = json::to_msgpack( value );
		return std::string( bytes.begin(), bytes.end() );
	}

private:
	bool readExact( std::string &out, size_t n )
	{
		out.assign( n, '\0' );
		for( size_t got = 0; got < n; )
		{
			pollfd p{ m_fd, POLLIN, 0 };
			if( ::poll( &p, 1, 5000 ) <= 0 )
				return false;
			const ssize_t r = ::recv( m_fd, &out[ got ], n - got, 0 );
			if( r <= 0 )
			{
				m_closed = true;
				return false;
			}
			got += size_t( r );
		}
		return true;
	}

	int m_fd;
	bool m_closed = false;
};

// A listening loopback socket that accepts only when asked.
class StubListener
{
public:
	explicit StubListener( int backlog = 8 )
	{
		m_fd = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		EXPECT_EQ( ::bind( m_fd, reinterpret_cast< sockaddr * >( &a ), sizeof( a ) ), 0 );
		EXPECT_EQ( ::listen( m_fd, backlog ), 0 );
		socklen_t len = sizeof( a );
		::getsockname( m_fd, reinterpret_cast< sockaddr * >( &a ), &len );
		m_port = ntohs( a.sin_port );
	}
	~StubListener() { ::close( m_fd ); }
	StubListener( const StubListener & ) = delete;
	StubListener &operator=( const StubListener & ) = delete;

	int port() const { return m_port; }
	// The next connection, or null when none came within `ms`.
	std::unique_ptr< StubPeer > accept( int ms = 5000 )
	{
		pollfd p{ m_fd, POLLIN, 0 };
		if( ::poll( &p, 1, ms ) <= 0 )
			return nullptr;
		return std::make_unique< StubPeer >( ::accept4( m_fd, nullptr, nullptr, SOCK_CLOEXEC ) );
	}

private:
	int m_fd;
	int m_port = 0;
};

// A client with a stream open to a stub server that has read the stream command.
struct StubStream
{
	StubListener listener;
	ClientAsio client;
	std::unique_ptr< StubPeer > command;
	std::unique_ptr< StubPeer > stream;
	std::string header;

	explicit StubStream( size_t inference_timeout_ms = 10000 ) :
		client( local( listener.port() ), 10000, inference_timeout_ms ), command( listener.accept() )
	{
		client.openStream( "m", 8, json::object() );
		stream = listener.accept();
		EXPECT_TRUE( stream && stream->readFrame( header ) );
	}
};

json package( const json &device )
{
	json p = { { "ConfigVersion", 8 }, { "Checksum", "c" }, { "DEVICE", json::array( { { { "DeviceType", "DUMMY" } } } ) },
		{ "MODEL_PARAMETERS",
			json::array( { { { "ModelPath", "m.bin" }, { "ModelInputW", 1 }, { "ModelInputH", 1 }, { "ModelInputC", 1 },
				{ "ModelInputN", 1 } } } ) },
		{ "PRE_PROCESS", json::array( { { { "InputType", "Tensor" } } } ) } };
	p[ "DEVICE" ][ 0 ].update( device );
	return p;
}

// The simulated-device zoo the client streams through.
std::string zooDir()
{
	static const std::string dir = [] {
		const std::string d = kxtest::tempDir( "client-zoo" );
		for( const auto &m : std::vector< std::pair< std::string, json > >{ { "one", package( json::object() ) },
				 { "fail", package( { { "SimulateFail", 1 } } ) }, { "slow", package( { { "SimulateTime_ms", 50 } } ) } } )
			kxtest::fileWrite( d + "/" + m.first + "/" + m.first + ".json", m.second.dump() );
		return d;
	}();
	return dir;
}

// A TCP server of this process on a free port; stopped and awaited (bounded) at the end.
class Server
{
public:
	Server() : m_server( std::make_shared< CoreTaskServerAsio >( 0, false, zooDir() ) )
	{
		m_done = std::async( std::launch::async, [ s = m_server ] { s->start(); } );
		const auto deadline = Clock::now() + std::chrono::seconds( 5 );
		while( !m_server->is_running() && Clock::now() < deadline )
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
	}
	~Server()
	{
		m_server->stop();
		EXPECT_EQ( m_done.wait_for( std::chrono::seconds( 15 ) ), std::future_status::ready );
	}
	ServerAddress address() const { return local( m_server->port() ); }

private:
	std::shared_ptr< CoreTaskServerAsio > m_server;
	std::future< void > m_done;
};

std::vector< std::vector< char > > frameSet( const std::string &text )
{
	return { std::vector< char >( text.begin(), text.end() ) };
}

// One run of the frame set "f<k>" with frame information "<k>", which the stub answers with {"k": k}.
void runOne( ClientAsio &client, StubPeer &stream, int k )
{
	client.dataSend( frameSet( "f" + std::to_string( k ) ), std::to_string( k ) );
	std::string frame;
	ASSERT_TRUE( stream.readFrame( frame ) );
	EXPECT_EQ( frame, "f" + std::to_string( k ) );
	stream.sendResult( { { "k", k } } );
	client.dataEnd();
}

// Results the observer received, with their frame information and times of arrival.
struct Observed
{
	std::mutex mutex;
	std::vector< std::pair< json, std::string > > results;
	std::vector< Clock::time_point > times;

	Client::callback_t callback()
	{
		return [ this ]( const json &r, const std::string &info ) {
			std::lock_guard< std::mutex > lock( mutex );
			results.emplace_back( r, info );
			times.push_back( Clock::now() );
		};
	}
	size_t count()
	{
		std::lock_guard< std::mutex > lock( mutex );
		return results.size();
	}
};

// A client streaming `model` at `depth` into an observer, which outlives the client's result thread.
struct Streaming
{
	Streaming( const ServerAddress &address, const std::string &model, size_t depth ) : client( address, 10000, 10000 )
	{
		client.openStream( model, depth, json() );
		client.resultObserve( seen.callback() );
	}
	Observed seen;
	ClientAsio client;
};

// The work a test's wait poll does on its first turn, as a signal handler inside the wait would.
std::function< void() > g_pollOnce;

bool pollOnceRun()
{
	if( g_pollOnce )
	{
		const std::function< void() > once = std::move( g_pollOnce );
		g_pollOnce = nullptr;
		once();
	}
	return true;
}

}  // namespace

TEST( ClientAddress, Rule )
{
	struct Case
	{
		const char *address;
		const char *host;
		int port;
		int protocol;
		const char *text;
	};
	const Case cases[] = {
		{ "10.0.0.5", "10.0.0.5", 8778, 1, "10.0.0.5:8778" },
		{ "10.0.0.5:9000", "10.0.0.5", 9000, 1, "10.0.0.5:9000" },
		{ "http://10.0.0.5", "10.0.0.5", 8778, 2, "http://10.0.0.5:8778" },
		{ "x http://h:1", "h", 1, 2, "http://h:1" },
		{ "a:b:5", "a:b", 5, 1, "a:b:5" },
		{ "h:0", "h", 0, 1, "h:0" },
		{ "h:65535", "h", 65535, 1, "h:65535" },
		{ "http://h:0080", "h", 80, 2, "http://h:80" },
	};
	for( const auto &c : cases )
	{
		const ServerAddress a = serverAddressParse( c.address );
		EXPECT_EQ( a.host, c.host ) << c.address;
		EXPECT_EQ( a.port, c.port ) << c.address;
		EXPECT_EQ( a.protocol, c.protocol ) << c.address;
		EXPECT_EQ( std::string( a ), c.text ) << c.address;
	}
}

// A port text that is not a whole number from 0 to 65535 is refused whole, on both transports and
// before any connection: never read up to its first non-digit, never wrapped to 16 bits.
TEST( ClientAddress, BadPortsRefused )
{
	for( const std::string port : { "70000", "65536", "131072", "80a", "-1", "+80", " 80", "8 0", "0x50", "abc",
			 "99999999999999999999", "" } )
		for( const std::string scheme : { "", "http://" } )
		{
			const std::string address = scheme + "127.0.0.1:" + port;
			const std::string expected =
				"Invalid port '" + port + "' in AI server address '" + address + "': expected a whole number from 0 to 65535";
			EXPECT_EQ( kxtest::lineAfter( kxtest::whatOf< KXException >( [ & ] { serverAddressParse( address ); } ),
						   "[ERROR]Invalid address\n" ),
				expected );
			EXPECT_EQ( kxtest::lineAfter( kxtest::whatOf< KXException >( [ & ] { Client::create( address, 1000, 1000 ); } ),
						   "[ERROR]Invalid address\n" ),
				expected );
		}
}

TEST( ClientFree, FailuresAndVersion )
{
	EXPECT_EQ( versionGet(), "0.10.0.dbfd617" );
	EXPECT_FALSE( serverPing( "http://127.0.0.1:1" ) );
	EXPECT_EQ( modelFind( "127.0.0.1:1", ModelQuery() ).name, "" );
	EXPECT_EQ( errorCheck( { { "success", false } } ), "unspecified error" );
	EXPECT_EQ( errorCheck( json::array() ), "" );
}

// Commands whose reply never comes, or comes too long, fail and leave the connection closed, so
// the next command goes out on a new one.
TEST( ClientAsioCommands, FailedReplyReconnects )
{
	struct Case
	{
		const char *reply;  // raw bytes the stub answers with; nullptr: no answer
		std::string expected;
		double minMs, maxMs;
	};
	const std::string oversized = StubPeer::lengthField( 0xFFFFFFFFu );
	const Case cases[] = {
		{ nullptr, "Timeout 500 ms waiting for response from AI server '127.0.0.1:", 500, 1500 },
		{ oversized.c_str(), "Incoming packet length 4294967295 exceeds the limit of", 0, 500 },
	};
	for( const auto &c : cases )
	{
		StubListener listener;
		ClientAsio client( local( listener.port() ), 500, 500 );
		auto first = listener.accept();
		ASSERT_TRUE( first );
		const auto t0 = Clock::now();
		auto fut = std::async( std::launch::async, [ & ] {
			return kxtest::whatOf< KXException >( [ & ] { client.systemInfo(); } );
		} );
		std::string cmd;
		ASSERT_TRUE( first->readFrame( cmd ) );
		if( c.reply )
			first->sendRaw( std::string( c.reply, 4 ) );
		const std::string what = fut.get();
		const double ms = msSince( t0 );
		EXPECT_TRUE( contains( what, c.expected ) ) << what;
		if( !c.reply )
		{
			EXPECT_TRUE( contains( what, "127.0.0.1:" + std::to_string( listener.port() ) + "'" ) ) << what;
		}
		EXPECT_GE( ms, c.minMs );
		EXPECT_LE( ms, c.maxMs );
		EXPECT_TRUE( first->ended() );

		auto again = std::async( std::launch::async, [ & ] { return client.ping( 0, true ); } );
		auto second = listener.accept();
		ASSERT_TRUE( second );
		ASSERT_TRUE( second->readFrame( cmd ) );
		EXPECT_TRUE( contains( cmd, "\"op\":\"sleep\"" ) ) << cmd;
		second->sendFrame( R"({"VERSION":4,"success":true})" );
		EXPECT_TRUE( again.get() );
	}
}

// The sleep a ping asks for is what the server would sleep: whole microseconds, nothing for a time
// that is not a positive finite number, at most 2^31-1 microseconds.
TEST( ClientAsioCommands, PingSleepTimesAreClamped )
{
	const double most = 2147483.647;
	const std::pair< double, double > cases[] = { { std::nan( "" ), 0 }, { HUGE_VAL, 0 }, { -HUGE_VAL, 0 }, { 1e300, most },
		{ 3e6, most }, { -5, 0 }, { 0.0004, 0 }, { 12.5, 12.5 }, { 0.0016, 0.001 } };
	StubListener listener;
	ClientAsio client( local( listener.port() ), 2000, 2000 );
	auto peer = listener.accept();
	ASSERT_TRUE( peer );
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.first );
		auto ping = std::async( std::launch::async, [ & ] { return client.ping( c.first, false ); } );
		std::string cmd;
		ASSERT_TRUE( peer->readFrame( cmd ) );
		peer->sendFrame( R"({"VERSION":4,"success":true})" );
		EXPECT_TRUE( ping.get() );
		const json sent = json::parse( cmd );
		ASSERT_TRUE( sent.at( "sleep_time_ms" ).is_number() ) << cmd;
		EXPECT_DOUBLE_EQ( sent.at( "sleep_time_ms" ).get< double >(), c.second ) << cmd;
	}
}

TEST( ClientAsioCommands, FullBacklogTimesOutEachAttempt )
{
	StubListener listener( 0 );
	// Fill the accept queue with connections nobody accepts.
	std::vector< int > fillers;
	for( int i = 0; i < 2; i++ )
	{
		fillers.push_back( ::socket( AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0 ) );
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons( uint16_t( listener.port() ) );
		a.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		::connect( fillers.back(), reinterpret_cast< sockaddr * >( &a ), sizeof( a ) );
	}
	std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );
	const auto t0 = Clock::now();
	const std::string what =
		kxtest::whatOf< KXException >( [ & ] { ClientAsio client( local( listener.port() ), 500, 500 ); } );
	const double ms = msSince( t0 );
	EXPECT_TRUE( contains( what, "Error connecting to 127.0.0.1:" + std::to_string( listener.port() ) +
									 " after 3 retries with timeout 0.5 s: Operation canceled" ) )
		<< what;
	EXPECT_GE( ms, 1400 );
	EXPECT_LE( ms, 3000 );
	for( int fd : fillers )
		::close( fd );
}

// A stream whose server goes away with results outstanding fails with "connection closed by
// server" at once: nothing made up of missing bytes reaches the observer, and each frame set left
// unanswered gets an error result of that failure with its own frame information, in order.
TEST( ClientAsioStream, ServerClosesWithResultsOutstanding )
{
	struct Case
	{
		const char *name;
		int results;       // whole results sent before the close
		std::string tail;  // bytes sent after them
	};
	const Case cases[] = {
		{ "three of five", 3, "" },
		{ "length five, two bytes", 0, StubPeer::lengthField( 5 ) + "ab" },
	};
	for( const auto &c : cases )
	{
		StubStream stub;
		ClientAsio &client = stub.client;
		const std::unique_ptr< StubPeer > &stream = stub.stream;
		ASSERT_TRUE( stream );
		EXPECT_FALSE( contains( stub.header, "config" ) ) << stub.header;

		Observed seen;
		client.resultObserve( seen.callback() );
		for( int k = 0; k < 5; k++ )
			client.dataSend( frameSet( "f" + std::to_string( k ) ), std::to_string( k ) );
		std::string frame;
		for( int k = 0; k < 5; k++ )
			ASSERT_TRUE( stream->readFrame( frame ) );
		for( int k = 0; k < c.results; k++ )
			stream->sendResult( { { "k", k } } );
		if( !c.tail.empty() )
			stream->sendRaw( c.tail );
		std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );
		stream->close();

		const auto t0 = Clock::now();
		client.dataEnd();
		EXPECT_LT( msSince( t0 ), 1000 ) << c.name;
		EXPECT_TRUE( contains( client.lastError(), "connection closed by server" ) ) << c.name << client.lastError();
		EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
		ASSERT_EQ( seen.count(), 5u ) << c.name;
		for( int k = 0; k < 5; k++ )
		{
			const json expected =
				k < c.results ? json{ { "k", k } } : json{ { "success", false }, { "msg", client.lastError() } };
			EXPECT_EQ( seen.results[ k ].first, expected ) << c.name;
			EXPECT_EQ( seen.results[ k ].second, std::to_string( k ) );
		}
		// A failed stream refuses further frame sets with its error, sending nothing.
		EXPECT_EQ( kxtest::whatOf< KXException >( [ & ] { client.dataSend( frameSet( "late" ), "late" ); } ),
			client.lastError() );
		EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
	}
}

// A failure of the stream as a whole comes marked by its framing, when the server knows it: during
// a run (among the results) or between runs. It answers no frame set and becomes the stream's
// failure once (a second mark fails the stream), which refuses the next frame set; a run ends when its results
// are in, the connection staying open. One told after a run's last result shows at the next
// dataEnd, even without frame sets. A result between runs answers no frame set either: an unmarked
// error (a cycle that could not start) is the stream's failure, as a mark's, and any other result
// is dropped, the next frame set answered by its own.
TEST( ClientAsioStream, MarkedFailuresOfTheStreamAnswerNoFrameSet )
{
	const json unmarked = { { "success", false }, { "msg", "could not start" } };
	const json stray = { { "stray", 1 } };
	struct Case
	{
		const char *name;
		std::vector< std::string > during;   // marked before the second frame set's result
		std::vector< std::string > between;  // marked once the run ended
		json resultBetween;                  // then this result, unless null
		bool endFirst;                       // a dataEnd without frame sets comes first
		std::string failure;                 // the next frame set is refused with it, when not empty
	};
	const Case cases[] = {
		{ "marked during a run", { "a processor failed" }, {}, nullptr, false, "a processor failed" },
		{ "marked twice during a run", { "a processor failed", "another" }, {}, nullptr, false, "a processor failed" },
		{ "marked between runs", {}, { "a processor failed" }, unmarked, false, "a processor failed" },
		{ "marked after the run, then an end", {}, { "a processor failed" }, nullptr, true, "a processor failed" },
		{ "unmarked between runs", {}, {}, unmarked, false, "could not start" },
		{ "unmarked between runs, then an end", {}, {}, unmarked, true, "could not start" },
		{ "a result between runs", {}, {}, stray, false, "" },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		StubStream stub;
		ASSERT_TRUE( stub.stream );
		EXPECT_EQ( json::parse( stub.header ).value( "failure_marks", false ), true ) << stub.header;
		Observed seen;
		stub.client.resultObserve( seen.callback() );
		for( int k = 0; k < 3; k++ )
			stub.client.dataSend( frameSet( "f" + std::to_string( k ) ), std::to_string( k ) );
		std::string frame;
		for( int k = 0; k < 3; k++ )
		{
			ASSERT_TRUE( stub.stream->readFrame( frame ) );
			for( const std::string &failure : k == 1 ? c.during : std::vector< std::string >() )
				stub.stream->sendMark( failure );
			stub.stream->sendResult( { { "k", k } } );
		}
		stub.client.dataEnd();
		ASSERT_EQ( seen.count(), 3u );
		// A stream tells one failure: a second mark fails it, and the frame sets left get the first.
		const bool broken = c.during.size() > 1;
		for( int k = 0; k < 3; k++ )
			EXPECT_EQ( seen.results[ k ], std::make_pair( broken && k > 0 ? json{ { "success", false }, { "msg", c.failure } }
																		  : json{ { "k", k } },
											  std::to_string( k ) ) );
		EXPECT_EQ( stub.client.lastError(), c.during.empty() ? "" : c.failure );
		for( const std::string &failure : c.between )
			stub.stream->sendMark( failure );
		if( !c.resultBetween.is_null() )
			stub.stream->sendResult( c.resultBetween );
		if( c.endFirst )
		{
			// The mark is in once loopback delivered it; each dataEnd looks again.
			const auto deadline = Clock::now() + std::chrono::seconds( 5 );
			stub.client.dataEnd();
			while( stub.client.lastError().empty() && Clock::now() < deadline )
			{
				std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
				stub.client.dataEnd();
			}
			EXPECT_EQ( stub.client.lastError(), c.failure );
		}
		if( !c.failure.empty() )
		{
			// Refused with the failure, sending nothing; the stream stays open.
			EXPECT_EQ( kxtest::whatOf< KXException >( [ & ] { stub.client.dataSend( frameSet( "late" ), "late" ); } ),
				c.failure );
			EXPECT_EQ( stub.client.lastError(), c.failure );
			EXPECT_FALSE( stub.stream->readable( 100 ) ) << "no frame set sent, no end of input";
			continue;
		}
		runOne( stub.client, *stub.stream, 3 );
		ASSERT_EQ( seen.count(), 4u );
		EXPECT_EQ( seen.results[ 3 ], std::make_pair( json{ { "k", 3 } }, std::string( "3" ) ) );
		EXPECT_EQ( stub.client.lastError(), "" );
	}
}

// Only the framing marks a failure: a result holding the key marks were once told by (an echo of
// such a frame) answers its own frame set, in predict and in a run, and a mark before a frame's
// result leaves that result to answer predict.
TEST( ClientAsioStream, AResultThatLooksLikeAMarkIsAResult )
{
	const auto imitation = []( int n ) { return json{ { "stream_error", true }, { "n", n } }; };
	const auto frameOf = []( const json &value ) { return frameSet( StubPeer::packed( value ) ); };
	StubStream stub;
	ASSERT_TRUE( stub.stream );
	StubPeer &stream = *stub.stream;
	ClientAsio &client = stub.client;
	const int frames = 5;
	// The stub echoes each frame, the second one after a mark.
	auto echo = std::async( std::launch::async, [ & ] {
		std::string frame;
		for( int k = 0; k < frames && stream.readFrame( frame ); k++ )
		{
			if( k == 1 )
				stream.sendMark( "a processor failed" );
			stream.sendFrame( frame );
		}
	} );
	for( int k = 0; k < 2; k++ )
	{
		std::vector< std::vector< char > > set = frameOf( imitation( k ) );
		json result;
		client.predict( set, result );
		EXPECT_EQ( result, imitation( k ) );
	}
	Observed seen;
	client.resultObserve( seen.callback() );
	for( int k = 2; k < frames; k++ )
		client.dataSend( frameOf( imitation( k ) ), std::to_string( k ) );
	client.dataEnd();
	echo.get();
	EXPECT_EQ( client.lastError(), "" );
	ASSERT_EQ( seen.count(), size_t( frames - 2 ) );
	for( int k = 2; k < frames; k++ )
		EXPECT_EQ( seen.results[ k - 2 ], std::make_pair( imitation( k ), std::to_string( k ) ) );
}

TEST( ClientAsioStream, RefusedUsesAndClosedPredict )
{
	StubListener listener;
	ClientAsio client( local( listener.port() ), 10000, 10000 );
	auto command = listener.accept();
	std::vector< std::vector< char > > frames = frameSet( "x" );
	json result;
	const std::vector< std::pair< std::function< void() >, std::string > > misuse = {
		{ [ & ] { client.predict( frames, result ); }, "predict: socket was not opened" },
		{ [ & ] { client.dataSend( frames, "" ); }, "dataSend: socket was not opened" },
	};
	for( const auto &m : misuse )
		EXPECT_TRUE( contains( kxtest::whatOf< KXException >( m.first ), m.second ) ) << m.second;

	client.openStream( "m", 2, { { "DEVICE", json::array( { { { "DeviceType", "CPU" } } } ) } } );
	auto stream = listener.accept();
	std::string header;
	ASSERT_TRUE( stream->readFrame( header ) );
	EXPECT_EQ( json::parse( header ),
		( json{ { "op", "stream" }, { "name", "m" }, { "VERSION", 4 }, { "failure_marks", true },
			{ "config", { { "DEVICE", json::array( { { { "DeviceType", "CPU" } } } ) } } } } ) );

	std::vector< std::vector< char > > empty = { {} };
	std::vector< std::vector< char > > none;
	const std::vector< std::pair< std::function< void() >, std::string > > refused = {
		{ [ & ] { client.dataSend( frames, "" ); }, "dataSend: observation callback is not installed" },
		{ [ & ] { client.predict( empty, result ); }, "predict: empty input frame" },
		{ [ & ] { client.predict( none, result ); }, "predict: empty input frame" },
	};
	for( const auto &m : refused )
		EXPECT_TRUE( contains( kxtest::whatOf< KXException >( m.first ), m.second ) ) << m.second;
	client.resultObserve( []( const json &, const std::string & ) {} );
	EXPECT_TRUE( contains( kxtest::whatOf< KXException >( [ & ] { client.dataSend( empty, "" ); } ),
		"dataSend: empty input frame" ) );

	// Nothing of the refused frame sets was sent; the server then goes away during a predict.
	auto done = std::async( std::launch::async, [ & ] {
		std::string frame;
		EXPECT_TRUE( stream->readFrame( frame ) );
		EXPECT_EQ( frame, "x" );
		stream->sendRaw( StubPeer::lengthField( 5 ) + "ab" );
		stream->close();
	} );
	const std::string what = kxtest::whatOf< KXException >( [ & ] { client.predict( frames, result ); } );
	EXPECT_TRUE( contains( what, "connection closed by server" ) ) << what;
	done.get();
}

TEST( ClientAsioStream, DeepResultsAreRefusedAndTheClientGoesOn )
{
	const std::string deep = std::string( 200000, '\x91' ) + '\xc0';
	const std::string refused = "MessagePack nesting depth exceeds the limit of 256";
	const std::string fine = JsonHelper::jsonSerializeStr( { { "k", 1 } } );
	for( const bool streaming : { false, true } )
	{
		SCOPED_TRACE( streaming ? "stream" : "predict" );
		Observed seen;
		StubStream server;
		ClientAsio &client = server.client;
		const std::unique_ptr< StubPeer > &stream = server.stream;
		ASSERT_TRUE( stream );
		// The stub answers each frame set: the deep result, then (for predict) a plain one.
		auto stub = std::async( std::launch::async, [ & ] {
			std::string frame;
			for( const std::string *answer : { &deep, &fine } )
				if( ( answer == &deep || !streaming ) && stream->readFrame( frame ) )
					stream->sendFrame( *answer );
		} );
		std::vector< std::vector< char > > frames = frameSet( "x" );
		if( !streaming )
		{
			json result;
			const std::string what = kxtest::whatOf< KXException >( [ & ] { client.predict( frames, result ); } );
			EXPECT_TRUE( contains( what, refused ) ) << what;
			client.predict( frames, result );  // the stream is still in step
			EXPECT_EQ( result, ( json{ { "k", 1 } } ) );
		}
		else
		{
			client.resultObserve( seen.callback() );
			client.dataSend( frames, "deep" );
			client.dataEnd();
			EXPECT_TRUE( contains( client.lastError(), refused ) ) << client.lastError();
			// The frame set's result is the refusal, not the undecoded document.
			ASSERT_EQ( seen.count(), 1u );
			EXPECT_EQ( seen.results[ 0 ],
				std::make_pair( json{ { "success", false }, { "msg", client.lastError() } }, std::string( "deep" ) ) );
			EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
		}
		stub.get();
		stream->close();
	}
}

TEST( ClientAsioServer, ModelListAndCommands )
{
	Server server;
	ClientAsio client( server.address(), 10000, 10000 );
	std::vector< ModelInfo > list( 1 );
	client.modelzooListGet( list );
	ASSERT_EQ( list.size(), 4u );  // appended after what the list held
	EXPECT_EQ( list[ 1 ].name, "fail" );
	EXPECT_EQ( list[ 1 ].device_type, "DUMMY" );
	EXPECT_TRUE( client.ping( 20, false ) );
	EXPECT_TRUE( client.systemInfo().is_object() );
	const std::string what = kxtest::whatOf< KXException >( [ & ] { client.labelDictionary( "nothing" ); } );
	EXPECT_EQ( what.rfind( "[ERROR]Operation failed\nlabelDictionary: ", 0 ), 0u ) << what;
}

TEST( ClientAsioServer, TenThousandFramesInOrder )
{
	Server server;
	Streaming s( server.address(), "one", 8 );
	auto &client = s.client;
	auto &seen = s.seen;
	const int n = 10000;
	for( int k = 0; k < n; k++ )
	{
		client.dataSend( frameSet( "{\"i\":" + std::to_string( k ) + "}" ), std::to_string( k ) );
		ASSERT_LE( client.outstandingResultsCountGet(), 8 );
	}
	client.dataEnd();
	EXPECT_EQ( client.lastError(), "" );
	ASSERT_EQ( seen.count(), size_t( n ) );
	for( int k = 0; k < n; k++ )
	{
		ASSERT_EQ( seen.results[ k ].second, std::to_string( k ) );
		ASSERT_EQ( errorCheck( seen.results[ k ].first ), "" ) << seen.results[ k ].first.dump();
	}
}

TEST( ClientAsioServer, QueueDepth )
{
	Server server;
	{
		Streaming s( server.address(), "slow", 2 );
		auto &client = s.client;
		auto &seen = s.seen;
		// The third frame waits for the first result, 50 ms of the simulated device away; the
		// observer may still be receiving that result as the third frame goes out.
		const auto t0 = Clock::now();
		for( int k = 0; k < 3; k++ )
		{
			client.dataSend( frameSet( "{}" ), std::to_string( k ) );
			EXPECT_LE( client.outstandingResultsCountGet(), 2 );
		}
		EXPECT_GE( msSince( t0 ), 45 );
		client.dataEnd();
		EXPECT_EQ( client.lastError(), "" );
		EXPECT_EQ( seen.count(), 3u );
	}
	{
		Streaming s( server.address(), "slow", 0 );
		auto &client = s.client;
		const auto t0 = Clock::now();
		for( int k = 0; k < 10; k++ )
			client.dataSend( frameSet( "{}" ), std::to_string( k ) );
		EXPECT_LT( msSince( t0 ), 200 );  // ten 50 ms frames never waited
		client.dataEnd();
		EXPECT_EQ( s.seen.count(), 10u );
	}
}

// The time-outs of dataSend and dataEnd run from the last progress, not while the observer runs.
TEST( ClientAsioServer, WaitsLastWhileResultsArrive )
{
	Server server;
	kxtest::streamWaitsLastCheck< ClientAsio >( server.address() );
}

// Frame sets sent before a failed one's result are delivered; later ones raise its text.
TEST( ClientAsioServer, FrameSetsAfterAFailedOneRaise )
{
	Server server;
	kxtest::streamFailedFrameSetCheck< ClientAsio >( server.address() );
}

// Stopped with streams running, the server gives them its grace, then ends each; every client's
// stream fails with the results it had, in order.
TEST( ClientAsioServer, StopDuringStreamsEndsEachStreamWithAnError )
{
	auto server = std::make_unique< Server >();
	kxtest::streamsStoppedCheck< ClientAsio >(
		server->address(), "one", 4, [ & ] { server.reset(); }, std::chrono::seconds( 12 ) );
}

TEST( ClientAsioServer, PredictRaisesTheErrorResult )
{
	Server server;
	{
		ClientAsio client( server.address(), 10000, 10000 );
		client.openStream( "fail", 8, json() );
		std::vector< std::vector< char > > frames = frameSet( "x" );
		json result;
		const std::string what = kxtest::whatOf< KXException >( [ & ] { client.predict( frames, result ); } );
		EXPECT_EQ( what, result.value( "msg", std::string( "<none>" ) ) );
		EXPECT_TRUE( contains( what, "Simulated error" ) ) << what;
		EXPECT_EQ( client.lastError(), what );
	}
	ClientAsio client( server.address(), 10000, 10000 );
	client.openStream( "one", 8, json() );
	std::vector< std::vector< char > > frames = frameSet( "{\"i\":1}" );
	json result;
	client.predict( frames, result );
	EXPECT_EQ( errorCheck( result ), "" );
	EXPECT_EQ( client.lastError(), "" );
}

// Each way a stream stops making progress fails it with its own text, and dataEnd then returns.
TEST( ClientAsioStream, DeadlinesAndCapFailTheStream )
{
	enum class Stub { Silent, Oversized, NeverReads };
	struct Case
	{
		Stub stub;
		size_t frameBytes;
		std::string expected;  // the port follows each text
	};
	const Case cases[] = {
		{ Stub::Silent, 16, "Timeout 300 ms waiting for response from AI server '127.0.0.1:" },
		{ Stub::Oversized, 16, "Incoming packet length 4294967295 exceeds the limit of" },
		{ Stub::NeverReads, size_t( 32 ) << 20, "Timeout 300 ms waiting for space in queue on AI server '127.0.0.1:" },
	};
	for( const auto &c : cases )
	{
		StubListener listener;
		ClientAsio client( local( listener.port() ), 10000, 300 );
		auto command = listener.accept();
		client.openStream( "m", 8, json() );
		auto stream = listener.accept();
		std::string frame;
		ASSERT_TRUE( stream->readFrame( frame ) );
		Observed seen;
		client.resultObserve( seen.callback() );
		const std::vector< std::vector< char > > frames = { std::vector< char >( c.frameBytes, '{' ) };
		const auto t0 = Clock::now();
		if( c.stub == Stub::NeverReads )
		{
			const std::string what = kxtest::whatOf< KXException >( [ & ] { client.dataSend( frames, "0" ); } );
			EXPECT_TRUE( contains( what, c.expected ) ) << what;
			EXPECT_TRUE( contains( what, " (queue depth is 8)" ) ) << what;
		}
		else
		{
			client.dataSend( frames, "0" );
			ASSERT_TRUE( stream->readFrame( frame ) );
			if( c.stub == Stub::Oversized )
				stream->sendRaw( StubPeer::lengthField( 0xFFFFFFFFu ) );
		}
		client.dataEnd();
		EXPECT_LT( msSince( t0 ), 1000 );
		if( c.stub == Stub::Silent )
		{
			EXPECT_GE( msSince( t0 ), 300 );
		}
		EXPECT_TRUE( contains( client.lastError(), c.expected ) ) << client.lastError();
		// A frame set that was taken gets the failure as its result; one that raised gets nothing.
		if( c.stub == Stub::NeverReads )
			EXPECT_EQ( seen.count(), 0u );
		else
		{
			ASSERT_EQ( seen.count(), 1u );
			EXPECT_EQ( seen.results[ 0 ],
				std::make_pair( json{ { "success", false }, { "msg", client.lastError() } }, std::string( "0" ) ) );
		}
		EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
	}
}

TEST( ClientAsioStream, PredictDeadlineClosesTheStream )
{
	StubListener listener;
	ClientAsio client( local( listener.port() ), 10000, 300 );
	auto command = listener.accept();
	client.openStream( "m", 8, json() );
	auto stream = listener.accept();
	std::vector< std::vector< char > > frames = frameSet( "x" );
	json result;
	const auto t0 = Clock::now();
	const std::string what = kxtest::whatOf< KXException >( [ & ] { client.predict( frames, result ); } );
	EXPECT_GE( msSince( t0 ), 300 );
	EXPECT_TRUE( contains(
		what, "Timeout 300 ms waiting for response from AI server '127.0.0.1:" + std::to_string( listener.port() ) + "'" ) )
		<< what;
	// A late result can no longer answer the next predict.
	EXPECT_TRUE( contains( kxtest::whatOf< KXException >( [ & ] { client.predict( frames, result ); } ),
		"predict: socket was not opened" ) );
}

TEST( ClientAsioCommands, ModelListEntries )
{
	json entry = { { "id", 3 }, { "name", "a" }, { "W", 1 }, { "H", 2 }, { "C", 3 }, { "N", 4 }, { "DeviceType", "D" },
		{ "RuntimeAgent", "R" }, { "Quantized", true }, { "Pruned", false }, { "InputType", "Image" },
		{ "InputTensorLayout", "NHWC" }, { "InputColorSpace", "RGB" }, { "InputImageFormat", "JPEG" },
		{ "InputRawDataType", "KX_UINT8" }, { "ModelParams", R"({"ConfigVersion":8})" }, { "Postprocess", "ignored" } };
	json lacking = entry;
	lacking.erase( "Pruned" );
	struct Case
	{
		json reply;
		size_t appended;
		std::string error;
	};
	const Case cases[] = {
		{ { { "VERSION", 4 }, { "success", true } }, 0, "" },
		{ { { "VERSION", 4 }, { "success", true }, { "modelzoo", { entry, entry } } }, 2, "" },
		{ { { "VERSION", 4 }, { "success", true }, { "modelzoo", { entry, lacking } } }, 1, "lacks the key 'Pruned'" },
	};
	for( const auto &c : cases )
	{
		StubListener listener;
		ClientAsio client( local( listener.port() ), 10000, 10000 );
		auto command = listener.accept();
		auto reply = std::async( std::launch::async, [ & ] {
			std::string request;
			EXPECT_TRUE( command->readFrame( request ) );
			command->sendFrame( c.reply.dump() );
		} );
		std::vector< ModelInfo > list;
		std::string what;
		try
		{
			client.modelzooListGet( list );
		}
		catch( const KXException &e )
		{
			what = e.what();
		}
		reply.get();
		EXPECT_EQ( list.size(), c.appended ) << c.reply.dump();
		EXPECT_EQ( what.empty(), c.error.empty() ) << what;
		EXPECT_TRUE( contains( what, c.error ) ) << what;
		if( !list.empty() )
		{
			EXPECT_EQ( modelInfoRepr( list[ 0 ] ),
				"ModelInfo: {'id': 3, 'name': 'a', 'N': 4, 'H': 2, 'W': 1, 'C': 3, 'device_type': 'D', "
				"'runtime_agent': 'R', 'model_quantized': 'Yes', 'model_pruned': 'No', 'input_type': 'Image', "
				"'input_tensor_layout': 'NHWC', 'input_color_space': 'RGB', 'input_image_format': 'JPEG', "
				"'input_raw_data_type': 'KX_UINT8'}" );
			EXPECT_EQ( list[ 0 ].extended_params.jsonGet(), ( json{ { "ConfigVersion", 8 } } ) );
		}
	}
}

// A run whose result thread cannot start, first or after runs that went: the frame set that would
// start it raises the reason and is not sent, and the stream stays as it was, with no failure of
// its own. The next frame set tries a start again, and with threads the same stream goes on.
TEST( ClientAsioStream, AResultThreadThatCannotStartEndsTheRun )
{
	for( const int before : { 0, 1, 2 } )
	{
		SCOPED_TRACE( std::to_string( before ) + " runs before" );
		StubStream stub;
		ClientAsio &client = stub.client;
		ASSERT_TRUE( stub.stream );
		Observed seen;
		client.resultObserve( seen.callback() );
		const kxtest::StartRefusalAfter refusal( before, kxtest::StartRefusalAfter::Asked::Here );
		for( int k = 0; k < before; k++ )
			runOne( client, *stub.stream, k );
		EXPECT_EQ( kxtest::startFailureOf( [ & ] { client.dataSend( frameSet( "refused" ), "refused" ); } ),
			kxtest::kStartRefused );
		EXPECT_TRUE( refusal.refused() );
		EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
		const auto t0 = Clock::now();
		client.dataEnd();
		EXPECT_LT( msSince( t0 ), 1000 );
		EXPECT_EQ( client.lastError(), "" );
		// Nothing of the refused frame set went out: the stub's next frame is the next run's.
		for( int k = before; k < before + 2; k++ )
			runOne( client, *stub.stream, k );
		EXPECT_EQ( client.lastError(), "" );
		ASSERT_EQ( seen.count(), size_t( before + 2 ) );
		for( int k = 0; k < before + 2; k++ )
			EXPECT_EQ( seen.results[ k ], std::make_pair( json{ { "k", k } }, std::to_string( k ) ) );
	}
}

// The response time-out runs from the last result: a server that answers two frame sets at once
// and then stalls fails the run about one time-out after the second result, not two.
TEST( ClientAsioStream, TheResponseTimeOutRunsFromTheLastResult )
{
	const size_t timeout = 600;
	StubListener listener;
	ClientAsio client( local( listener.port() ), 10000, timeout );
	auto command = listener.accept();
	client.openStream( "m", 8, json() );
	auto stream = listener.accept();
	std::string frame;
	ASSERT_TRUE( stream && stream->readFrame( frame ) );
	Observed seen;
	client.resultObserve( seen.callback() );
	for( int k = 0; k < 3; k++ )
		client.dataSend( frameSet( "f" + std::to_string( k ) ), std::to_string( k ) );
	for( int k = 0; k < 3; k++ )
		ASSERT_TRUE( stream->readFrame( frame ) );
	for( int k = 0; k < 2; k++ )
		stream->sendResult( { { "k", k } } );
	client.dataEnd();
	const auto end = Clock::now();
	EXPECT_TRUE( contains( client.lastError(), "Timeout 600 ms waiting for response from AI server '127.0.0.1:" ) )
		<< client.lastError();
	ASSERT_EQ( seen.count(), 3u );
	const double sinceLast = std::chrono::duration< double, std::milli >( end - seen.times[ 1 ] ).count();
	EXPECT_GE( sinceLast, timeout / 2.0 );
	EXPECT_LT( sinceLast, timeout * 1.5 );
	EXPECT_EQ( seen.results[ 1 ], std::make_pair( json{ { "k", 1 } }, std::string( "1" ) ) );
	EXPECT_EQ( seen.results[ 2 ],
		std::make_pair( json{ { "success", false }, { "msg", client.lastError() } }, std::string( "2" ) ) );
}

// A message begun is no progress: one that starts late and then stalls (a result's length, or a
// mark's empty frame) fails by the deadline of the stream, its last result plus the time-out (for
// a predict, its frame set's write plus the time-out), not a time-out after its start. The stub
// sends the rest of the message at 1.5 time-outs: too late for the deadline, and in time for a
// read that took a time-out of its own from the message's start at 0.8.
TEST( ClientAsioStream, AMessageThatStallsFailsByTheStreamsDeadline )
{
	const size_t timeout = 1000;
	const std::string result = StubPeer::packed( { { "k", 1 } } );
	const std::string error = StubPeer::packed( { { "success", false }, { "msg", "told" } } );
	const std::string lengthOfResult = StubPeer::lengthField( uint32_t( result.size() ) );
	const std::string markRest = StubPeer::lengthField( uint32_t( error.size() ) ) + error + lengthOfResult + result;
	struct Case
	{
		const char *name;
		bool predict;  // else a run of two frame sets, the first answered at once
		std::string begun, rest;
	};
	const Case cases[] = {
		{ "a result's length", false, lengthOfResult, result },
		{ "a mark's empty frame", false, StubPeer::lengthField( 0 ), markRest },
		{ "a mark's empty frame before a predict's result", true, StubPeer::lengthField( 0 ), markRest },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		StubStream stub( timeout );
		ClientAsio &client = stub.client;
		const std::unique_ptr< StubPeer > &stream = stub.stream;
		ASSERT_TRUE( stream );
		const std::string expected =
			"Timeout 1000 ms waiting for response from AI server '127.0.0.1:" + std::to_string( stub.listener.port() );
		// Once the last result is in (or the predict's frame set), the message comes late and stalls.
		const auto stall = [ & ] {
			const auto t0 = Clock::now();
			std::this_thread::sleep_until( t0 + std::chrono::milliseconds( timeout * 8 / 10 ) );
			stream->sendRaw( c.begun );
			std::this_thread::sleep_until( t0 + std::chrono::milliseconds( timeout * 3 / 2 ) );
			stream->sendRaw( c.rest );
		};
		if( c.predict )
		{
			auto responder = std::async( std::launch::async, [ & ] {
				std::string sent;
				if( stream->readFrame( sent ) )
					stall();
			} );
			std::vector< std::vector< char > > frames = frameSet( "f0" );
			json got;
			const std::string what = kxtest::whatOf< KXException >( [ & ] { client.predict( frames, got ); } );
			responder.get();
			EXPECT_TRUE( contains( what, expected ) ) << what << " " << got.dump();
			continue;
		}
		Observed seen;
		client.resultObserve( seen.callback() );
		for( int k = 0; k < 2; k++ )
			client.dataSend( frameSet( "f" + std::to_string( k ) ), std::to_string( k ) );
		std::string frame;
		for( int k = 0; k < 2; k++ )
			ASSERT_TRUE( stream->readFrame( frame ) );
		stream->sendResult( { { "k", 0 } } );
		stall();
		client.dataEnd();
		EXPECT_TRUE( contains( client.lastError(), expected ) ) << client.lastError();
		ASSERT_EQ( seen.count(), 2u );
		EXPECT_EQ( seen.results[ 0 ], std::make_pair( json{ { "k", 0 } }, std::string( "0" ) ) );
		EXPECT_EQ( seen.results[ 1 ],
			std::make_pair( json{ { "success", false }, { "msg", client.lastError() } }, std::string( "1" ) ) );
	}
}

// A frame set posted while dataEnd ends a run (by a signal handler inside its wait, or by another
// thread) joins that run or starts the next; either way the next resultObserve ends what is going
// and installs its observer, each result delivered to the observer its frame set was posted with.
TEST( ClientAsioStream, AFrameSetPostedWhileARunEndsLeavesNoRunOpen )
{
	for( const bool fromHandler : { true, false } )
	{
		SCOPED_TRACE( fromHandler ? "signal handler" : "other thread" );
		StubStream stub;
		ASSERT_TRUE( stub.stream );
		ClientAsio &client = stub.client;
		Observed seen;
		client.resultObserve( seen.callback() );
		client.dataSend( frameSet( "f0" ), "0" );
		std::promise< void > waiting;  // dataEnd's wait ran its poll
		const std::shared_future< void > waited = waiting.get_future().share();
		// The first result comes once the second frame set is on its way.
		auto responder = std::async( std::launch::async, [ & ] {
			std::string frame;
			for( int k = 0; k < 2 && stub.stream->readFrame( frame ); k++ )
			{
				if( k == 0 && waited.wait_for( std::chrono::seconds( 5 ) ) == std::future_status::ready )
					std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
				stub.stream->sendResult( { { "k", k } } );
			}
		} );
		const auto post = [ & ] { EXPECT_NO_THROW( client.dataSend( frameSet( "f1" ), "1" ) ); };
		std::future< void > other;
		if( !fromHandler )
			other = std::async( std::launch::async, [ & ] {
				if( waited.wait_for( std::chrono::seconds( 5 ) ) == std::future_status::ready )
					post();
			} );
		g_pollOnce = [ & ] {
			waiting.set_value();
			if( fromHandler )
				post();
		};
		{
			const WaitPoll poll( pollOnceRun );
			client.dataEnd();
		}
		g_pollOnce = nullptr;
		if( other.valid() )
			other.get();
		Observed next;
		EXPECT_NO_THROW( client.resultObserve( next.callback() ) );
		responder.get();
		EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
		EXPECT_EQ( client.lastError(), "" );
		ASSERT_EQ( seen.count(), 2u );
		for( int k = 0; k < 2; k++ )
			EXPECT_EQ( seen.results[ k ], std::make_pair( json{ { "k", k } }, std::to_string( k ) ) );
		EXPECT_EQ( next.count(), 0u );
	}
}

// A server restarted between runs closed (or reset) the idle stream, and the command connection
// with it or not: the next frame set goes out on a new stream connection with the same request,
// once the model's input count is learnt anew from the server's zoo list. A frame set that does
// not fit the count learnt is refused, sending nothing; one that fits the new count and not the
// old is taken, also when the last run's end was left (a poll asked to) and the run ended alone.
// A zoo list that cannot be had (refused, or with an entry the client cannot read) tells no
// count, as at the session's start: the stream is opened anew all the same, its frame sets
// unchecked (the server checks them).
TEST( ClientAsioStream, AStreamTheServerClosedBetweenRunsIsOpenedAnew )
{
	json entry = { { "id", 1 }, { "name", "m" }, { "W", 1 }, { "H", 1 }, { "C", 1 }, { "N", 1 }, { "DeviceType", "D" },
		{ "RuntimeAgent", "R" }, { "Quantized", false }, { "Pruned", false }, { "InputType", "Tensor" },
		{ "InputTensorLayout", "" }, { "InputColorSpace", "" }, { "InputImageFormat", "" }, { "InputRawDataType", "" },
		{ "ModelParams", json{ { "ConfigVersion", 8 }, { "PRE_PROCESS", json::array( { json::object(), json::object() } ) } }
							 .dump() } };
	const json zoo = { { "VERSION", 4 }, { "success", true }, { "modelzoo", { entry } } };
	const json refused = { { "VERSION", 4 }, { "success", false }, { "msg", "busy" } };
	const json unreadable = { { "VERSION", 4 }, { "success", true }, { "modelzoo", { { { "id", 2 } } } } };
	struct Case
	{
		const char *name;
		bool reset;     // with the command connection; else the stream is closed
		bool fitFirst;  // the frame set of the new count comes before the refused one
		bool endLeft;   // the last run's dataEnd was left, the run ending on its own
		const json &listed;
		size_t learnt;  // the input count learnt from it
	};
	const Case cases[] = {
		{ "closed", false, false, false, zoo, 2 },
		{ "reset, with the command connection", true, false, false, zoo, 2 },
		{ "closed, the frame set that fits first", false, true, false, zoo, 2 },
		{ "closed after an end that was left", false, true, true, zoo, 2 },
		{ "zoo list refused", false, true, false, refused, 0 },
		{ "zoo list unreadable", true, true, false, unreadable, 0 },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		StubListener listener;
		ClientAsio client( local( listener.port() ), 10000, 10000 );
		auto command = listener.accept();
		client.openStream( "m", 8, { { "DEVICE", json::array( { { { "DeviceType", "CPU" } } } ) } } );
		client.modelInputsSet( 1 );
		Observed seen;
		client.resultObserve( seen.callback() );
		std::string header, frame;
		auto first = listener.accept();
		ASSERT_TRUE( first && first->readFrame( header ) );
		if( c.endLeft )
		{
			client.dataSend( frameSet( "f0" ), "0" );
			ASSERT_TRUE( first->readFrame( frame ) );
			{
				const WaitPoll leave( [] { return false; } );
				EXPECT_THROW( client.dataEnd(), WaitInterrupted );
			}
			first->sendResult( { { "k", 0 } } );
			const auto deadline = Clock::now() + std::chrono::seconds( 5 );
			while( seen.count() < 1 && Clock::now() < deadline )
				std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
		}
		else
			runOne( client, *first, 0 );
		if( c.reset )
		{
			first->reset();
			command->reset();
		}
		else
			first->close();
		std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );  // the end reaches the client

		// The server back takes two inputs for "m".
		auto listed = std::async( std::launch::async, [ & ] {
			std::unique_ptr< StubPeer > again = c.reset ? listener.accept() : nullptr;
			StubPeer *peer = c.reset ? again.get() : command.get();
			std::string request;
			if( peer && peer->readFrame( request ) )
				peer->sendFrame( c.listed.dump() );
			return request;
		} );
		const auto refusedOne = [ & ] {
			const std::string refused =
				kxtest::whatOf< KXException >( [ & ] { client.dataSend( frameSet( "f1" ), "1" ); } );
			EXPECT_TRUE( contains( refused, "frame holds 1 tensors, model 'm' takes 2 inputs" ) ) << refused;
		};
		if( !c.fitFirst && c.learnt > 0 )
			refusedOne();
		EXPECT_NO_THROW( client.dataSend( { { 'f', '1', 'a' }, { 'f', '1', 'b' } }, "1" ) );
		EXPECT_TRUE( contains( listed.get(), "modelzoo" ) );
		EXPECT_EQ( client.modelInputsGet(), c.learnt );
		auto second = listener.accept();
		std::string again;
		ASSERT_TRUE( second && second->readFrame( again ) );
		EXPECT_EQ( again, header );
		for( const char *sent : { "f1a", "f1b" } )
		{
			ASSERT_TRUE( second->readFrame( frame ) );
			EXPECT_EQ( frame, sent );
		}
		if( c.fitFirst && c.learnt > 0 )
			refusedOne();
		second->sendResult( { { "k", 1 } } );
		client.dataEnd();
		EXPECT_EQ( client.lastError(), "" );
		ASSERT_EQ( seen.count(), 2u );
		for( int k = 0; k < 2; k++ )
			EXPECT_EQ( seen.results[ k ], std::make_pair( json{ { "k", k } }, std::to_string( k ) ) );
	}
}

// A message the server began between runs is read whole, with the sending turn held, by the run's
// start or by dataEnd: a wait poll (a signal handler's, which may ask to leave or post a frame set)
// does not run inside that read, so the stream never stays with half a message taken. The rest comes
// after a few of the poll's turns; the stray result is dropped and the next run gets its own.
TEST( ClientAsioStream, AMessageBegunBetweenRunsIsReadWholeWithoutTheWaitPoll )
{
	const std::string stray = StubPeer::packed( { { "stray", std::string( 64, 's' ) } } );
	const std::string begun = StubPeer::lengthField( uint32_t( stray.size() ) ) + stray.substr( 0, 8 );
	for( const bool byEnd : { false, true } )
	{
		SCOPED_TRACE( byEnd ? "dataEnd" : "a run's start" );
		StubStream stub;
		ASSERT_TRUE( stub.stream );
		Observed seen;
		stub.client.resultObserve( seen.callback() );
		runOne( stub.client, *stub.stream, 0 );
		stub.stream->sendRaw( begun );
		std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );  // the bytes reach the client
		auto rest = std::async( std::launch::async, [ & ] {
			std::this_thread::sleep_for( WaitPoll::kSlice * 4 );
			stub.stream->sendRaw( stray.substr( 8 ) );
		} );
		{
			const WaitPoll leave( [] { return false; } );
			if( byEnd )
				EXPECT_NO_THROW( stub.client.dataEnd() );
			else
				EXPECT_NO_THROW( stub.client.dataSend( frameSet( "f1" ), "1" ) );
		}
		rest.get();
		if( byEnd )
			runOne( stub.client, *stub.stream, 1 );
		else
		{
			std::string frame;
			ASSERT_TRUE( stub.stream->readFrame( frame ) );
			EXPECT_EQ( frame, "f1" );
			stub.stream->sendResult( { { "k", 1 } } );
			stub.client.dataEnd();
		}
		EXPECT_EQ( stub.client.lastError(), "" );
		ASSERT_EQ( seen.count(), 2u );
		for( int k = 0; k < 2; k++ )
			EXPECT_EQ( seen.results[ k ], std::make_pair( json{ { "k", k } }, std::to_string( k ) ) );
	}
}

// A stream that broke is out of step: what is left in it does not frame, and dataEnd does not read
// it, where its bytes could announce a message that never comes whole (until the response time-out).
// It broke reading a result during a run, or reading what came between runs at a run's start.
TEST( ClientAsioStream, DataEndLeavesWhatABrokenStreamHolds )
{
	// A length over the cap, then what looks like the start of a message.
	const std::string sent = StubPeer::lengthField( 0xFFFFFFFFu ) + StubPeer::lengthField( 1000 ) + "xx";
	const std::string expected = "Incoming packet length 4294967295 exceeds the limit of";
	for( const bool between : { false, true } )
	{
		SCOPED_TRACE( between ? "between runs" : "during a run" );
		StubStream stub( 60000 );
		ASSERT_TRUE( stub.stream );
		Observed seen;
		stub.client.resultObserve( seen.callback() );
		if( between )
		{
			stub.stream->sendRaw( sent );
			std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );  // the bytes reach the client
			const std::string what =
				kxtest::whatOf< KXException >( [ & ] { stub.client.dataSend( frameSet( "f0" ), "0" ); } );
			EXPECT_TRUE( contains( what, expected ) ) << what;
		}
		else
		{
			stub.client.dataSend( frameSet( "f0" ), "0" );
			std::string frame;
			ASSERT_TRUE( stub.stream->readFrame( frame ) );
			stub.stream->sendRaw( sent );
		}
		auto ended = std::async( std::launch::async, [ & ] { stub.client.dataEnd(); } );
		EXPECT_EQ( ended.wait_for( std::chrono::seconds( 10 ) ), std::future_status::ready );
		stub.stream->close();  // ends a read that waits
		ended.get();
		EXPECT_TRUE( contains( stub.client.lastError(), expected ) ) << stub.client.lastError();
		ASSERT_EQ( seen.count(), between ? 0u : 1u );
		if( !between )
		{
			EXPECT_EQ( seen.results[ 0 ],
				std::make_pair( json{ { "success", false }, { "msg", stub.client.lastError() } }, std::string( "0" ) ) );
		}
	}
}
