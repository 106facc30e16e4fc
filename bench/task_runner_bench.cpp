// Frames through whole processing cycles against their goals, each a ratio to a figure of the same
// run:
// - BM_BarePass: queue hand-offs only (the 0 ms baseline): one thread pushes one-tensor frames into
//   a LimitedQueue< BasicTensor >, a second pops each and pushes a small json into a
//   LimitedQueue< json >, a third drains it.
// - BM_SimulatedDevice/5/3/2: "SimulateTime_ms" 5 on 3 DUMMY groups x pack 2; goal
//   share_of_600 >= 0.95.
// - BM_SimulatedDevice/0/1/1: 1 group x pack 1 without simulated time; goal ratio_to_bare <= 10
//   (its bare pass is measured in the same benchmark).
// - BM_EchoAgent/5/3/2: the frame processor on the runtime test plug-in's echo agent with a 5 ms
//   Forward on a device type of its own (3 devices); goal share_of_ceiling >= 0.9, the ceiling
//   being devices / time per frame.
// The DUMMY devices are host-wide: run it alone on the host. The program re-executes itself from
// a temporary folder that holds the runtime test plug-in, which the allocator loads from there.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/Runtime/kx_data_stream_memory.h"
#include "Core/Runtime/kx_limited_queue.h"
#include "Core/Runtime/kx_task_runner.h"
#include "bench/support/kx_bench_plugin.h"

using namespace KX;

namespace
{

constexpr const char *kFrameText = "[1, 2]";
constexpr int kEchoDevices = 3;

std::string &echoDeviceType()
{
	static std::string name;
	return name;
}

BasicTensor frameTensor( const std::string &text )
{
	BasicTensor t;
	t.alloc< char >( 0, "", { text.size() } );
	std::memcpy( t.data(), text.data(), text.size() );
	return t;
}

// Seconds for `frames` frames through the three-thread hand-off.
double barePass( int frames )
{
	LimitedQueue< BasicTensor > inputs;
	LimitedQueue< json > results;
	const auto start = std::chrono::steady_clock::now();
	std::thread producer( [ & ] {
		for( int i = 0; i < frames; i++ )
			inputs.emplace_back( -1, frameTensor( kFrameText ) );
	} );
	std::thread worker( [ & ] {
		BasicTensor t;
		for( int i = 0; i < frames && inputs.pop_front( t ); i++ )
			results.emplace_back( -1, json{ { "frame", i } } );
	} );
	json r;
	for( int i = 0; i < frames && results.pop_front( r ); i++ )
		benchmark::DoNotOptimize( r );
	producer.join();
	worker.join();
	return std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count();
}

// Seconds for `frames` frames of `frameText` through a task runner cycle of the model on a memory
// stream, posted by a producer thread and drained by the calling one; false when a result failed
// (the first failure in `error`).
bool cycleRun( const json &params, int frames, const std::string &frameText, double &seconds, std::string &error )
{
	auto stream = std::make_shared< CoreDataStreamMemory >();
	const auto start = std::chrono::steady_clock::now();
	CoreTaskRunner runner( stream, params, CoreTaskRunner::NoThread, 1 );
	std::thread producer( [ & ] {
		for( int i = 0; i < frames; i++ )
			stream->inputQueue().emplace_back( -1, frameTensor( frameText ) );
		stream->inputQueue().emplace_back( -1, BasicTensor() );
	} );
	bool ok = runner.Run();
	json r;
	if( !ok && stream->outputQueue().pop_front( r ) )
		error = r.dump();
	for( int i = 0; ok && i < frames && stream->outputQueue().pop_front( r ); i++ )
		if( r.is_object() && r.contains( "success" ) )
		{
			error = r.dump();
			ok = false;
		}
	seconds = std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count();
	if( !ok )
		stream->outputQueue().abort();
	producer.join();
	runner.complete();
	return ok;
}

json dummyModel( double simulateMs, int groups, int pack )
{
	return { { "ConfigVersion", 8 }, { "MODEL_PARAMETERS", json::array( { { { "ModelPath", "m1.bin" } } } ) },
		{ "DEVICE", json::array( { { { "DeviceType", "DUMMY" }, { "SimulateTime_ms", simulateMs },
						{ "DeviceMask", ( uint64_t( 1 ) << groups ) - 1 }, { "ThreadPackSize", pack } } } ) } };
}

json echoModel( int delayMs, int groups, int pack )
{
	return { { "ConfigVersion", 8 },
		{ "MODEL_PARAMETERS", json::array( { { { "ModelPath", "/models/delay_" + std::to_string( delayMs ) + ".bin" },
								  { "ModelInputN", 1 }, { "ModelInputH", 1 }, { "ModelInputW", 1 }, { "ModelInputC", 4 } } } ) },
		{ "PRE_PROCESS",
			json::array( { { { "InputType", "Tensor" }, { "InputRawDataType", "KX_UINT8" }, { "InputQuantEn", true } } } ) },
		{ "POST_PROCESS", json::array( { { { "OutputPostprocessType", "None" }, { "PostProcessorInputs", { 0 } } } } ) },
		{ "DEVICE", json::array( { { { "DeviceType", echoDeviceType() }, { "RuntimeAgent", "T4Z" },
						{ "DeviceMask", ( uint64_t( 1 ) << groups ) - 1 }, { "ThreadPackSize", pack } } } ) } };
}

void BM_BarePass( benchmark::State &state )
{
	const int frames = static_cast< int >( state.range( 0 ) );
	for( auto _ : state )
		state.SetIterationTime( barePass( frames ) );
	state.SetItemsProcessed( state.iterations() * frames );
}

void BM_SimulatedDevice( benchmark::State &state )
{
	const double ms = static_cast< double >( state.range( 0 ) );
	const int groups = static_cast< int >( state.range( 1 ) );
	const int pack = static_cast< int >( state.range( 2 ) );
	const int frames = ms > 0 ? 600 : 20000;
	double cycles = 0, bare = 0;
	for( auto _ : state )
	{
		double seconds = 0;
		std::string error;
		if( !cycleRun( dummyModel( ms, groups, pack ), frames, kFrameText, seconds, error ) )
		{
			state.SkipWithError( error.c_str() );
			return;
		}
		state.SetIterationTime( seconds );
		cycles += seconds;
		if( ms == 0 )
			bare += barePass( frames );
	}
	const double fps = frames * state.iterations() / cycles;
	state.counters[ "frames_per_s" ] = fps;
	if( ms > 0 )
		state.counters[ "share_of_600" ] = fps / 600.0;
	else
		state.counters[ "ratio_to_bare" ] = cycles / bare;
	state.SetItemsProcessed( state.iterations() * frames );
}

void BM_EchoAgent( benchmark::State &state )
{
	if( echoDeviceType().empty() )
	{
		state.SkipWithError( "runtime test plug-in not found" );
		return;
	}
	const int ms = static_cast< int >( state.range( 0 ) );
	const int groups = static_cast< int >( state.range( 1 ) );
	const int pack = static_cast< int >( state.range( 2 ) );
	const int frames = 600;
	double total = 0;
	for( auto _ : state )
	{
		double seconds = 0;
		std::string error;
		if( !cycleRun( echoModel( ms, groups, pack ), frames, "0123", seconds, error ) )
		{
			state.SkipWithError( error.c_str() );
			return;
		}
		state.SetIterationTime( seconds );
		total += seconds;
	}
	const double fps = frames * state.iterations() / total;
	state.counters[ "frames_per_s" ] = fps;
	state.counters[ "share_of_ceiling" ] = fps / ( groups * 1000.0 / ms );
	state.SetItemsProcessed( state.iterations() * frames );
}

BENCHMARK( BM_BarePass )->Arg( 20000 )->UseManualTime()->Unit( benchmark::kMillisecond );
BENCHMARK( BM_SimulatedDevice )
	->Args( { 5, 3, 2 } )
	->Args( { 0, 1, 1 } )
	->UseManualTime()
	->Unit( benchmark::kMillisecond )
	->MinTime( 3.0 );
BENCHMARK( BM_EchoAgent )->Args( { 5, kEchoDevices, 2 } )->UseManualTime()->Unit( benchmark::kMillisecond )->MinTime( 3.0 );

}  // namespace

int main( int argc, char **argv )
{
	echoDeviceType() = kxbench::pluginFolderEnter(
		argv, std::string( KX_TEST_PLUGIN_DIR ) + "/kx_runtime_test_plugin.kxp", "BENCHECHO", kEchoDevices );
	benchmark::Initialize( &argc, argv );
	if( benchmark::ReportUnrecognizedArguments( argc, argv ) )
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
