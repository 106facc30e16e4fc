// Cost of producing one formatted trace record, from one and from eight threads, against
// formatting the same text into a local buffer.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "Utilities/kx_file_helper.h"
#include "Utilities/kx_trace_facility.h"

using KXTrace::TracingFacility;

namespace
{

// Records a thread produces before it lets the writer catch up: eight threads together stay far
// below the capacity of both rings, so no producer ever waits for room.
constexpr int kBatch = 256;

// The benchmark writes nothing below the user's home: HOME moves to a temporary folder before any
// static initialiser reads it, and "traces" there is a plain file, so the trace file cannot be
// opened and the writer consumes the records without output.
__attribute__( ( constructor( 101 ) ) ) void homeIsolate()
{
	std::string home = ( std::filesystem::temp_directory_path() / "kxbench-home-XXXXXX" ).string();
	if( !mkdtemp( home.data() ) )
		return;
	setenv( "HOME", home.c_str(), 1 );
	const std::filesystem::path data = std::filesystem::path( home ) / ".local/share/Kestrune";
	std::filesystem::create_directories( data );
	std::ofstream( data / "traces" ) << "";
}

TracingFacility &facility()
{
	static TracingFacility instance;
	return instance;
}

// Lets the writer take everything published so far out of the rings.
void drain( TracingFacility &f )
{
	const size_t end = f.m_writeIdx.m_record.load();
	f.flushRequest();
	while( f.m_recordReadIdx.load() < end )
		sched_yield();
}

__attribute__( ( noinline ) ) void localFormat( const char *format, ... )
{
	char buf[ 2048 ];
	va_list args;
	va_start( args, format );
	const int n = std::vsnprintf( buf, sizeof( buf ), format, args );
	va_end( args );
	benchmark::DoNotOptimize( n );
	benchmark::DoNotOptimize( buf );
	benchmark::ClobberMemory();
}

// CPU time of the calling thread, in nanoseconds.
double threadCpuNs()
{
	timespec ts{};
	clock_gettime( CLOCK_THREAD_CPUTIME_ID, &ts );
	return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Runs batches of kBatch calls of `produce`, timing only the calls; `between` runs untimed after
// each batch. Reports per call the elapsed time ("ns_per_record") and the thread's CPU time
// ("cpu_ns_per_record", which time spent preempted on a busy machine does not inflate), both
// averaged over the threads.
template< typename Produce, typename Between >
void batchesRun( benchmark::State &state, Produce produce, Between between )
{
	int i = 0;
	double ns = 0, cpuNs = 0;
	for( auto _ : state )
	{
		const double cpuStart = threadCpuNs();
		const auto start = std::chrono::steady_clock::now();
		for( int k = 0; k < kBatch; k++ )
			produce( i++ );
		const std::chrono::duration< double, std::nano > elapsed = std::chrono::steady_clock::now() - start;
		cpuNs += threadCpuNs() - cpuStart;
		ns += elapsed.count();
		state.SetIterationTime( elapsed.count() * 1e-9 );
		between();
	}
	const double records = static_cast< double >( state.iterations() ) * kBatch;
	state.counters[ "ns_per_record" ] = benchmark::Counter( ns / records, benchmark::Counter::kAvgThreads );
	state.counters[ "cpu_ns_per_record" ] = benchmark::Counter( cpuNs / records, benchmark::Counter::kAvgThreads );
}

void BM_Vsnprintf( benchmark::State &state )
{
	batchesRun(
		state, []( int i ) { localFormat( "frame %d of model %s, score %.2f", i, "yolo_v5s_coco", 0.75 ); }, [] {} );
}

void BM_TraceRecord( benchmark::State &state )
{
	TracingFacility &f = facility();
	batchesRun(
		state,
		[ &f ]( int i ) {
			f.tracePrintfDo(
				TracingFacility::TypeMessage, "Bench::frame", 1, "frame %d of model %s, score %.2f", i, "yolo_v5s_coco", 0.75 );
		},
		[ &f ] { drain( f ); } );
	if( f.droppedCountGet() != 0 )
		state.SkipWithError( "records were dropped" );
}

}  // namespace

BENCHMARK( BM_Vsnprintf )->UseManualTime()->Threads( 1 )->Threads( 8 );
BENCHMARK( BM_TraceRecord )->UseManualTime()->Threads( 1 )->Threads( 8 );

BENCHMARK_MAIN();
