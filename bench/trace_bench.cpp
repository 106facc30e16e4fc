// Cost of producing one formatted trace record, from one and from eight threads, against
// formatting the same text into a local buffer.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstdio>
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
	const size_t end = f.m_recordWriteIdx.load();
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

void BM_Vsnprintf( benchmark::State &state )
{
	int i = 0;
	for( auto _ : state )
		localFormat( "frame %d of model %s, score %.2f", i++, "yolo_v5s_coco", 0.75 );
}

void BM_TraceRecord( benchmark::State &state )
{
	TracingFacility &f = facility();
	int i = 0;
	for( auto _ : state )
	{
		f.tracePrintfDo( TracingFacility::TypeMessage, "Bench::frame", 1, "frame %d of model %s, score %.2f", i++,
			"yolo_v5s_coco", 0.75 );
		if( i % kBatch == 0 )
		{
			state.PauseTiming();
			drain( f );
			state.ResumeTiming();
		}
	}
	if( f.droppedCountGet() != 0 )
		state.SkipWithError( "records were dropped" );
}

}  // namespace

BENCHMARK( BM_Vsnprintf )->Threads( 1 )->Threads( 8 );
BENCHMARK( BM_TraceRecord )->Threads( 1 )->Threads( 8 );

BENCHMARK_MAIN();
