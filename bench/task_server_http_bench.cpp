// The HTTP server against bare Beast servers on an I/O pool of the same size, through one Beast
// client keeping 8 frames outstanding:
// - WebSocket stream of a simulated-device model ("SimulateTime_ms" 0) against a WebSocket echo,
//   frames of 16 B and 64 KiB;
// - keep-alive POST "/v1/sleep/0" against a handler answering 200 with an empty body.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "Core/Serving/kx_task_server_http.h"
#include "Utilities/kx_json_helper.h"

namespace
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Has to stay at or below kFrames: the first burst of each iteration sends this many without
// looking at kFrames, and a surplus would leave replies behind for the next iteration.
constexpr int kOutstanding = 8;
constexpr int kFrames = 2000;  // per iteration

size_t poolSize()
{
	// hardware_concurrency() may return 0 when the count is unknown; the maximum then still gives
	// two threads.
	return std::max( 2u, std::thread::hardware_concurrency() );
}

// Bare Beast servers (WebSocket echo, HTTP 200 with an empty body) on a pool of poolSize() threads.
class BareServer
{
public:
	// Port 0 lets the system pick a free port, which port() reads back from the acceptor.
	explicit BareServer( bool websocket ) : m_websocket( websocket ), m_acceptor( m_ioc, tcp::endpoint( tcp::v4(), 0 ) )
	{
		// The accept is pending before any thread starts, because run() returns at once on a
		// context that has no work.
		accept();
		for( size_t i = 0; i < poolSize(); i++ )
			m_threads.emplace_back( [ this ] { m_ioc.run(); } );
	}

	~BareServer()
	{
		// Pending accepts and reads would keep run() going, so the context is stopped before the
		// joins; the threads are gone by the time the members they use are destroyed.
		m_ioc.stop();
		for( auto &t : m_threads )
			t.join();
	}

	int port() const { return m_acceptor.local_endpoint().port(); }

private:
	// One connection. Each pending handler holds a shared_ptr to the session, so a handler that
	// returns without starting another operation drops the last reference and the socket closes.
	struct WsEcho : std::enable_shared_from_this< WsEcho >
	{
		explicit WsEcho( tcp::socket &&s ) : ws( std::move( s ) ) {}
		void run()
		{
			ws.read_message_max( 256 << 20 );
			ws.async_accept( [ self = shared_from_this() ]( beast::error_code ec ) {
				if( !ec )
					self->read();
			} );
		}
		void read()
		{
			ws.async_read( buffer, [ self = shared_from_this() ]( beast::error_code ec, size_t ) {
				if( ec )
					return;
				self->ws.binary( true );
				self->ws.async_write( self->buffer.data(), [ self ]( beast::error_code ec2, size_t ) {
					// The write sends straight from `buffer`, so the bytes are released only once
					// it has completed, and the next read starts after that. A connection thus
					// echoes one frame at a time, and further frames wait in the socket.
					self->buffer.consume( self->buffer.size() );
					if( !ec2 )
						self->read();
				} );
			} );
		}
		websocket::stream< beast::tcp_stream > ws;
		beast::flat_buffer buffer;
	};

	struct HttpEmpty : std::enable_shared_from_this< HttpEmpty >
	{
		explicit HttpEmpty( tcp::socket &&s ) : stream( std::move( s ) ) {}
		void read()
		{
			// Each request is read into an empty message, while `buffer` is kept: with pipelining
			// it may already hold the start of the next request.
			req = {};
			http::async_read( stream, buffer, req, [ self = shared_from_this() ]( beast::error_code ec, size_t ) {
				if( ec )
					return;
				// The response is a member because async_write needs it alive until its handler
				// runs.
				self->res = http::response< http::string_body >{ http::status::ok, self->req.version() };
				self->res.keep_alive( self->req.keep_alive() );
				// Sets a Content-Length of 0, by which a keep-alive client knows where the
				// response ends.
				self->res.prepare_payload();
				http::async_write( self->stream, self->res, [ self ]( beast::error_code ec2, size_t ) {
					if( !ec2 )
						self->read();
				} );
			} );
		}
		beast::tcp_stream stream;
		beast::flat_buffer buffer;
		http::request< http::string_body > req;
		http::response< http::string_body > res;
	};

	void accept()
	{
		// Each accepted socket gets a strand of its own, so handlers of one connection never run
		// at the same time on two pool threads.
		m_acceptor.async_accept( net::make_strand( m_ioc ), [ this ]( beast::error_code ec, tcp::socket s ) {
			if( ec )
				return;
			s.set_option( tcp::no_delay( true ) );
			if( m_websocket )
				std::make_shared< WsEcho >( std::move( s ) )->run();
			else
				std::make_shared< HttpEmpty >( std::move( s ) )->read();
			accept();
		} );
	}

	bool m_websocket;
	// Declared before the acceptor, which is built on it and has to be destroyed first.
	net::io_context m_ioc;
	tcp::acceptor m_acceptor;
	std::vector< std::thread > m_threads;
};

// The HTTP server over a zoo holding the simulated-device model "m", on a thread of its own.
class ModelServer
{
public:
	ModelServer()
	{
		const std::filesystem::path zoo = std::filesystem::temp_directory_path() / "kx_http_bench_zoo";
		std::filesystem::create_directories( zoo / "m" );
		// The temporary stream is closed at the end of this statement, so the file is complete
		// before the server is given the folder.
		std::ofstream( zoo / "m" / "m.json" ) << KX::json{ { "ConfigVersion", 8 }, { "Checksum", "c1" },
			{ "DEVICE", { { { "DeviceType", "DUMMY" }, { "SimulateTime_ms", 0 } } } },
			{ "MODEL_PARAMETERS", { { { "ModelPath", "m.bin" } } } } }
													 .dump();
		m_server = std::make_shared< KX::CoreTaskServerHttp >( 0, false, zoo.string() );
		m_done = std::async( std::launch::async, [ this ] { m_server->start(); } );
		// Callers ask for port() right after construction, so the constructor returns only once
		// the server reports that it runs.
		while( !m_server->is_running() )
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
	}
	~ModelServer()
	{
		// The future becomes ready only when start() returns, so the stop has to come before the
		// wait.
		m_server->stop();
		m_done.wait();
	}
	int port() const { return m_server->port(); }

private:
	std::shared_ptr< KX::CoreTaskServerHttp > m_server;
	std::future< void > m_done;
};

// A JSON frame of exactly `size` bytes (at least 16): an object holding a string.
std::string frameOf( size_t size )
{
	// The framing takes 8 bytes, 6 before the string and 2 after: size 16 gives 8 letters. A size
	// below 8 would wrap around in the unsigned subtraction.
	return "{\"s\":\"" + std::string( size - 8, 'a' ) + "\"}";
}

// Streams kFrames frames per iteration with kOutstanding in flight; configured first when
// `model` is set.
void streamRun( benchmark::State &state, int port, bool model )
{
	net::io_context ioc;
	websocket::stream< tcp::socket > ws( ioc );
	ws.next_layer().connect( tcp::endpoint( net::ip::make_address( "127.0.0.1" ), static_cast< unsigned short >( port ) ) );
	ws.next_layer().set_option( tcp::no_delay( true ) );
	ws.read_message_max( 256 << 20 );
	ws.handshake( "127.0.0.1", "/v1/stream" );
	beast::flat_buffer buffer;
	if( model )
	{
		ws.text( true );
		ws.write( net::buffer( std::string( R"({"name": "m"})" ) ) );
		// The answer to the configuration is taken off the stream here, otherwise the first
		// iteration would count it as a frame's result.
		ws.read( buffer );
		buffer.consume( buffer.size() );
	}
	ws.binary( true );
	const std::string frame = frameOf( static_cast< size_t >( state.range( 0 ) ) );
	for( auto _ : state )
	{
		int sent = 0;
		for( ; sent < kOutstanding; sent++ )
			ws.write( net::buffer( frame ) );
		// Every reply makes room for one more frame: after the first 8, replies 1 to 1992 each
		// trigger a send, which makes 2000, and the last 8 replies only drain. Each iteration
		// therefore ends with nothing in flight.
		for( int received = 0; received < kFrames; received++ )
		{
			ws.read( buffer );
			buffer.consume( buffer.size() );
			if( sent < kFrames )
			{
				ws.write( net::buffer( frame ) );
				sent++;
			}
		}
	}
	state.SetItemsProcessed( state.iterations() * kFrames );
	beast::error_code ignored;
	// The overload with an error code keeps a failed close from throwing.
	ws.close( websocket::close_code::normal, ignored );
}

// Keep-alive POSTs with kOutstanding requests pipelined on one connection.
void httpRun( benchmark::State &state, int port, const char *target )
{
	net::io_context ioc;
	beast::tcp_stream stream( ioc );
	stream.connect( tcp::endpoint( net::ip::make_address( "127.0.0.1" ), static_cast< unsigned short >( port ) ) );
	stream.socket().set_option( tcp::no_delay( true ) );
	// Built once and written unchanged for every request; 11 stands for HTTP/1.1.
	http::request< http::empty_body > req{ http::verb::post, target, 11 };
	req.set( http::field::host, "127.0.0.1" );
	req.keep_alive( true );
	req.prepare_payload();
	beast::flat_buffer buffer;
	for( auto _ : state )
	{
		int sent = 0;
		for( ; sent < kOutstanding; sent++ )
			http::write( stream, req );
		for( int received = 0; received < kFrames; received++ )
		{
			http::response< http::string_body > res;
			// `buffer` outlives the single response, since one read may also fetch the beginning
			// of the next pipelined one.
			http::read( stream, buffer, res );
			if( res.result() != http::status::ok )
				state.SkipWithError( "unexpected status" );
			if( sent < kFrames )
			{
				http::write( stream, req );
				sent++;
			}
		}
	}
	state.SetItemsProcessed( state.iterations() * kFrames );
}

// Made on first use and shared by the stream and the sleep benchmarks; it is stopped when the
// statics are destroyed at exit.
ModelServer &modelServer()
{
	static ModelServer server;
	return server;
}

void BM_StreamModel( benchmark::State &state )
{
	streamRun( state, modelServer().port(), true );
}

void BM_StreamEcho( benchmark::State &state )
{
	// Static, so the repeated calls the library makes for both frame sizes reuse one server and
	// its start-up stays out of the timed loop.
	static BareServer server( true );
	streamRun( state, server.port(), false );
}

void BM_HttpSleep0( benchmark::State &state )
{
	httpRun( state, modelServer().port(), "/v1/sleep/0" );
}

void BM_HttpBare( benchmark::State &state )
{
	static BareServer server( false );
	// The bare handler never looks at the target, so any path would do.
	httpRun( state, server.port(), "/" );
}

}  // namespace

// Wall-clock time is used because much of the work happens on server threads, which the CPU time
// of the benchmark thread would not include.
BENCHMARK( BM_StreamModel )->Arg( 16 )->Arg( 65536 )->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK( BM_StreamEcho )->Arg( 16 )->Arg( 65536 )->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK( BM_HttpSleep0 )->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK( BM_HttpBare )->UseRealTime()->Unit( benchmark::kMillisecond );

BENCHMARK_MAIN();
