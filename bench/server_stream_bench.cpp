// Frames through the TCP server's "stream" command against their goals, measured by the load
// driver of the benchmarks on one connection keeping kDepth frames outstanding:
// - BM_StreamVsEcho/0: 16-byte JSON frames over a simulated-device model ("SimulateTime_ms" 0),
//   and the same frames through the bare Boost.Asio echo server of the benchmarks (a thread per
//   connection, every frame written back) in a child process; goal ratio_to_echo >= 0.25.
// - BM_Stream/5: "SimulateTime_ms" 5 on the 3 simulated devices; goal share_of_600 >= 0.95.
// The DUMMY devices are host-wide: run it alone on the host.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Serving/kx_task_server_asio.h"
#include "Utilities/kx_json_helper.h"
#include "bench/support/kx_bench_net.h"
#include "bench/support/kx_echo_servers.h"
#include "bench/support/kx_load_driver.h"

using namespace KX;
namespace fs = std::filesystem;

namespace
{

constexpr int kDepth = 8;
constexpr const char *kFrame = "{\"frame\":123456}";  // 16 bytes
int g_echoPort = 0;  // the bare echo server, in a child process

// Seconds for `frames` frames of kFrame with kDepth outstanding through a stream opened by
// `opening`; raises on a failure or when the first reply is not `expected`.
double framesRun( int port, const std::string &opening, int frames, const std::string &expected )
{
	const kxbench::LoadFigures figures = kxbench::loadRun( kxbench::tcpFramesPlan( port, opening, kFrame, kDepth, frames ) );
	if( !figures.error.empty() )
		throw std::runtime_error( figures.error );
	if( figures.firstReply != expected )
		throw std::runtime_error( "unexpected reply to frame 0" );
	return figures.seconds;
}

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

	// Seconds for `frames` frames through a stream of `model`; raises when a reply is not the
	// MessagePack of the frame.
	double stream( const std::string &model, int frames )
	{
		return framesRun( port(), json{ { "op", "stream" }, { "VERSION", 4 }, { "name", model } }.dump(), frames,
			JsonHelper::jsonSerializeStr( json::parse( kFrame ) ) );
	}

private:
	std::shared_ptr< CoreTaskServerAsio > m_server;
	std::thread m_thread;
};

void BM_StreamVsEcho( benchmark::State &state )
{
	const int frames = 20000;
	StreamServer server;
	double streamSeconds = 0, echoSeconds = 0;
	for( auto _ : state )
	{
		try
		{
			const double s = server.stream( "sim0", frames );
			state.SetIterationTime( s );
			streamSeconds += s;
			echoSeconds += framesRun( g_echoPort, "stream", frames, kFrame );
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
	g_echoPort = kxbench::freePort();
	const pid_t echo = kxbench::childServe( g_echoPort, [] { kxbench::tcpEchoServe( g_echoPort ); } );
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	kxbench::childEnd( echo );
	return 0;
}
