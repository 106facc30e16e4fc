// Threads of one process going frame after frame through one simulated (DUMMY) device group, as
// the processors of a thread pack do: 2, 4 and 16 threads, frames of 0 and 50 µs (a busy wait
// with the group held). Each frame asks for the group (the turn, then the device lock) and gives
// it back at once. Then 16 and 48 threads with frames of 1 µs that each sleep 30 µs between
// frames, as the processors of many streams do behind their clients' round trips (gap_us).
// - BM_Turns: KX::DeviceTurns::instance() (bound 1 ms) before the device lock, as the processor.
// - BM_TurnsInOrder: turns of bound 0, each give handing the group to the first waiter: what every
//   frame paid before the bound.
// - BM_DeviceLock: the device lock alone, which promises no order.
// Counters: frames_per_s over all threads; max_wait_us, the longest any thread waited from asking
// to holding the group; limit_us, the turns' bound plus one frame for each thread that can be
// ahead in line (threads - 1); min_share, the fewest frames of a thread over the mean (1: even).
// The simulated devices are host-wide: run it alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Core/Runtime/kx_device_turns.h"
#include "Core/Runtime/kx_resource_allocator.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMask = 4;  // the third simulated device
constexpr auto kRunTime = std::chrono::milliseconds( 600 );

struct ThreadFigures
{
	long frames = 0;
	Clock::duration longestWait{};
};

// Runs state.range(0) threads for kRunTime, frames of state.range(1) µs, state.range(2) µs asleep
// after each; without turns when null.
void framesRun( benchmark::State &state, KX::DeviceTurns *turns, std::chrono::nanoseconds bound )
{
	const int threads = int( state.range( 0 ) );
	const auto frame = std::chrono::microseconds( state.range( 1 ) );
	const auto gap = std::chrono::microseconds( state.range( 2 ) );
	auto &allocator = KX::CoreResourceAllocator::instance();
	const KX::DeviceTypeIndex dummy = allocator.deviceTypeFromName( "", "DUMMY" );
	const KX::DeviceTurns::Key key{ dummy.index, kMask };

	long frames = 0;
	double seconds = 0;
	Clock::duration longestWait{};
	double minShare = 1;
	for( auto _ : state )
	{
		std::atomic< bool > stop{ false };
		std::vector< ThreadFigures > figures( threads );
		std::vector< std::thread > pool;
		const auto t0 = Clock::now();
		for( int t = 0; t < threads; t++ )
			pool.emplace_back( [ &, t ] {
				ThreadFigures mine;
				while( !stop.load( std::memory_order_relaxed ) )
				{
					const auto asked = Clock::now();
					if( turns )
						turns->take( key, -1 );
					allocator.deviceLock( dummy, kMask, -1 );
					const auto held = Clock::now();
					while( Clock::now() - held < frame )
					{
					}
					allocator.deviceUnlock( dummy, kMask );
					if( turns )
						turns->give( key );
					mine.frames++;
					if( gap > std::chrono::microseconds( 0 ) )
						std::this_thread::sleep_for( gap );
					mine.longestWait = std::max( mine.longestWait, held - asked );
				}
				figures[ t ] = mine;
			} );
		std::this_thread::sleep_for( kRunTime );
		stop = true;
		for( auto &t : pool )
			t.join();
		seconds += std::chrono::duration< double >( Clock::now() - t0 ).count();
		long fewest = figures[ 0 ].frames;
		long all = 0;
		for( const ThreadFigures &f : figures )
		{
			all += f.frames;
			fewest = std::min( fewest, f.frames );
			longestWait = std::max( longestWait, f.longestWait );
		}
		frames += all;
		minShare = std::min( minShare, all > 0 ? double( fewest ) * threads / double( all ) : 0.0 );
	}
	const auto us = []( auto d ) { return std::chrono::duration< double, std::micro >( d ).count(); };
	state.counters[ "frames_per_s" ] = double( frames ) / seconds;
	state.counters[ "max_wait_us" ] = us( longestWait );
	state.counters[ "limit_us" ] = us( bound + ( threads - 1 ) * frame );
	state.counters[ "min_share" ] = minShare;
}

void BM_Turns( benchmark::State &state )
{
	framesRun( state, &KX::DeviceTurns::instance(), KX::DeviceTurns::kBound );
}

void BM_TurnsInOrder( benchmark::State &state )
{
	static KX::DeviceTurns inOrder( std::chrono::nanoseconds( 0 ) );
	framesRun( state, &inOrder, std::chrono::nanoseconds( 0 ) );
}

void BM_DeviceLock( benchmark::State &state )
{
	framesRun( state, nullptr, KX::DeviceTurns::kBound );
}

void shapes( benchmark::internal::Benchmark *b )
{
	b->ArgNames( { "threads", "frame_us", "gap_us" } )->Iterations( 1 )->UseRealTime()->Unit( benchmark::kMillisecond );
	for( const int frameUs : { 0, 50 } )
		for( const int threads : { 2, 4, 16 } )
			b->Args( { threads, frameUs, 0 } );
	for( const int threads : { 16, 48 } )
		b->Args( { threads, 1, 30 } );
}

}  // namespace

BENCHMARK( BM_Turns )->Apply( shapes );
BENCHMARK( BM_TurnsInOrder )->Apply( shapes );
BENCHMARK( BM_DeviceLock )->Apply( shapes );

BENCHMARK_MAIN();
