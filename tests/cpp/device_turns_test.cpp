#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/Runtime/kx_device_turns.h"
#include "support/kx_trace_test_support.h"

using namespace KX;
using namespace std::chrono_literals;

namespace
{

// Groups of their own, so that the cases never share a line of the process-wide turns.
DeviceTurns::Key key( uint64_t mask )
{
	return { 1000, mask };
}

// Waits until `n` threads wait in the line of `k`.
bool waitersReach( DeviceTurns &turns, const DeviceTurns::Key &k, size_t n )
{
	return kxtest::waitUntil( [ & ] { return turns.waitingCount( k ) == n; } );
}

// Turns of a test's own: every waiter is overdue at once, or none for the length of any test.
DeviceTurns &strictTurns()
{
	static DeviceTurns turns( 0ns );
	return turns;
}

DeviceTurns &laxTurns()
{
	static DeviceTurns turns( 1h );
	return turns;
}

// A case on some turns: `wait` after the waiters are in line makes them overdue.
struct TurnsCase
{
	const char *what;
	DeviceTurns &turns;
	std::chrono::nanoseconds wait;
};

// The process-wide turns, relying on their bound of 1 ms, and turns that are always strict.
std::vector< TurnsCase > overdueCases()
{
	return { { "process-wide, after the bound", DeviceTurns::instance(), DeviceTurns::kBound + 2ms },
		{ "bound 0", strictTurns(), 0ns } };
}

}  // namespace

TEST( DeviceTurns, OverdueWaitersGetTheTurnInTheOrderTheyAsked )
{
	uint64_t mask = 1;
	for( const TurnsCase &c : overdueCases() )
	{
		SCOPED_TRACE( c.what );
		auto &turns = c.turns;
		const auto k = key( mask );
		mask <<= 1;
		ASSERT_TRUE( turns.take( k, -1 ) );

		std::mutex orderMutex;
		std::vector< int > order;
		std::vector< std::future< void > > waiters;
		for( int i = 0; i < 5; i++ )
		{
			// Each waiter joins the line only after the one before it is in.
			waiters.push_back( std::async( std::launch::async, [ &, i ] {
				ASSERT_TRUE( turns.take( k, -1 ) );
				{
					std::lock_guard< std::mutex > lock( orderMutex );
					order.push_back( i );
				}
				turns.give( k );
			} ) );
			ASSERT_TRUE( waitersReach( turns, k, size_t( i ) + 1 ) );
		}
		std::this_thread::sleep_for( c.wait );
		turns.give( k );
		for( auto &w : waiters )
			ASSERT_EQ( w.wait_for( 30s ), std::future_status::ready );
		EXPECT_EQ( order, ( std::vector< int >{ 0, 1, 2, 3, 4 } ) );
		EXPECT_EQ( turns.waitingCount( k ), 0u );
	}
}

namespace
{

// The holder of `k` gives its turn, `wait` after a waiter joined the line, and asks again without
// waiting. Whether it got the turn back; both have had the turn and given it back on return.
bool holderAsksAgain( DeviceTurns &turns, const DeviceTurns::Key &k, std::chrono::nanoseconds wait )
{
	EXPECT_TRUE( turns.take( k, -1 ) );
	std::atomic< bool > waiterHasIt{ false };
	std::promise< void > waiterMayGive;
	auto waiter = std::async( std::launch::async, [ & ] {
		EXPECT_TRUE( turns.take( k, -1 ) );
		waiterHasIt = true;
		waiterMayGive.get_future().wait();
		turns.give( k );
	} );
	EXPECT_TRUE( waitersReach( turns, k, 1 ) );
	std::this_thread::sleep_for( wait );
	turns.give( k );
	const bool retaken = turns.take( k, 0 );
	if( retaken )
	{
		// The waiter woken by the give finds the group taken and waits on.
		EXPECT_EQ( turns.waitingCount( k ), 1u );
		EXPECT_FALSE( waiterHasIt );
		turns.give( k );
	}
	EXPECT_TRUE( kxtest::waitUntil( [ & ] { return waiterHasIt.load(); } ) );
	waiterMayGive.set_value();
	EXPECT_EQ( waiter.wait_for( 30s ), std::future_status::ready );
	EXPECT_EQ( turns.waitingCount( k ), 0u );
	return retaken;
}

}  // namespace

// The holder giving its turn and asking again at once goes behind a waiter that has waited the
// bound, and may take the turn again before one that has not.
TEST( DeviceTurns, AHolderAskingAgainGoesBehindAnOverdueWaiterOnly )
{
	uint64_t mask = 64;
	for( const TurnsCase &c : overdueCases() )
	{
		SCOPED_TRACE( c.what );
		EXPECT_FALSE( holderAsksAgain( c.turns, key( mask ), c.wait ) );
		mask <<= 1;
	}
	// Bound of an hour: the holder races the waiter its give woke, and mostly wins (it may lose
	// when taken off its core between the two calls); never winning is a fault.
	int retaken = 0;
	for( int round = 0; round < 20 && retaken == 0; round++ )
		retaken += holderAsksAgain( laxTurns(), key( mask ), 0ns );
	EXPECT_EQ( retaken, 1 );
}

TEST( DeviceTurns, ATimedOutWaiterLeavesTheLineAndTheNextGoesOn )
{
	auto &turns = DeviceTurns::instance();
	const auto k = key( 4 );
	ASSERT_TRUE( turns.take( k, -1 ) );
	// A waiter ahead that gives up must not keep the one behind it waiting.
	auto ahead = std::async( std::launch::async, [ & ] { return turns.take( k, 2000 ); } );
	ASSERT_TRUE( waitersReach( turns, k, 1 ) );
	auto behind = std::async( std::launch::async, [ & ] {
		const bool got = turns.take( k, -1 );
		if( got )
			turns.give( k );
		return got;
	} );
	ASSERT_TRUE( waitersReach( turns, k, 2 ) );
	EXPECT_FALSE( ahead.get() );
	ASSERT_TRUE( waitersReach( turns, k, 1 ) );
	turns.give( k );
	ASSERT_EQ( behind.wait_for( 30s ), std::future_status::ready );
	EXPECT_TRUE( behind.get() );
	EXPECT_EQ( turns.waitingCount( k ), 0u );
	// Every line is gone: a new taker gets the turn at once.
	EXPECT_TRUE( turns.take( k, 0 ) );
	turns.give( k );
}

TEST( DeviceTurns, TimeOutsAndGroups )
{
	auto &turns = DeviceTurns::instance();
	ASSERT_TRUE( turns.take( key( 8 ), -1 ) );
	// Other groups and other device types have lines of their own.
	EXPECT_TRUE( turns.take( key( 16 ), 0 ) );
	EXPECT_TRUE( turns.take( { 1001, 8 }, 0 ) );
	turns.give( key( 16 ) );
	turns.give( { 1001, 8 } );
	// A busy group: 0 does not wait, a short time-out waits and gives up; NaN would wait for ever.
	EXPECT_FALSE( turns.take( key( 8 ), 0 ) );
	const auto t0 = std::chrono::steady_clock::now();
	EXPECT_FALSE( turns.take( key( 8 ), 50 ) );
	EXPECT_GE( std::chrono::steady_clock::now() - t0, 50ms );
	auto forever = std::async( std::launch::async, [ & ] { return turns.take( key( 8 ), std::nan( "" ) ); } );
	ASSERT_TRUE( waitersReach( turns, key( 8 ), 1 ) );
	turns.give( key( 8 ) );
	ASSERT_EQ( forever.wait_for( 30s ), std::future_status::ready );
	EXPECT_TRUE( forever.get() );
	turns.give( key( 8 ) );
	// Giving a turn nobody holds changes nothing.
	turns.give( key( 32 ) );
	EXPECT_TRUE( turns.take( key( 32 ), 0 ) );
	turns.give( key( 32 ) );
}

// Threads asking over and over, some giving up at once or soon: one holder at a time, every
// patient taker served (a lost wake-up shows as a time-out), nothing left in line at the end.
TEST( DeviceTurns, ThreadsAskingOverAndOverHoldTheGroupOneAtATime )
{
	DeviceTurns quick( 50us );
	struct Case
	{
		const char *what;
		DeviceTurns &turns;
	};
	for( const Case &c : { Case{ "bound 0", strictTurns() }, Case{ "bound 50 us", quick },
			 Case{ "bound of an hour", laxTurns() } } )
	{
		SCOPED_TRACE( c.what );
		const auto k = key( 1 << 20 );
		int inside = 0;  // unguarded: the turns alone keep it to one thread
		std::atomic< int > patientMissed{ 0 };
		std::atomic< int > served{ 0 };
		std::atomic< int > started{ 0 };
		std::vector< std::future< void > > threads;
		for( int t = 0; t < 4; t++ )
			threads.push_back( std::async( std::launch::async, [ & ] {
				// All together, or the first could be done before the last starts.
				started++;
				while( started < 4 )
					std::this_thread::yield();
				for( int i = 0; i < 4000; i++ )
				{
					const double timeouts[] = { 10000, 0, 0.05, 20000 };
					const double timeout = timeouts[ i % 4 ];
					if( !c.turns.take( k, timeout ) )
					{
						patientMissed += timeout >= 10000;
						continue;
					}
					EXPECT_EQ( ++inside, 1 );
					--inside;
					served++;
					c.turns.give( k );
				}
			} ) );
		for( auto &t : threads )
			ASSERT_EQ( t.wait_for( 60s ), std::future_status::ready );
		EXPECT_EQ( patientMissed, 0 );
		EXPECT_GE( served, 4 * 4000 / 2 );
		EXPECT_EQ( c.turns.waitingCount( k ), 0u );
		EXPECT_TRUE( c.turns.take( k, 0 ) );
		c.turns.give( k );
	}
}
