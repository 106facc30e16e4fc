#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "Core/Serving/kx_task_server.h"
#include "Core/Serving/kx_task_server_http.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_json_helper.h"
#include "support/kx_start_refusal.h"
#include "support/kx_test_support.h"

using namespace KX;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace
{

// A zoo folder with the DUMMY model "m".
std::string zooDir()
{
	const std::string dir = kxtest::tempDir( "httpzoo" );
	const json params = { { "ConfigVersion", 8 }, { "Checksum", "c1" },
		{ "DEVICE", { { { "DeviceType", "DUMMY" }, { "SimulateTime_ms", 5 } } } },
		{ "MODEL_PARAMETERS", { { { "ModelPath", "m.bin" } } } } };
	kxtest::fileWrite( dir + "/m/m.json", params.dump() );
	return dir;
}

// A server on a free port, started on a thread of its own; stopped and awaited (bounded) at the end.
class RunningServer
{
public:
	explicit RunningServer( const std::string &zoo = "" ) : RunningServer( std::make_shared< CoreTaskServerHttp >( 0, false, zoo ) )
	{
	}

	explicit RunningServer( std::shared_ptr< CoreTaskServerHttp > server ) : m_server( std::move( server ) )
	{
		m_done = std::async( std::launch::async, [ this ] { m_server->start(); } );
		const auto until = std::chrono::steady_clock::now() + 10s;
		while( !m_server->is_running() && std::chrono::steady_clock::now() < until &&
			m_done.wait_for( 1ms ) != std::future_status::ready )
			;
		EXPECT_TRUE( m_server->is_running() );
	}

	~RunningServer() { stopAndWait( 10s ); }

	// Stops the server; whether start() returned within `limit`.
	bool stopAndWait( std::chrono::milliseconds limit )
	{
		if( !m_done.valid() )
			return true;
		m_server->stop();
		const bool ended = m_done.wait_for( limit ) == std::future_status::ready;
		if( ended )
			m_done.get();
		else
			ADD_FAILURE() << "start() did not return in time";
		return ended;
	}

	int port() const { return m_server->port(); }
	CoreTaskServerHttp &server() { return *m_server; }

private:
	std::shared_ptr< CoreTaskServerHttp > m_server;
	std::future< void > m_done;
};

tcp::endpoint local( int port )
{
	return tcp::endpoint( net::ip::make_address( "127.0.0.1" ), static_cast< unsigned short >( port ) );
}

http::response< http::string_body > exchange( beast::tcp_stream &stream, http::verb method, const std::string &target,
	const std::string &body = "" )
{
	http::request< http::string_body > req{ method, target, 11 };
	req.set( http::field::host, "127.0.0.1" );
	req.body() = body;
	req.prepare_payload();
	stream.expires_after( 10s );
	http::write( stream, req );
	beast::flat_buffer buffer;
	http::response< http::string_body > res;
	http::read( stream, buffer, res );
	return res;
}

// The process's thread count from procfs.
size_t threadCount()
{
	const std::string status = kxtest::fileRead( "/proc/self/status" );
	const size_t at = status.find( "Threads:" );
	return at == std::string::npos ? 0 : std::stoul( status.substr( at + 8 ) );
}

// Whether the thread count came down to `count` or below within a few seconds (joined threads
// leave procfs a little after their join).
bool threadCountDownTo( size_t count )
{
	const auto deadline = std::chrono::steady_clock::now() + 5s;
	while( threadCount() > count && std::chrono::steady_clock::now() < deadline )
		std::this_thread::sleep_for( 20ms );
	return threadCount() <= count;
}

// A port that was free a moment ago.
int freePort()
{
	net::io_context ioc;
	tcp::acceptor probe( ioc, tcp::endpoint( tcp::v4(), 0 ) );
	return probe.local_endpoint().port();
}

// The status and message of one request on a new connection.
std::pair< unsigned, std::string > requestOnce( int port, const std::string &target )
{
	net::io_context ioc;
	beast::tcp_stream stream( ioc );
	stream.connect( local( port ) );
	const auto res = exchange( stream, http::verb::get, target );
	const json body = json::parse( res.body(), nullptr, false );
	return { res.result_int(), body.is_object() ? body.value( "msg", std::string() ) : std::string() };
}

// One message as a client reads it.
struct Received
{
	bool binary;
	json value;  // binary: MessagePack, text: JSON
};

// A stream client of the server on `port`: configured by `configuration`, it sends `frames` as
// binary messages (a text message where one starts with '{'), then reads up to the close; the
// messages after the reply, and the close's reason (code 0 when the read failed otherwise). Every
// read is bounded by the stream's idle time-out.
std::pair< std::vector< Received >, websocket::close_reason > streamRun(
	int port, const std::string &configuration, const std::vector< std::string > &frames )
{
	net::io_context ioc;
	websocket::stream< tcp::socket > ws( ioc );
	websocket::stream_base::timeout timeouts{ std::chrono::seconds( 10 ), std::chrono::seconds( 10 ), false };
	ws.set_option( timeouts );
	ws.next_layer().connect( local( port ) );
	ws.handshake( "127.0.0.1", "/v1/stream" );
	beast::error_code ec;
	const auto received = [ & ]( beast::flat_buffer &buffer ) {
		const std::string bytes = beast::buffers_to_string( buffer.data() );
		buffer.clear();
		return Received{ ws.got_binary(), ws.got_binary() ? json::from_msgpack( bytes ) : json::parse( bytes ) };
	};
	beast::flat_buffer buffer;
	if( !configuration.empty() )
	{
		ws.text( true );
		ws.write( net::buffer( configuration ) );
		ws.read( buffer );
		EXPECT_EQ( received( buffer ).value.value( "success", false ), true ) << configuration;
	}
	for( const std::string &frame : frames )
	{
		ws.text( frame[ 0 ] == '{' );
		ws.write( net::buffer( frame ), ec );  // those after the close is sent may fail
	}
	std::vector< Received > got;
	while( got.size() < 20 && ( ws.read( buffer, ec ), !ec ) )
		got.push_back( received( buffer ) );
	return { got, ec == websocket::error::closed ? ws.reason() : websocket::close_reason() };
}

// Bounds the reads of rawFrameRead off the socket of `ws` by 10 s each.
void rawReadsBound( websocket::stream< tcp::socket > &ws )
{
	const timeval bound{ 10, 0 };
	ASSERT_EQ( setsockopt( ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof( bound ) ), 0 );
}

// `size` bytes off the socket; raises at its end or when a read times out.
void rawRead( tcp::socket &raw, void *data, size_t size )
{
	for( size_t got = 0; got < size; )
	{
		const ssize_t n = ::recv( raw.native_handle(), static_cast< char * >( data ) + got, size - got, 0 );
		if( n <= 0 )
			throw std::runtime_error( n == 0 ? "connection ended" : "read timed out" );
		got += size_t( n );
	}
}

// One unmasked server frame read off the socket (its payload under 64 KiB): its first byte and
// payload.
std::pair< int, std::string > rawFrameRead( tcp::socket &raw )
{
	unsigned char head[ 4 ] = {};
	rawRead( raw, head, 2 );
	size_t length = head[ 1 ] & 0x7F;
	if( length == 126 )
	{
		rawRead( raw, head + 2, 2 );
		length = size_t( head[ 2 ] ) << 8 | head[ 3 ];
	}
	std::string payload( length, '\0' );
	rawRead( raw, &payload[ 0 ], length );
	return { head[ 0 ], payload };
}

}  // namespace

// In a child whose current folder holds "kx.json": a server of the zoo in the first argument, its
// port printed; it stops when its input ends.
KX_CHILD_SCENARIO( httpServerOfTheConfig )
{
	alarm( 120 );
	RunningServer s( args.at( 0 ) );
	kxtest::portTellAndServe( s.port() );
	return 0;
}

// A message over the server's cap ends its stream: the frames before it get their results in
// order, it gets the cap error (once, whether or not the client asked for marks), and the connection closes
// with 1009 and the cap; nothing after it is read. Before configuration it is refused, then the
// close. A client's end text ends its stream after the results, with a normal close.
TEST( CoreTaskServerHttp, AMessageOverTheCapOrTheEndTextEndsTheStreamAfterTheResults )
{
	kxtest::Child child( "httpServerOfTheConfig", { zooDir() }, kxtest::configuredFolder( "ws-frame-cap", R"({"max_frame_bytes": 1000})" ) );
	const int port = std::atoi( child.lineRead().c_str() );
	ASSERT_GT( port, 0 );

	const std::string oversized( 2048, '7' ), justOver( 1001, '7' );
	const std::string atCap = "\"" + std::string( 998, 'x' ) + "\"";  // a JSON string, echoed
	// The cap error of a message of `length` bytes.
	const auto capError = []( int length ) {
		return json{ { "error", "Incoming packet length " + std::to_string( length ) + " exceeds the limit of 1000 bytes" } };
	};
	struct Case
	{
		std::string configuration;  // "" none
		std::vector< std::string > frames;
		std::vector< json > results;  // capError(): an error holding its text
		uint16_t close;
	};
	for( const Case &c : std::vector< Case >{
			 { R"({"name": "m"})", { "0", "1", atCap, oversized, "8" },
				 { 0, 1, std::string( 998, 'x' ), capError( 2048 ) }, 1009 },
			 { R"({"name": "m", "failure_marks": true})", { "0", "1", "2", oversized, "8" }, { 0, 1, 2, capError( 2048 ) },
				 1009 },
			 { "", { justOver, "8" }, { capError( 1001 ) }, 1009 },
			 { R"({"name": "m"})", { "0", "1", R"({"op": "end"})", "8" }, { 0, 1 }, 1000 },
		 } )
	{
		const std::string name = c.configuration + " " + c.frames.back();
		const auto [ got, reason ] = streamRun( port, c.configuration, c.frames );
		ASSERT_EQ( got.size(), c.results.size() ) << name;
		for( size_t i = 0; i < got.size(); i++ )
		{
			EXPECT_TRUE( got[ i ].binary ) << name << ": " << i;
			if( c.results[ i ].contains( "error" ) )
			{
				EXPECT_EQ( got[ i ].value.value( "success", true ), false ) << name << ": " << got[ i ].value;
				EXPECT_NE( got[ i ].value.value( "msg", "" ).find( c.results[ i ][ "error" ].get< std::string >() ),
					std::string::npos )
					<< name << ": " << got[ i ].value;
			}
			else
				EXPECT_EQ( got[ i ].value, c.results[ i ] ) << name << ": " << i;
		}
		EXPECT_EQ( reason.code, c.close ) << name;
		EXPECT_EQ( std::string( reason.reason.data(), reason.reason.size() ),
			c.close == 1009 ? "message exceeds the limit of 1000 bytes" : "" )
			<< name;
	}

	// A frame whose header announces 2048 bytes, of which 8 come: refused at once, then the close.
	// Read off the socket: the server reads the close's answer only after the rest, which never
	// comes, so a client that waited for the end of the connection would wait the close's time-out.
	net::io_context ioc;
	websocket::stream< tcp::socket > ws( ioc );
	ws.next_layer().connect( local( port ) );
	ws.handshake( "127.0.0.1", "/v1/stream" );
	tcp::socket &raw = ws.next_layer();
	rawReadsBound( ws );
	const unsigned char header[] = { 0x82, 0xFE, 0x08, 0x00, 0, 0, 0, 0 };  // masked with a zero key
	net::write( raw, net::buffer( header ) );
	net::write( raw, net::buffer( std::string( 8, '7' ) ) );
	const auto [ first, refusal ] = rawFrameRead( raw );
	EXPECT_EQ( first, 0x82 );
	EXPECT_NE( json::from_msgpack( refusal ).value( "msg", "" ).find(
				   "Incoming packet length 2048 exceeds the limit of 1000 bytes" ),
		std::string::npos )
		<< json::from_msgpack( refusal );
	const auto [ second, close ] = rawFrameRead( raw );
	EXPECT_EQ( second, 0x88 );
	EXPECT_EQ( close.substr( 0, 2 ), std::string( "\x03\xF1" ) ) << "1009";
	EXPECT_EQ( child.wait(), 0 );
}

// A stream whose input ends (the end text, a message over the cap) when no thread can start to
// finish it: the peer gets the results made and the close at once; after a message over the cap,
// its error and 1009 as with a thread, else 1011 naming the thread's failure. The next stream is
// served. Read off the socket: the close of a message cut short waits for the rest of it.
TEST( CoreTaskServerHttp, AStreamEndWithNoThreadClosesAtOnceAfterTheResults )
{
	RunningServer s( zooDir() );
	const uint64_t cap = uint64_t( 256 ) << 20;  // the default
	// A binary frame announcing a byte over the cap (masked with a zero key), and a few bytes of it.
	std::string oversized = { '\x82', '\xFF' };
	for( int shift = 56; shift >= 0; shift -= 8 )
		oversized += static_cast< char >( ( cap + 1 ) >> shift & 0xFF );
	oversized += std::string( 4, '\0' ) + "77";
	const std::string capClose = "message exceeds the limit of " + std::to_string( cap ) + " bytes";
	struct Case
	{
		const char *configuration;  // "" none
		bool overCap;               // else the end text
		uint16_t close;
		std::string reason;
	};
	for( const Case &c : std::vector< Case >{
			 { R"({"name": "m"})", false, 1011, kxtest::kStartRefused },
			 { R"({"name": "m", "failure_marks": true})", false, 1011, kxtest::kStartRefused },
			 { R"({"name": "m"})", true, 1009, capClose },
			 { "", true, 1009, capClose },
		 } )
	{
		const std::string name = std::string( c.configuration ) + ( c.overCap ? " over the cap" : " end text" );
		net::io_context ioc;
		websocket::stream< tcp::socket > ws( ioc );
		ws.next_layer().connect( local( s.port() ) );
		ws.handshake( "127.0.0.1", "/v1/stream" );
		rawReadsBound( ws );
		const int frames = *c.configuration != 0 ? 5 : 0;
		if( frames != 0 )
		{
			ws.text( true );
			ws.write( net::buffer( std::string( c.configuration ) ) );
			const auto [ first, reply ] = rawFrameRead( ws.next_layer() );
			ASSERT_EQ( json::from_msgpack( reply ).value( "success", false ), true ) << name;
			ws.binary( true );
			for( int i = 0; i < frames; i++ )
				ws.write( net::buffer( std::to_string( i ) ) );
		}
		std::vector< json > got;
		std::pair< int, std::string > frame;
		{
			// The finishing job is asked for on an I/O thread.
			const kxtest::StartRefusalAfter refusal( 0, kxtest::StartRefusalAfter::Asked::Elsewhere );
			if( c.overCap )
				net::write( ws.next_layer(), net::buffer( oversized ) );
			else
			{
				ws.text( true );
				ws.write( net::buffer( std::string( R"({"op": "end"})" ) ) );
			}
			try
			{
				while( ( frame = rawFrameRead( ws.next_layer() ) ).first == 0x82 && got.size() < 20 )
					got.push_back( json::from_msgpack( frame.second ) );
			}
			catch( const std::runtime_error &e )
			{
				ADD_FAILURE() << name << ": " << e.what() << " after " << json( got );
			}
			EXPECT_TRUE( refusal.refused() ) << name;
		}
		ASSERT_EQ( frame.first, 0x88 ) << name;
		ASSERT_GE( frame.second.size(), 2u ) << name;
		EXPECT_EQ( uint8_t( frame.second[ 0 ] ) << 8 | uint8_t( frame.second[ 1 ] ), c.close ) << name;
		EXPECT_EQ( frame.second.substr( 2 ), c.reason ) << name;
		// The results made, in order; after a message over the cap every one, then its error.
		const size_t results = got.size() - ( c.overCap ? 1 : 0 );
		ASSERT_LE( results, size_t( frames ) ) << name << ": " << json( got );
		for( size_t i = 0; i < results; i++ )
			EXPECT_EQ( got[ i ], json( i ) ) << name;
		if( c.overCap )
		{
			EXPECT_EQ( results, size_t( frames ) ) << name;
			EXPECT_NE( got.back().value( "msg", "" ).find( "Incoming packet length " + std::to_string( cap + 1 ) +
							   " exceeds the limit of " + std::to_string( cap ) + " bytes" ),
				std::string::npos )
				<< name << ": " << got.back();
		}
	}
	const auto [ got, reason ] = streamRun( s.port(), R"({"name": "m"})", { "7", R"({"op": "end"})" } );
	ASSERT_EQ( got.size(), 1u );
	EXPECT_EQ( got[ 0 ].value, 7 );
	EXPECT_EQ( reason.code, 1000 );
}

TEST( CoreTaskServerHttp, FactoryMakesItAndSendToServerDoesNothing )
{
	const auto server = CoreTaskServer::create( ServerTypeHttp, 0, false, "" );
	ASSERT_TRUE( std::dynamic_pointer_cast< CoreTaskServerHttp >( server ) );
	EXPECT_FALSE( server->is_running() );
	EXPECT_FALSE( CoreTaskServer::sendToServer( ServerTypeHttp, "{}", nullptr, "127.0.0.1", 1 ) );
}

TEST( CoreTaskServerHttp, PortInUseRaisesAndStopBeforeStartReturnsAtOnce )
{
	net::io_context ioc;
	tcp::acceptor holder( ioc, tcp::endpoint( tcp::v4(), 0 ) );
	CoreTaskServerHttp busy( holder.local_endpoint().port(), false, "" );
	const std::string what = kxtest::whatOf< KXException >( [ & ] { busy.start(); } );
	EXPECT_NE( what.find( "Address already in use" ), std::string::npos ) << what;
	EXPECT_FALSE( busy.is_running() );

	CoreTaskServerHttp stopped( 0, false, "" );
	stopped.stop();
	const auto t0 = std::chrono::steady_clock::now();
	stopped.start();
	EXPECT_LT( std::chrono::steady_clock::now() - t0, 2s );
	EXPECT_FALSE( stopped.is_running() );
}

TEST( CoreTaskServerHttp, KeepAliveConnectionServesEveryKindOfReplyWithCorsHeaders )
{
	RunningServer s;
	net::io_context ioc;
	beast::tcp_stream stream( ioc );
	stream.connect( local( s.port() ) );
	struct Case
	{
		http::verb method;
		const char *target;
		unsigned status;
		const char *contentType;
	} cases[] = {
		{ http::verb::get, "/v1/system_info", 200, "application/json" },
		{ http::verb::get, "/nowhere", 404, "" },
		{ http::verb::get, "/v1/shutdown", 405, "" },
		{ http::verb::options, "/v1/zoo_manage", 204, "" },
		{ http::verb::post, "/v1/sleep/0.000000", 200, "" },
		{ http::verb::post, "/v1/trace_manage", 500, "application/json" },
		{ http::verb::get, "/v1/stream", 400, "application/json" },
		{ http::verb::get, "/v1/modelzoo", 200, "application/json" },
	};
	for( const Case &c : cases )
	{
		const auto res = exchange( stream, c.method, c.target, "{" );
		EXPECT_EQ( res.result_int(), c.status ) << c.target;
		EXPECT_EQ( std::string( res[ http::field::content_type ] ), c.contentType ) << c.target;
		for( const auto field : { http::field::access_control_allow_origin, http::field::access_control_allow_methods,
				 http::field::access_control_allow_headers } )
			EXPECT_EQ( res[ field ], "*" ) << c.target;
		EXPECT_TRUE( res.keep_alive() ) << c.target;
	}
	EXPECT_EQ( exchange( stream, http::verb::get, "/v1/modelzoo" ).body(), "null" );
}

TEST( CoreTaskServerHttp, StreamResultsAndStopWithSessionsMidStream )
{
	// The first round starts the process's lasting threads (tracing, the sanitizers' own); the
	// second must leave the thread count where it found it.
	size_t threadsBefore = 0;
	for( int round = 0; round < 2; round++ )
	{
		if( round == 1 )
			threadsBefore = threadCount();
		RunningServer s( zooDir() );
		net::io_context ioc;
		std::vector< std::unique_ptr< websocket::stream< tcp::socket > > > clients;
		for( int c = 0; c < 8; c++ )
		{
			auto ws = std::make_unique< websocket::stream< tcp::socket > >( ioc );
			ws->next_layer().connect( local( s.port() ) );
			websocket::response_type handshake;
			ws->handshake( handshake, "127.0.0.1", "/v1/stream" );
			EXPECT_EQ( handshake[ http::field::access_control_allow_origin ], "*" );
			ws->text( true );
			ws->write( net::buffer( std::string( R"({"name": "m"})" ) ) );
			beast::flat_buffer buffer;
			ws->read( buffer );
			EXPECT_TRUE( ws->got_binary() );
			const json reply = json::from_msgpack( beast::buffers_to_string( buffer.data() ) );
			EXPECT_EQ( reply.at( "success" ), true );
			ws->binary( true );
			for( int i = 0; i < 20; i++ )
				ws->write( net::buffer( json{ { "i", i } }.dump() ) );
			if( c == 0 )
				for( int i = 0; i < 20; i++ )
				{
					buffer.clear();
					ws->read( buffer );
					EXPECT_EQ( json::from_msgpack( beast::buffers_to_string( buffer.data() ) ), ( json{ { "i", i } } ) );
				}
			clients.push_back( std::move( ws ) );
		}
		const auto t0 = std::chrono::steady_clock::now();
		EXPECT_TRUE( s.stopAndWait( 2s ) );
		EXPECT_LT( std::chrono::steady_clock::now() - t0, 2s );
		EXPECT_FALSE( s.server().is_running() );
	}
	const auto deadline = std::chrono::steady_clock::now() + 5s;
	while( threadCount() > threadsBefore && std::chrono::steady_clock::now() < deadline )
		std::this_thread::sleep_for( 20ms );
	EXPECT_EQ( threadCount(), threadsBefore );
}

TEST( CoreTaskServerHttp, LargeResultGoesAsOneUnfragmentedFrame )
{
	RunningServer s( zooDir() );
	net::io_context ioc;
	websocket::stream< tcp::socket > ws( ioc );
	ws.next_layer().connect( local( s.port() ) );
	ws.handshake( "127.0.0.1", "/v1/stream" );
	ws.text( true );
	ws.write( net::buffer( std::string( R"({"name": "m"})" ) ) );
	beast::flat_buffer buffer;
	ws.read( buffer );
	ASSERT_TRUE( ws.got_binary() );
	ws.binary( true );
	const std::string text = "\"" + std::string( 100000, 'a' ) + "\"";
	ws.write( net::buffer( text ) );

	// The reply's first frame header, read off the socket: FIN and binary, then the 64-bit length
	// of the whole result.
	tcp::socket &raw = ws.next_layer();
	unsigned char header[ 10 ] = {};
	net::read( raw, net::buffer( header, sizeof( header ) ) );
	EXPECT_EQ( header[ 0 ], 0x82 );
	ASSERT_EQ( header[ 1 ], 127 );
	uint64_t length = 0;
	for( int i = 2; i < 10; i++ )
		length = ( length << 8 ) | header[ i ];
	const std::string expected = JsonHelper::jsonSerializeStr( json::parse( text ) );
	ASSERT_EQ( length, expected.size() );
	std::string payload( length, '\0' );
	net::read( raw, net::buffer( &payload[ 0 ], payload.size() ) );
	EXPECT_EQ( payload, expected );
}

// A start whose k-th I/O thread cannot start fails as a whole with the system's reason, whichever
// k: no abort, the threads it made are gone, and a later start serves on the same port.
TEST( CoreTaskServerHttp, AStartWhoseIoThreadCannotStartFailsWholeAndALaterStartServes )
{
	{
		RunningServer first;  // starts the process's lasting threads
	}
	const int ioThreads = static_cast< int >( std::max( 2u, std::thread::hardware_concurrency() ) );
	const int port = freePort();
	const size_t threadsBefore = threadCount();
	for( int k = 0; k < ioThreads; k++ )
	{
		auto server = std::make_shared< CoreTaskServerHttp >( port, false, "" );
		{
			// The I/O threads are asked for on the thread running start().
			const kxtest::StartRefusalAfter refusal( k, kxtest::StartRefusalAfter::Asked::Elsewhere );
			auto done = std::async( std::launch::async,
				[ server ] { return kxtest::startFailureOf( [ &server ] { server->start(); } ); } );
			if( done.wait_for( 20s ) != std::future_status::ready )
			{
				server->stop();
				done.wait();
				FAIL() << k << ": start() served";
			}
			EXPECT_EQ( done.get(), kxtest::kStartRefused ) << k;
			EXPECT_TRUE( refusal.refused() ) << k;
		}
		EXPECT_FALSE( server->is_running() ) << k;
		EXPECT_TRUE( threadCountDownTo( threadsBefore ) ) << k;

		RunningServer again( server );
		ASSERT_EQ( again.port(), port ) << k;
		EXPECT_EQ( requestOnce( port, "/v1/modelzoo" ), std::make_pair( 200u, std::string() ) ) << k;
	}
}

// A request whose blocking work gets no thread is refused with the reason; the next is served.
TEST( CoreTaskServerHttp, ARequestWithNoThreadForItsWorkGets503AndTheNextIsServed )
{
	RunningServer s;
	{
		// Blocking work is asked for on an I/O thread.
		const kxtest::StartRefusalAfter refusal( 0, kxtest::StartRefusalAfter::Asked::Elsewhere );
		EXPECT_EQ( requestOnce( s.port(), "/v1/modelzoo" ), std::make_pair( 503u, kxtest::kStartRefused ) );
		EXPECT_TRUE( refusal.refused() );
	}
	EXPECT_EQ( requestOnce( s.port(), "/v1/modelzoo" ), std::make_pair( 200u, std::string() ) );
}
