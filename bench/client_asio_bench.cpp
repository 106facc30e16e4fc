// The TCP client against the raw-socket load driver, both talking to one TCP server in a child process
// serving a simulated-device model at SimulateTime_ms 0, with 16-byte JSON frames.
// Streaming: ClientAsio with an observer at depth 8 against the load driver of the benchmarks (one
// thread writes frames, at most 8 outstanding, another reads each result whole, undecoded); 20,000
// frames a run, median of 3 runs. Goal: the client at least 80 % of the driver's frames/s.
// Synchronous: predict against the driver's round trip of one frame at depth 1, 2,000 each;
// counter p50_us.
// Goal: the client's p50 at most 1.2 times the driver's.
// Uses the simulated devices, which are host-wide: run it alone.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/Serving/kx_task_server_asio.h"
#include "client/kx_client_asio.h"
#include "bench/support/kx_bench_net.h"
#include "bench/support/kx_load_driver.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int STREAM_FRAMES = 20000;
constexpr int PREDICT_FRAMES = 2000;
constexpr size_t DEPTH = 8;
const std::string FRAME = R"({"k":"abcdefgh"})";  // 16 bytes

int g_port = 0;

const std::string OPENING = R"({"VERSION":4,"name":"zero","op":"stream"})";

// The load driver on one stream: `frames` frames at `depth` outstanding, replies undecoded.
kxbench::LoadFigures driverRun( int frames, int depth )
{
	return kxbench::loadRun( kxbench::tcpFramesPlan( g_port, OPENING, FRAME, depth, frames ) );
}

KX::ServerAddress address()
{
	return KX::ServerAddress{ "127.0.0.1", g_port, KX::ServerAddress::TCP };
}

void BM_StreamClient( benchmark::State &state )
{
	const std::vector< std::vector< char > > frames = { std::vector< char >( FRAME.begin(), FRAME.end() ) };
	for( auto _ : state )
	{
		KX::ClientAsio client( address(), 10000, 180000 );
		client.openStream( "zero", DEPTH, KX::json() );
		int received = 0;
		client.resultObserve( [ &received ]( const KX::json &, const std::string & ) { received++; } );
		for( int k = 0; k < STREAM_FRAMES; k++ )
			client.dataSend( frames, "" );
		client.dataEnd();
		if( received != STREAM_FRAMES || !client.lastError().empty() )
			state.SkipWithError( "stream incomplete" );
	}
	state.counters[ "frames_per_s" ] = benchmark::Counter( STREAM_FRAMES, benchmark::Counter::kIsIterationInvariantRate );
}

void BM_StreamRawDriver( benchmark::State &state )
{
	for( auto _ : state )
	{
		const kxbench::LoadFigures figures = driverRun( STREAM_FRAMES, int( DEPTH ) );
		if( !figures.error.empty() )
			state.SkipWithError( figures.error.c_str() );
		state.SetIterationTime( figures.seconds );
	}
	state.counters[ "frames_per_s" ] = benchmark::Counter( STREAM_FRAMES, benchmark::Counter::kIsIterationInvariantRate );
}

// Times `round_trip` PREDICT_FRAMES times; counter p50_us.
template< typename Fn >
void latencies( benchmark::State &state, Fn &&round_trip )
{
	std::vector< double > us;
	for( auto _ : state )
	{
		us.clear();
		for( int k = 0; k < PREDICT_FRAMES; k++ )
		{
			const auto t0 = Clock::now();
			round_trip();
			us.push_back( std::chrono::duration< double, std::micro >( Clock::now() - t0 ).count() );
		}
	}
	std::nth_element( us.begin(), us.begin() + us.size() / 2, us.end() );
	state.counters[ "p50_us" ] = us[ us.size() / 2 ];
}

void BM_PredictClient( benchmark::State &state )
{
	KX::ClientAsio client( address(), 10000, 180000 );
	client.openStream( "zero", DEPTH, KX::json() );
	std::vector< std::vector< char > > frames = { std::vector< char >( FRAME.begin(), FRAME.end() ) };
	KX::json result;
	latencies( state, [ & ] { client.predict( frames, result ); } );
}

void BM_PredictRawDriver( benchmark::State &state )
{
	kxbench::LoadFigures figures;
	for( auto _ : state )
		figures = driverRun( PREDICT_FRAMES, 1 );
	if( !figures.error.empty() )
		state.SkipWithError( figures.error.c_str() );
	state.counters[ "p50_us" ] = figures.p50Us;
}

BENCHMARK( BM_StreamClient )->Iterations( 1 )->Repetitions( 3 )->ReportAggregatesOnly( true )->UseRealTime();
BENCHMARK( BM_StreamRawDriver )->Iterations( 1 )->Repetitions( 3 )->ReportAggregatesOnly( true )->UseManualTime();
BENCHMARK( BM_PredictClient )->Iterations( 1 )->UseRealTime();
BENCHMARK( BM_PredictRawDriver )->Iterations( 1 )->UseRealTime();

// Writes the model package of the one simulated-device model into a fresh zoo folder.
std::string zooWrite()
{
	char pattern[] = "/tmp/kx-client-bench-XXXXXX";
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
	g_port = kxbench::freePort();
	const pid_t server = kxbench::childServe( g_port, [ & ] { KX::CoreTaskServerAsio( g_port, true, zoo ); } );

	benchmark::Initialize( &argc, argv );
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	kxbench::childEnd( server );
	std::filesystem::remove_all( zoo );
	return 0;
}
