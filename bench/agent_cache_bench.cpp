// Acquire and release of a cached agent on one thread, against its floor: one condition-variable
// round trip between two threads (the hand-over to the planner and back) plus one bare lock and
// unlock of the same device group. Goal: at most twice the floor. Uses the simulated devices,
// which are host-wide: run it alone.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Core/Runtime/kx_agent_cache.h"
#include "Core/Runtime/kx_resource_allocator.h"
#include "Core/Runtime/kx_runtime_agent_if.h"

namespace
{

const KX::CoreAgentCache::CacheKey kKey{ "DUMMY", "DUMMY", 1, 0x5eed };

void BM_CachedAgentAcquireRelease( benchmark::State &state )
{
	// A budget no resident size reaches: the one agent stays cached.
	KX::CoreAgentCache cache( nullptr, ~size_t( 0 ) );
	const KX::json params = KX::json::parse( R"({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY"}]})" );
	cache.agentAcquire( 1, kKey, params, "m1.bin", -1 );
	cache.agentRelease( kKey );
	for( auto _ : state )
	{
		auto agent = cache.agentAcquire( 1, kKey, params, "m1.bin", -1 );
		benchmark::DoNotOptimize( agent.get() );
		cache.agentRelease( kKey );
	}
}

void BM_PingPongPlusDeviceLock( benchmark::State &state )
{
	auto &allocator = KX::CoreResourceAllocator::instance();
	const KX::DeviceTypeIndex index = allocator.deviceTypeFromName( kKey.runtimeAgent, kKey.deviceType );

	std::mutex turnMutex;
	std::condition_variable turnChanged;
	int turn = 0;  // 1: the peer's move, 0: ours; -1: the peer ends
	std::thread peer( [ & ] {
		std::unique_lock< std::mutex > lock( turnMutex );
		for( ;; )
		{
			turnChanged.wait( lock, [ & ] { return turn != 0; } );
			if( turn < 0 )
				return;
			turn = 0;
			turnChanged.notify_all();
		}
	} );

	for( auto _ : state )
	{
		{
			std::unique_lock< std::mutex > lock( turnMutex );
			turn = 1;
			turnChanged.notify_all();
			turnChanged.wait( lock, [ & ] { return turn == 0; } );
		}
		allocator.deviceLock( index, kKey.deviceMask, -1 );
		allocator.deviceUnlock( index, kKey.deviceMask );
	}

	{
		std::lock_guard< std::mutex > lock( turnMutex );
		turn = -1;
		turnChanged.notify_all();
	}
	peer.join();
}

}  // namespace

BENCHMARK( BM_PingPongPlusDeviceLock )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_CachedAgentAcquireRelease )->Unit( benchmark::kMicrosecond );

BENCHMARK_MAIN();
