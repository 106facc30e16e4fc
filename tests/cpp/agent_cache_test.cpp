// The agent cache and the agent holder, on device types of this run offered by the runtime test
// plug-in, which the build copies beside this program.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Runtime/kx_agent_cache.h"
#include "Core/Runtime/kx_runtime_agent_holder.h"
#include "support/kx_test_support.h"

using namespace KX;
using Key = CoreAgentCache::CacheKey;

namespace
{

constexpr size_t kNoEviction = std::numeric_limits< size_t >::max();
constexpr double kWaitMs = 10000;  // bounds every wait that should end much sooner

// Device types of this run (children inherit them): A and B with 3 devices, W with 16.
__attribute__( ( constructor( 102 ) ) ) void deviceTypesDeclare()
{
	if( getenv( "KX_AGENT_CACHE_TEST_TAG" ) )
		return;
	const std::string tag = "CACHE" + std::to_string( getpid() );
	setenv( "KX_AGENT_CACHE_TEST_TAG", tag.c_str(), 1 );
	setenv( "KX_TEST_PLUGIN_TYPES", ( "T4Z/" + tag + "A/3,T4Z/" + tag + "B/3,T4Z/" + tag + "W/16" ).c_str(), 1 );
}

std::string typeName( char which )
{
	return std::string( getenv( "KX_AGENT_CACHE_TEST_TAG" ) ) + which;
}

// Removes the device mutexes of this run's types once every test has run.
class DeviceObjectsUnlink : public ::testing::Environment
{
public:
	void TearDown() override
	{
		for( const auto &[ which, count ] : { std::pair< char, int >{ 'A', 3 }, { 'B', 3 }, { 'W', 16 } } )
			for( int i = 0; i < count; i++ )
				::shm_unlink( ( "kx_mutex_" + typeName( which ) + "_" + std::to_string( i ) ).c_str() );
	}
};
[[maybe_unused]] ::testing::Environment *const s_unlink = ::testing::AddGlobalTestEnvironment( new DeviceObjectsUnlink );

Key keyOf( char type, uint64_t mask, size_t hash = 1 )
{
	return Key{ "T4Z", typeName( type ), mask, hash };
}

json paramsOf( const Key &key, const json &eagerBatchSize = nullptr )
{
	json device{ { "RuntimeAgent", key.runtimeAgent }, { "DeviceType", key.deviceType }, { "DeviceMask", key.deviceMask } };
	if( !eagerBatchSize.is_null() )
		device[ "EagerBatchSize" ] = eagerBatchSize;
	return json{ { "ConfigVersion", 8 }, { "DEVICE", json::array( { device } ) } };
}

DeviceTypeIndex indexOf( const Key &key )
{
	return CoreResourceAllocator::instance().deviceTypeFromName( key.runtimeAgent, key.deviceType );
}

// Whether another thread can take the key's whole group at once (it lets it go again).
bool groupFree( const Key &key )
{
	bool taken = false;
	std::thread( [ & ] {
		auto &allocator = CoreResourceAllocator::instance();
		taken = allocator.deviceLock( indexOf( key ), key.deviceMask, 0 );
		if( taken )
			allocator.deviceUnlock( indexOf( key ), key.deviceMask );
	} ).join();
	return taken;
}

// Yields until `condition` holds, for at most 10 s; the condition's last value.
template< typename Fn >
bool eventually( Fn &&condition )
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
	while( !condition() )
	{
		if( std::chrono::steady_clock::now() > deadline )
			return condition();
		std::this_thread::yield();
	}
	return true;
}

// Reaches the cache's planning state.
class CacheProbe : public CoreAgentCache
{
public:
	using CoreAgentCache::CoreAgentCache;

	HistoryValue history( const Key &key )
	{
		std::lock_guard< std::recursive_mutex > lock( m_lock );
		return historyGet( key );
	}
	size_t budget()
	{
		std::lock_guard< std::recursive_mutex > lock( m_lock );
		return m_memoryBudget;
	}
	bool plannerStarted() const { return m_plannerStarted; }

	// Acquires for requester 1 with the key's own parameters.
	std::shared_ptr< RuntimeAgentIf > acquire( const Key &key, const std::string &path = "m1.bin", double timeoutMs = kWaitMs )
	{
		return agentAcquire( 1, key, paramsOf( key ), path, timeoutMs );
	}
};

}  // namespace

// Requester A asks on two threads, B on one, all for one key on one group, B's request older than
// A's second: A keeps the group for its eager batch, then B (history restarted at 1), then A.
TEST( AgentCache, EagerBatchingThenOldestFirst )
{
	struct Case
	{
		json eagerBatchSize;
		size_t run;  // grants of A in a row before B
	};
	for( const Case &c : { Case{ 8, 8 }, Case{ 0, 1 }, Case{ 1, 1 }, Case{ 500, 80 }, Case{ nullptr, 8 } } )
	{
		SCOPED_TRACE( "EagerBatchSize " + c.eagerBatchSize.dump() );
		CacheProbe cache( nullptr, kNoEviction );
		const Key key = keyOf( 'A', 1 );
		const json params = paramsOf( key, c.eagerBatchSize );
		const size_t total = c.run + 2;

		std::mutex logMutex;
		std::string log;  // one letter a grant, in grant order
		CoreAgentCache::HistoryValue historyAtB;
		std::atomic< bool > stop{ false };
		const auto granted = [ & ]( char who ) {
			std::lock_guard< std::mutex > lock( logMutex );
			log += who;
			if( who == 'B' )
				historyAtB = cache.history( key );
			if( log.size() >= total )
				stop = true;
		};
		// A holder lets go once the two others wait.
		const auto othersQueued = [ & ] { eventually( [ & ] { return stop || cache.requestsQueued() >= 2; } ); };
		const auto requesterA = [ & ] {
			while( !stop )
			{
				if( !cache.agentAcquire( 1, key, params, "m1.bin", kWaitMs ) )
				{
					stop = true;
					return;
				}
				granted( 'A' );
				othersQueued();
				cache.agentRelease( key );
			}
		};

		std::thread a1( requesterA );
		ASSERT_TRUE( eventually( [ & ] {
			std::lock_guard< std::mutex > lock( logMutex );
			return !log.empty();
		} ) );
		std::thread b( [ & ] {
			if( !cache.agentAcquire( 2, key, params, "m1.bin", kWaitMs ) )
				return;
			granted( 'B' );
			othersQueued();
			cache.agentRelease( key );
		} );
		EXPECT_TRUE( eventually( [ & ] { return cache.requestsQueued() == 1; } ) );
		std::thread a2( requesterA );
		a1.join();
		a2.join();
		b.join();

		ASSERT_GE( log.size(), total );
		EXPECT_EQ( log.substr( 0, total ), std::string( c.run, 'A' ) + "BA" );
		EXPECT_EQ( historyAtB.grantCount, 1u );
		EXPECT_EQ( historyAtB.requester, 2u );
	}
}

// Sixteen threads make the first requests of a fresh cache at once: the planner's start loses
// none of them.
TEST( AgentCache, FirstRequestsOfAFreshCacheAllServed )
{
	constexpr int kThreads = 16, kRounds = 200;
	std::chrono::duration< double, std::milli > slowest{ 0 };
	for( int round = 0; round < kRounds; round++ )
	{
		CacheProbe cache( nullptr, kNoEviction );
		std::atomic< int > ready{ 0 }, empty{ 0 };
		std::atomic< bool > go{ false };
		std::vector< std::thread > threads;
		for( int i = 0; i < kThreads; i++ )
			threads.emplace_back( [ &, i ] {
				const Key key = keyOf( 'A', uint64_t( 1 ) << ( i % 3 ) );
				ready++;
				while( !go )
					std::this_thread::yield();
				if( cache.agentAcquire( CoreAgentCache::proc_id_t( i + 1 ), key, paramsOf( key ), "m1.bin", kWaitMs ) )
					cache.agentRelease( key );
				else
					empty++;
			} );
		ASSERT_TRUE( eventually( [ & ] { return ready == kThreads; } ) );
		const auto start = std::chrono::steady_clock::now();
		go = true;
		for( auto &t : threads )
			t.join();
		slowest = std::max( slowest, std::chrono::duration< double, std::milli >( std::chrono::steady_clock::now() - start ) );
		ASSERT_EQ( empty, 0 ) << "round " << round;
	}
	EXPECT_LT( slowest.count(), 1000.0 );
}

// A creation failure reaches the requester with exactly the creator's text, nothing is cached, and
// the next request for the key creates again.
TEST( AgentCache, CreationFailureTextAndRetry )
{
	for( const std::string path : { "models/create_throw.bin", "create_null.bin" } )
	{
		SCOPED_TRACE( path );
		CacheProbe cache( nullptr, kNoEviction );
		const Key key = keyOf( 'A', 1 );
		const std::string expected = kxtest::whatOf< std::exception >(
			[ & ] { CoreResourceAllocator::instance().createRuntimeAgent( indexOf( key ), path ); } );
		ASSERT_NE( expected, "<no exception>" );
		if( path.find( "throw" ) != std::string::npos )
		{
			EXPECT_EQ( expected, "test plug-in: agent creation failed" );
		}

		EXPECT_EQ( kxtest::whatOf< KXException >( [ & ] { cache.acquire( key, path ); } ), expected );
		EXPECT_EQ( cache.size(), 0u );
		EXPECT_TRUE( groupFree( key ) );
		ASSERT_TRUE( cache.acquire( key, "m1.bin" ) );
		EXPECT_EQ( cache.size(), 1u );
		EXPECT_TRUE( cache.agentRelease( key ) );
	}
}

// A failing Configure unlocks the group, drops the new entry and passes its exception on.
TEST( AgentCache, ConfigureFailureUnlocksAndDrops )
{
	CacheProbe cache( nullptr, kNoEviction );
	const Key key = keyOf( 'A', 3 );
	EXPECT_EQ( kxtest::whatOf< std::runtime_error >( [ & ] { cache.acquire( key, "configure_throw.bin" ); } ),
		"test plug-in: Configure failed" );
	EXPECT_EQ( cache.size(), 0u );
	EXPECT_TRUE( groupFree( key ) );
	ASSERT_TRUE( cache.acquire( key, "m1.bin" ) );
	EXPECT_TRUE( cache.agentRelease( key ) );
}

// Runs `fn` while another thread holds the devices of `mask` of the key's type.
template< typename Fn >
void whileHeldElsewhere( const Key &key, uint64_t mask, Fn &&fn )
{
	auto &allocator = CoreResourceAllocator::instance();
	std::mutex heldMutex;
	std::condition_variable heldChanged;
	int held = 0;  // 1 while the other thread holds the devices; 2 tells it to let go
	std::thread holder( [ & ] {
		const bool locked = allocator.deviceLock( indexOf( key ), mask, kWaitMs );
		std::unique_lock< std::mutex > lock( heldMutex );
		held = locked ? 1 : 2;
		heldChanged.notify_all();
		heldChanged.wait( lock, [ & ] { return held == 2; } );
		if( locked )
			allocator.deviceUnlock( indexOf( key ), mask );
	} );
	bool locked;
	{
		std::unique_lock< std::mutex > lock( heldMutex );
		heldChanged.wait( lock, [ & ] { return held != 0; } );
		locked = held == 1;
	}
	EXPECT_TRUE( locked );
	if( locked )
		fn();
	{
		std::lock_guard< std::mutex > lock( heldMutex );
		held = 2;
		heldChanged.notify_all();
	}
	holder.join();
}

// A group held elsewhere past the time-out: the granted entry is dropped and the error names type,
// group (lower-case hexadecimal) and time-out.
TEST( AgentCache, DeviceLockTimeout )
{
	CacheProbe cache( nullptr, kNoEviction );
	const Key key = keyOf( 'W', 0xa );
	for( const auto &[ timeoutMs, shown ] : { std::pair< double, std::string >{ 0, "0" }, { 1.5, "1.5" } } )
	{
		SCOPED_TRACE( shown );
		// A cached, free agent is granted at once, whatever the time-out; locking then fails.
		ASSERT_TRUE( cache.acquire( key ) );
		cache.agentRelease( key );
		whileHeldElsewhere( key, 2, [ &, timeoutMs = timeoutMs, shown = shown ] {
			const std::string what = kxtest::whatOf< KXException >(
				[ & ] { cache.agentAcquire( 1, key, paramsOf( key ), "m1.bin", timeoutMs ); } );
			EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Timeout detected\n" ),
				"Fail to lock device type " + key.deviceType + ", group 0xa during " + shown + " ms" );
			EXPECT_EQ( cache.size(), 0u );
		} );
		EXPECT_TRUE( groupFree( key ) );
	}
}

// A request waits while an entry in use shares a device of its type; requests for other devices
// or another device type are served meanwhile.
TEST( AgentCache, BusyGroupsWaitOthersAreServed )
{
	CacheProbe cache( nullptr, kNoEviction );
	const Key busy = keyOf( 'A', 3, 1 );
	ASSERT_TRUE( cache.acquire( busy ) );

	const Key overlapping = keyOf( 'A', 2, 2 );
	std::shared_ptr< RuntimeAgentIf > waited;
	std::thread waiter( [ & ] {
		waited = cache.acquire( overlapping );
		if( waited )
			cache.agentRelease( overlapping );
	} );
	ASSERT_TRUE( eventually( [ & ] { return cache.requestsQueued() == 1; } ) );

	for( const Key &free : { keyOf( 'A', 4, 3 ), keyOf( 'B', 3, 1 ) } )
	{
		SCOPED_TRACE( free.deviceType + " mask " + std::to_string( free.deviceMask ) );
		EXPECT_TRUE( cache.acquire( free ) );
		EXPECT_EQ( cache.requestsQueued(), 1u ) << "the overlapping request still waits";
		EXPECT_TRUE( cache.agentRelease( free ) );
	}
	EXPECT_TRUE( cache.agentRelease( busy ) );
	waiter.join();
	EXPECT_TRUE( waited );
	EXPECT_EQ( cache.size(), 4u );
}

// With time-out 0 on a busy group the requester gets nothing at once, and its abandoned request is
// never served later (it would hold the entry in use for ever).
TEST( AgentCache, ZeroTimeoutOnBusyGroupAbandons )
{
	CacheProbe cache( nullptr, kNoEviction );
	const Key held = keyOf( 'A', 1, 1 ), other = keyOf( 'A', 1, 2 );
	ASSERT_TRUE( cache.acquire( held ) );
	std::thread( [ & ] { EXPECT_EQ( cache.acquire( other, "m1.bin", 0 ), nullptr ); } ).join();
	EXPECT_EQ( cache.requestsQueued(), 0u );
	EXPECT_TRUE( cache.agentRelease( held ) );

	EXPECT_TRUE( cache.acquire( other, "m1.bin", kWaitMs ) );
	EXPECT_TRUE( cache.agentRelease( other ) );
}

// A time-out whose deadline the clock cannot represent waits without limit, like a negative one.
TEST( AgentCache, UnrepresentableTimeoutWaitsWithoutLimit )
{
	for( const double timeoutMs : { 1e300, std::numeric_limits< double >::infinity(), -1.0 } )
	{
		SCOPED_TRACE( timeoutMs );
		CacheProbe cache( nullptr, kNoEviction );
		const Key held = keyOf( 'A', 1, 1 ), other = keyOf( 'A', 1, 2 );
		ASSERT_TRUE( cache.acquire( held ) );
		std::shared_ptr< RuntimeAgentIf > waited;
		std::thread waiter( [ & ] {
			waited = cache.acquire( other, "m1.bin", timeoutMs );
			if( waited )
				cache.agentRelease( other );
		} );
		// A deadline taken as already past would give up at once, and the request would not wait.
		EXPECT_TRUE( eventually( [ & ] { return cache.requestsQueued() == 1; } ) );
		EXPECT_TRUE( cache.agentRelease( held ) );
		waiter.join();
		EXPECT_TRUE( waited );
	}
}

// clear drops every entry, or those made for a path with the same file name in any folder.
TEST( AgentCache, ClearByFileName )
{
	CacheProbe cache( nullptr, kNoEviction );
	const std::vector< std::pair< Key, std::string > > made{
		{ keyOf( 'A', 1, 1 ), "a/m1.bin" }, { keyOf( 'A', 1, 2 ), "/b/c/m1.bin" }, { keyOf( 'A', 1, 3 ), "m2.bin" } };
	std::vector< std::weak_ptr< RuntimeAgentIf > > agents;
	for( const auto &[ key, path ] : made )
	{
		agents.push_back( cache.acquire( key, path ) );
		cache.agentRelease( key );
	}
	ASSERT_EQ( cache.size(), 3u );

	cache.clear( "elsewhere/m1.bin" );
	EXPECT_EQ( cache.size(), 1u );
	EXPECT_TRUE( agents[ 0 ].expired() );
	EXPECT_TRUE( agents[ 1 ].expired() );
	EXPECT_FALSE( agents[ 2 ].expired() );
	EXPECT_FALSE( cache.agentRelease( made[ 0 ].first ) ) << "no entry any more";

	cache.clear( "" );
	EXPECT_EQ( cache.size(), 0u );
	EXPECT_TRUE( agents[ 2 ].expired() );
}

// The holder releases on destruction: the entry is free and the group unlocked, also when the
// entry was cleared or evicted while held; the agent then dies with the holder.
TEST( RuntimeAgentHolder, ReleasesEvenWhenTheEntryIsGone )
{
	struct Case
	{
		const char *name;
		size_t budget;
		void ( *meanwhile )( CacheProbe & );
		size_t sizeAfter;
		bool agentFreed;
	};
	const Case cases[] = {
		{ "kept", kNoEviction, []( CacheProbe & ) {}, 1, false },
		{ "cleared", kNoEviction, []( CacheProbe &cache ) { cache.clear( "" ); }, 0, true },
		// Any resident size is at or above one byte: creating another agent evicts every entry.
		{ "evicted", 1,
			[]( CacheProbe &cache ) {
				const Key other = keyOf( 'A', 4, 9 );
				ASSERT_TRUE( cache.acquire( other ) );
				cache.agentRelease( other );
			},
			1, true },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		CacheProbe cache( nullptr, c.budget );
		const Key key = keyOf( 'A', 3 );
		std::weak_ptr< RuntimeAgentIf > agent;
		{
			RuntimeAgentHolder holder( cache.acquire( key ), key, &cache );
			ASSERT_TRUE( holder.agent );
			agent = holder.agent;
			c.meanwhile( cache );
			EXPECT_FALSE( groupFree( key ) );
			EXPECT_FALSE( agent.expired() ) << "the holder keeps its agent";
		}
		EXPECT_TRUE( groupFree( key ) );
		EXPECT_EQ( cache.size(), c.sizeAfter );
		EXPECT_EQ( agent.expired(), c.agentFreed );
		if( !c.agentFreed )
		{
			ASSERT_TRUE( cache.acquire( key, "m1.bin", 0 ) ) << "free again: granted without waiting";
			cache.agentRelease( key );
		}
	}
}

// A holder whose entry was cleared and made anew for another user meanwhile: its release leaves
// the new entry in use, so a third request waits instead of being granted an agent in use.
TEST( RuntimeAgentHolder, EntryMadeAnewStaysWithItsNewUser )
{
	CacheProbe cache( nullptr, kNoEviction );
	const Key key = keyOf( 'A', 1 );
	auto holder = std::make_unique< RuntimeAgentHolder >( cache.acquire( key ), key, &cache );
	ASSERT_TRUE( holder->agent );
	cache.clear( "" );

	std::mutex stageMutex;
	std::condition_variable stageChanged;
	int stage = 0;  // 1: the new user holds the agent; 2: it may let go
	std::thread newUser( [ & ] {
		const bool got = cache.acquire( key ) != nullptr;
		std::unique_lock< std::mutex > lock( stageMutex );
		stage = 1;
		stageChanged.notify_all();
		stageChanged.wait( lock, [ & ] { return stage == 2; } );
		if( got )
			cache.agentRelease( key );
	} );
	// The new entry exists once the new user was granted it; it then waits for the devices.
	ASSERT_TRUE( eventually( [ & ] { return cache.size() == 1; } ) );
	holder.reset();
	{
		std::unique_lock< std::mutex > lock( stageMutex );
		stageChanged.wait( lock, [ & ] { return stage == 1; } );
	}

	std::thread( [ & ] {
		try
		{
			EXPECT_EQ( cache.acquire( key, "m1.bin", 0 ), nullptr ) << "the entry is in use";
		}
		catch( const std::exception &e )
		{
			ADD_FAILURE() << "granted an agent in use: " << e.what();
		}
	} ).join();
	{
		std::lock_guard< std::mutex > lock( stageMutex );
		stage = 2;
		stageChanged.notify_all();
	}
	newUser.join();
	EXPECT_TRUE( groupFree( key ) );
}

TEST( RuntimeAgentHolder, EmptyHolderReleasesNothing )
{
	CacheProbe cache( nullptr, kNoEviction );
	const Key key = keyOf( 'A', 1 );
	ASSERT_TRUE( cache.acquire( key ) );
	{
		RuntimeAgentHolder empty( nullptr, key, &cache );
	}
	EXPECT_FALSE( groupFree( key ) ) << "a holder without agent leaves the caller's lock alone";
	cache.agentRelease( key );
}

// Destroying the cache frees the agents it still caches.
TEST( AgentCache, DestructionFreesCachedAgents )
{
	std::weak_ptr< RuntimeAgentIf > agent;
	{
		CacheProbe cache( nullptr, kNoEviction );
		const Key key = keyOf( 'A', 1 );
		agent = cache.acquire( key );
		cache.agentRelease( key );
		EXPECT_FALSE( agent.expired() );
	}
	EXPECT_TRUE( agent.expired() );
}

TEST( AgentCache, DefaultBudget )
{
	struct Case
	{
		size_t total, rss, budget;
	};
	for( const Case &c : { Case{ 1000, 100, 400 }, Case{ 1000, 0, 500 }, Case{ 1000, 499, 1 }, Case{ 1000, 500, 500 },
			 Case{ 1000, 900, 500 } } )
		EXPECT_EQ( CacheProbe::budgetDefault( c.total, c.rss ), c.budget ) << c.total << " " << c.rss;

	const size_t rss = CoreAgentCache::getCurrentlyUsedMemory();
	EXPECT_GT( rss, 0u );
	EXPECT_GT( CoreAgentCache::getTotalSystemMemory(), rss );
}

// In a child whose current folder holds "kx.json": the budget it sets, and with budget 0 every
// creation first evicts every entry, so alternating two keys leaves one live agent at a time.
KX_CHILD_SCENARIO( cache_budget_alternate )
{
	(void)args;
	alarm( 60 );
	CacheProbe cache( nullptr, 0 );
	std::weak_ptr< RuntimeAgentIf > previous;
	for( int i = 0; i < 6; i++ )
	{
		const Key key = keyOf( 'A', 1, size_t( 1 + i % 2 ) );
		std::shared_ptr< RuntimeAgentIf > agent = cache.acquire( key );
		if( !agent )
			return 2;
		if( cache.size() != 1 || !previous.expired() )
			return 3;
		previous = agent;
		agent.reset();
		cache.agentRelease( key );
	}
	printf( "budget %zu\n", cache.budget() );
	return 0;
}

// A budget that is not a number fails the request and leaves the planner unstarted; the next
// request reads "kx.json" again.
KX_CHILD_SCENARIO( cache_budget_retry )
{
	alarm( 60 );
	CacheProbe cache( nullptr, 0 );
	const Key key = keyOf( 'A', 1 );
	try
	{
		cache.acquire( key );
		return 2;
	}
	catch( const json::type_error & )
	{
	}
	if( cache.plannerStarted() )
		return 3;
	kxtest::fileWrite( args.at( 0 ), R"({"cache_memory_bytes": 123456789012})" );
	if( !cache.acquire( key ) )
		return 4;
	cache.agentRelease( key );
	printf( "budget %zu\n", cache.budget() );
	return 0;
}

TEST( AgentCache, BudgetFromConfigFile )
{
	struct Case
	{
		const char *scenario;
		const char *config;
		const char *output;
	};
	for( const Case &c : { Case{ "cache_budget_alternate", R"({"cache_memory_bytes": 0})", "budget 0\n" },
			 Case{ "cache_budget_retry", R"({"cache_memory_bytes": "lots"})", "budget 123456789012\n" } } )
	{
		SCOPED_TRACE( c.scenario );
		const std::string dir = kxtest::tempDir( "cache-budget" );
		const std::string config = dir + "/kx.json";
		kxtest::fileWrite( config, c.config );
		kxtest::ChildOptions options;
		options.cwd = dir;
		kxtest::Child child( c.scenario, { config }, options );
		const std::string output = child.outputRest();
		EXPECT_EQ( child.wait(), 0 ) << output;
		EXPECT_EQ( output, c.output );
	}
}
