// Frames through the TCP server's "stream" command against their goals, measured by one raw-socket
// client that keeps kDepth frames outstanding:
// - BM_StreamVsEcho/0: 16-byte JSON frames over a simulated-device model ("SimulateTime_ms" 0),
//   and the same frames through a bare Boost.Asio echo server of this program (a thread per
//   connection, every frame written back); goal ratio_to_echo >= 0.25.
// - BM_Stream/5: "SimulateTime_ms" 5 on the 3 simulated devices; goal share_of_600 >= 0.95.
// The DUMMY devices are host-wide: run it alone on the host.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Core/kx_task_server_asio.h"
#include "Utilities/kx_json_helper.h"
#include "server/kx_socket.h"

using namespace KX;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr int kDepth = 8;
constexpr const char *kFrame = "{\"frame\":123456}";  // 16 bytes

// A blocking client of one connection speaking the length framing.
class FrameClient
{
public:
	explicit FrameClient( int port )
	{
		m_fd = ::socket( AF_INET, SOCK_STREAM, 0 );
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_port = htons( static_cast< uint16_t >( port ) );
		to.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		if( m_fd < 0 || ::connect( m_fd, reinterpret_cast< sockaddr * >( &to ), sizeof( to ) ) != 0 )
			throw std::runtime_error( "connect to port " + std::to_string( port ) + " failed" );
		int one = 1;
		::setsockopt( m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof( one ) );
	}
	~FrameClient() { ::close( m_fd ); }
	FrameClient( const FrameClient & ) = delete;
	FrameClient &operator=( const FrameClient & ) = delete;

	void send( const std::string &payload )
	{
		const uint32_t n = htonl( static_cast< uint32_t >( payload.size() ) );
		std::string frame( reinterpret_cast< const char * >( &n ), 4 );
		frame += payload;
		if( ::send( m_fd, frame.data(), frame.size(), MSG_NOSIGNAL ) != ssize_t( frame.size() ) )
			throw std::runtime_error( "send failed" );
	}

	// The next frame's payload; throws when the connection ends.
	std::string receive()
	{
		uint32_t n = 0;
		exactly( reinterpret_cast< char * >( &n ), 4 );
		std::string payload( ntohl( n ), '\0' );
		exactly( payload.data(), payload.size() );
		return payload;
	}

	// Seconds for `frames` frames sent with at most `depth` outstanding; every reply is checked
	// to be the MessagePack (or, for the echo, the text) of the frame.
	double pump( int frames, int depth, const std::string &payload, const std::string &expected )
	{
		const auto t0 = Clock::now();
		int sent = 0;
		for( ; sent < depth && sent < frames; sent++ )
			send( payload );
		for( int k = 0; k < frames; k++ )
		{
			if( receive() != expected )
				throw std::runtime_error( "unexpected reply to frame " + std::to_string( k ) );
			if( sent < frames )
			{
				send( payload );
				sent++;
			}
		}
		return std::chrono::duration< double >( Clock::now() - t0 ).count();
	}

private:
	void exactly( char *data, size_t size )
	{
		size_t got = 0;
		while( got < size )
		{
			const ssize_t n = ::recv( m_fd, data + got, size - got, 0 );
			if( n <= 0 )
				throw std::runtime_error( "connection ended" );
			got += size_t( n );
		}
	}

	int m_fd = -1;
};

// The bare echo server: accepts on its own thread, a thread per connection writes every frame back.
class EchoServer
{
public:
	EchoServer() : m_acceptor( m_context, { boost::asio::ip::make_address( "127.0.0.1" ), 0 } )
	{
		m_thread = std::thread( [ this ] {
			for( ;; )
			{
				main_protocol::socket_t socket( m_context );
				boost::system::error_code ec;
				m_acceptor.accept( socket, ec );
				if( ec )
					return;
				socket.set_option( boost::asio::ip::tcp::no_delay( true ), ec );
				std::thread( [ s = std::move( socket ) ]() mutable {
					std::vector< char > buffer;
					try
					{
						while( main_protocol::read( s, buffer ) > 0 )
							main_protocol::write( s, buffer.data(), buffer.size() );
					}
					catch( const std::exception & )
					{
					}
				} ).detach();
			}
		} );
	}
	~EchoServer()
	{
		::shutdown( m_acceptor.native_handle(), SHUT_RDWR );
		m_thread.join();
	}
	int port() const { return m_acceptor.local_endpoint().port(); }

private:
	boost::asio::io_context m_context;
	boost::asio::ip::tcp::acceptor m_acceptor;
	std::thread m_thread;
};

// A zoo of the simulated-device models "sim0" and "sim5" in a temporary folder.
const std::string &zooDir()
{
	static const std::string dir = [] {
		std::string d = ( fs::temp_directory_path() / "kxbench-zoo-XXXXXX" ).string();
		if( !mkdtemp( d.data() ) )
			throw std::runtime_error( "mkdtemp failed" );
		for( int ms : { 0, 5 } )
		{
			const std::string name = "sim" + std::to_string( ms );
			const json params = { { "ConfigVersion", 8 }, { "Checksum", name },
				{ "DEVICE", json::array( { { { "DeviceType", "DUMMY" }, { "SimulateTime_ms", ms } } } ) },
				{ "MODEL_PARAMETERS",
					json::array( { { { "ModelPath", name + ".bin" }, { "ModelInputW", 1 }, { "ModelInputH", 1 },
						{ "ModelInputC", 1 }, { "ModelInputN", 1 } } } ) },
				{ "PRE_PROCESS", json::array( { json::object() } ) } };
			fs::create_directories( fs::path( d ) / name );
			std::ofstream( fs::path( d ) / name / ( name + ".json" ) ) << params.dump();
		}
		atexit( [] {
			std::error_code ec;
			fs::remove_all( zooDir(), ec );
		} );
		return d;
	}();
	return dir;
}

// The TCP server on a free port, run on a thread of its own while the object lives.
class StreamServer
{
public:
	StreamServer() : m_server( std::make_shared< CoreTaskServerAsio >( 0, false, zooDir() ) )
	{
		m_thread = std::thread( [ this ] { m_server->start(); } );
		while( !m_server->is_running() )
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
	}
	~StreamServer()
	{
		m_server->stop();
		m_thread.join();
	}
	int port() const { return m_server->port(); }

	// Seconds for `frames` frames through a stream of `model`.
	double stream( const std::string &model, int frames )
	{
		FrameClient client( port() );
		client.send( json{ { "op", "stream" }, { "VERSION", 4 }, { "name", model } }.dump() );
		const double seconds = client.pump( frames, kDepth, kFrame, JsonHelper::jsonSerializeStr( json::parse( kFrame ) ) );
		client.send( "" );
		return seconds;
	}

private:
	std::shared_ptr< CoreTaskServerAsio > m_server;
	std::thread m_thread;
};

void BM_StreamVsEcho( benchmark::State &state )
{
	const int frames = 20000;
	EchoServer echo;
	StreamServer server;
	double streamSeconds = 0, echoSeconds = 0;
	for( auto _ : state )
	{
		try
		{
			const double s = server.stream( "sim0", frames );
			state.SetIterationTime( s );
			streamSeconds += s;
			FrameClient client( echo.port() );
			echoSeconds += client.pump( frames, kDepth, kFrame, kFrame );
		}
		catch( const std::exception &e )
		{
			state.SkipWithError( e.what() );
			return;
		}
	}
	const double n = double( frames ) * double( state.iterations() );
	state.counters[ "frames_per_s" ] = n / streamSeconds;
	state.counters[ "echo_frames_per_s" ] = n / echoSeconds;
	state.counters[ "ratio_to_echo" ] = echoSeconds / streamSeconds;
	state.SetItemsProcessed( int64_t( n ) );
}

void BM_Stream( benchmark::State &state )
{
	const int ms = static_cast< int >( state.range( 0 ) );
	const int frames = 1200;
	StreamServer server;
	double seconds = 0;
	for( auto _ : state )
	{
		try
		{
			const double s = server.stream( "sim" + std::to_string( ms ), frames );
			state.SetIterationTime( s );
			seconds += s;
		}
		catch( const std::exception &e )
		{
			state.SkipWithError( e.what() );
			return;
		}
	}
	const double fps = double( frames ) * double( state.iterations() ) / seconds;
	state.counters[ "frames_per_s" ] = fps;
	state.counters[ "share_of_600" ] = fps / 600.0;
	state.SetItemsProcessed( int64_t( frames ) * state.iterations() );
}

BENCHMARK( BM_StreamVsEcho )->Arg( 0 )->UseManualTime()->Unit( benchmark::kMillisecond )->MinTime( 3.0 );
BENCHMARK( BM_Stream )->Arg( 5 )->UseManualTime()->Unit( benchmark::kMillisecond )->MinTime( 3.0 );

}  // namespace

int main( int argc, char **argv )
{
	// The cloud zoo the server sets up keeps its cache below HOME: a temporary one.
	std::string home = ( fs::temp_directory_path() / "kxbench-home-XXXXXX" ).string();
	if( mkdtemp( home.data() ) )
	{
		setenv( "HOME", home.c_str(), 1 );
		static const std::string homeDir = home;
		atexit( [] {
			std::error_code ec;
			fs::remove_all( homeDir, ec );
		} );
	}
	benchmark::Initialize( &argc, argv );
	if( benchmark::ReportUnrecognizedArguments( argc, argv ) )
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
