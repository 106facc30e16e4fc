// The HTTP client against an HTTP server in a child process serving a simulated-device model at
// SimulateTime_ms 0 (depth 8), and a TCP server in another child over the same zoo.
// Streaming: ClientHttp with an observer at depth 8 against Python's websockets client
// (synchronous, max_size=None, the same configuration text, a window of 8 binary frames), 20,000
// frames of 16 bytes and 2,000 of 64 KiB (JSON texts), medians of 3 runs; counter frames_per_s.
// Goal: the client at least 100 % of the Python client's frames/s at both sizes.
// Large result: one frame holding a 16 MiB JSON string, echoed back, with ClientHttp over HTTP
// against ClientAsio over TCP; counter ms. Goal: HTTP at most 3 times the TCP time.
// Uses the simulated devices, which are host-wide: run it alone.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Core/Serving/kx_task_server_asio.h"
#include "Core/Serving/kx_task_server_http.h"
#include "client/kx_client_asio.h"
#include "client/kx_client_http.h"
#include "bench/support/kx_bench_net.h"

namespace
{

constexpr size_t DEPTH = 8;
const std::string CONFIG = R"({"config":{},"name":"zero"})";

int g_httpPort = 0;
int g_tcpPort = 0;

// A JSON text of exactly `size` bytes: a string of 'a's.
std::string jsonText( size_t size )
{
	return "\"" + std::string( size - 2, 'a' ) + "\"";
}

// Frame counts and sizes of the streaming benchmarks.
int framesFor( size_t size )
{
	return size <= 16 ? 20000 : 2000;
}

void BM_StreamClientHttp( benchmark::State &state )
{
	const size_t size = size_t( state.range( 0 ) );
	const int n = framesFor( size );
	const std::string text = jsonText( size );
	const std::vector< std::vector< char > > frames = { std::vector< char >( text.begin(), text.end() ) };
	for( auto _ : state )
	{
		state.PauseTiming();
		KX::ClientHttp client( KX::ServerAddress{ "127.0.0.1", g_httpPort, KX::ServerAddress::HTTP }, 10000, 180000 );
		int received = 0;
		client.resultObserve( [ &received ]( const KX::json &, const std::string & ) { received++; } );
		client.openStream( "zero", DEPTH, KX::json::object() );
		state.ResumeTiming();
		for( int k = 0; k < n; k++ )
			client.dataSend( frames, "" );
		client.dataEnd();
		state.PauseTiming();
		if( received != n || !client.lastError().empty() )
			state.SkipWithError( "stream incomplete" );
		client.closeStream();
		state.ResumeTiming();
	}
	state.counters[ "frames_per_s" ] = benchmark::Counter( n, benchmark::Counter::kIsIterationInvariantRate );
}

// The Python client: prints the seconds its streaming took.
const char *PYTHON_CLIENT = R"(
import sys, time
from websockets.sync.client import connect
port, n, size, config = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
frame = ('"' + 'a' * (size - 2) + '"').encode()
with connect("ws://127.0.0.1:%d/v1/stream" % port, max_size=None) as ws:
    ws.send(config)
    ws.recv()
    begin = time.perf_counter()
    sent = 0
    while sent < min(8, n):
        ws.send(frame)
        sent += 1
    for _ in range(n):
        ws.recv()
        if sent < n:
            ws.send(frame)
            sent += 1
    print(time.perf_counter() - begin)
)";

void BM_StreamPythonWebsockets( benchmark::State &state )
{
	const size_t size = size_t( state.range( 0 ) );
	const int n = framesFor( size );
	const std::string script = "/tmp/kx-http-bench-client.py";
	std::ofstream( script ) << PYTHON_CLIENT;
	const std::string command = std::string( KX_BENCH_PYTHON ) + " " + script + " " + std::to_string( g_httpPort ) + " " +
		std::to_string( n ) + " " + std::to_string( size ) + " '" + CONFIG + "'";
	for( auto _ : state )
	{
		FILE *pipe = ::popen( command.c_str(), "r" );
		double seconds = 0;
		if( pipe == nullptr || std::fscanf( pipe, "%lf", &seconds ) != 1 )
			state.SkipWithError( "python client failed" );
		if( pipe != nullptr )
			::pclose( pipe );
		state.SetIterationTime( seconds );
	}
	std::filesystem::remove( script );
	state.counters[ "frames_per_s" ] = benchmark::Counter( n, benchmark::Counter::kIsIterationInvariantRate );
}

// One frame holding a 16 MiB JSON string, echoed back; counter ms.
template< typename ClientT >
void largeResult( benchmark::State &state, const KX::ServerAddress &address )
{
	const std::string text = jsonText( size_t( 16 ) << 20 );
	std::vector< std::vector< char > > frames = { std::vector< char >( text.begin(), text.end() ) };
	ClientT client( address, 10000, 180000 );
	client.openStream( "zero", DEPTH, KX::json() );
	KX::json result;
	for( auto _ : state )
	{
		client.predict( frames, result );
		if( !result.is_string() || result.get_ref< const std::string & >().size() != text.size() - 2 )
			state.SkipWithError( "wrong result" );
	}
	state.counters[ "ms" ] = benchmark::Counter( 1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert );
}

void BM_LargeResultHttp( benchmark::State &state )
{
	largeResult< KX::ClientHttp >( state, KX::ServerAddress{ "127.0.0.1", g_httpPort, KX::ServerAddress::HTTP } );
}

void BM_LargeResultTcp( benchmark::State &state )
{
	largeResult< KX::ClientAsio >( state, KX::ServerAddress{ "127.0.0.1", g_tcpPort, KX::ServerAddress::TCP } );
}

// Medians of 3 runs: the figures of a shared machine vary from run to run.
BENCHMARK( BM_StreamClientHttp )->Arg( 16 )->Arg( 64 << 10 )->Iterations( 1 )->Repetitions( 3 )->ReportAggregatesOnly( true )
	->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK( BM_StreamPythonWebsockets )->Arg( 16 )->Arg( 64 << 10 )->Iterations( 1 )->Repetitions( 3 )
	->ReportAggregatesOnly( true )->UseManualTime()->Unit( benchmark::kMillisecond );
BENCHMARK( BM_LargeResultHttp )->Iterations( 5 )->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK( BM_LargeResultTcp )->Iterations( 5 )->UseRealTime()->Unit( benchmark::kMillisecond );

// Writes the model package of the one simulated-device model into a fresh zoo folder.
std::string zooWrite()
{
	char pattern[] = "/tmp/kx-http-bench-XXXXXX";
	const std::string dir = ::mkdtemp( pattern );
	const std::string model = dir + "/zero";
	::mkdir( model.c_str(), 0755 );
	std::ofstream( model + "/zero.json" )
		<< R"({"ConfigVersion": 8, "Checksum": "c", "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": 0}],
"MODEL_PARAMETERS": [{"ModelPath": "zero.bin", "ModelInputW": 1, "ModelInputH": 1, "ModelInputC": 1, "ModelInputN": 1}],
"PRE_PROCESS": [{"InputType": "Tensor"}]})";
	return dir;
}

}  // namespace

int main( int argc, char **argv )
{
	const std::string zoo = zooWrite();
	g_httpPort = kxbench::freePort();
	g_tcpPort = kxbench::freePort();
	const pid_t http = kxbench::childServe( g_httpPort, [ & ] { KX::CoreTaskServerHttp( g_httpPort, true, zoo ); } );
	const pid_t tcp = kxbench::childServe( g_tcpPort, [ & ] { KX::CoreTaskServerAsio( g_tcpPort, true, zoo ); } );

	benchmark::Initialize( &argc, argv );
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	for( pid_t pid : { http, tcp } )
		kxbench::childEnd( pid );
	std::filesystem::remove_all( zoo );
	return 0;
}
