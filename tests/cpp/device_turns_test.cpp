#include <gtest/gtest.h>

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

// Groups of their own, so that the cases never share a line.
DeviceTurns::Key key( uint64_t mask )
{
	return { 1000, mask };
}

// Waits until `n` threads wait in the line of `k`.
bool waitersReach( const DeviceTurns::Key &k, size_t n )
{
	return kxtest::waitUntil( [ & ] { return DeviceTurns::instance().waitingCount( k ) == n; } );
}

}  // namespace

TEST( DeviceTurns, WaitersGetTheTurnInTheOrderTheyAsked )
{
	auto &turns = DeviceTurns::instance();
	const auto k = key( 1 );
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
		ASSERT_TRUE( waitersReach( k, size_t( i ) + 1 ) );
	}
	turns.give( k );
	for( auto &w : waiters )
		ASSERT_EQ( w.wait_for( 30s ), std::future_status::ready );
	EXPECT_EQ( order, ( std::vector< int >{ 0, 1, 2, 3, 4 } ) );
	EXPECT_EQ( turns.waitingCount( k ), 0u );
}

// The holder giving its turn and asking again at once goes behind the thread that waited.
TEST( DeviceTurns, AHolderAskingAgainGoesBehindTheWaiter )
{
	auto &turns = DeviceTurns::instance();
	const auto k = key( 2 );
	ASSERT_TRUE( turns.take( k, -1 ) );
	std::promise< void > waiterHasIt;
	std::promise< void > waiterMayGive;
	auto waiter = std::async( std::launch::async, [ & ] {
		EXPECT_TRUE( turns.take( k, -1 ) );
		waiterHasIt.set_value();
		waiterMayGive.get_future().wait();
		turns.give( k );
	} );
	ASSERT_TRUE( waitersReach( k, 1 ) );
	turns.give( k );
	// Without waiting for the turn: the line is not free.
	EXPECT_FALSE( turns.take( k, 0 ) );
	ASSERT_EQ( waiterHasIt.get_future().wait_for( 30s ), std::future_status::ready );
	waiterMayGive.set_value();
	EXPECT_TRUE( turns.take( k, 30000 ) );
	turns.give( k );
	ASSERT_EQ( waiter.wait_for( 30s ), std::future_status::ready );
}

TEST( DeviceTurns, ATimedOutWaiterLeavesTheLineAndTheNextGoesOn )
{
	auto &turns = DeviceTurns::instance();
	const auto k = key( 4 );
	ASSERT_TRUE( turns.take( k, -1 ) );
	// A waiter ahead that gives up must not keep the one behind it waiting.
	auto ahead = std::async( std::launch::async, [ & ] { return turns.take( k, 2000 ); } );
	ASSERT_TRUE( waitersReach( k, 1 ) );
	auto behind = std::async( std::launch::async, [ & ] {
		const bool got = turns.take( k, -1 );
		if( got )
			turns.give( k );
		return got;
	} );
	ASSERT_TRUE( waitersReach( k, 2 ) );
	EXPECT_FALSE( ahead.get() );
	ASSERT_TRUE( waitersReach( k, 1 ) );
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
	ASSERT_TRUE( waitersReach( key( 8 ), 1 ) );
	turns.give( key( 8 ) );
	ASSERT_EQ( forever.wait_for( 30s ), std::future_status::ready );
	EXPECT_TRUE( forever.get() );
	turns.give( key( 8 ) );
	// Giving a turn nobody holds changes nothing.
	turns.give( key( 32 ) );
	EXPECT_TRUE( turns.take( key( 32 ), 0 ) );
	turns.give( key( 32 ) );
}
