/*
 * Checks a queue shared between threads: its order, its behaviour when full, its time-outs and its
 * release of waiters on abort. emplace_back takes a time-out in milliseconds, where 0 does not
 * wait and a negative value waits without limit, and returns false if the value was refused or an
 * older one was lost. pop_front waits for an element and returns false once the queue is aborted.
 * Blocking calls run through std::async so that the test can watch them with a bounded wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/Runtime/kx_limited_queue.h"

using namespace KX;
using namespace std::chrono_literals;

namespace
{

// A blocked call gets this long to finish once released, so that a fault fails instead of hanging.
constexpr auto kRelease = 30s;

// Long enough for a started thread to reach its wait on an idle machine; a slower start only
// makes the test check less, never fail.
constexpr auto kSettle = 100ms;

// Pops `count` elements.
template< typename T >
std::vector< T > drain( LimitedQueue< T > &q, size_t count )
{
	// pop_front waits on an empty queue, so count must not exceed the elements that are queued or
	// still to come.
	std::vector< T > out( count );
	for( T &v : out )
		EXPECT_TRUE( q.pop_front( v ) );
	return out;
}

// A queue of capacity `n` filled with 0 .. n-1.
std::unique_ptr< LimitedQueue< int > > fullQueue( size_t n, bool dropOldest = false )
{
	auto q = std::make_unique< LimitedQueue< int > >( "", n, dropOldest );
	// The time-out of 0 makes a refusal show up at once instead of waiting for room. int( i )
	// hands over a temporary rather than the loop counter.
	for( int i = 0; i < int( n ); i++ )
		EXPECT_TRUE( q->emplace_back( 0, int( i ) ) );
	return q;
}

}  // namespace

TEST( LimitedQueue, UnboundedNeverBlocksNorDropsAndKeepsOrder )
{
	LimitedQueue< int > q;
	for( int i = 0; i < 10000; i++ )
		ASSERT_TRUE( q.emplace_back( 0, int( i ) ) );
	const auto got = drain( q, 10000 );
	for( int i = 0; i < 10000; i++ )
		ASSERT_EQ( got[ i ], i );
}

TEST( LimitedQueue, DropOldestKeepsTheNewestAndReportsTheLoss )
{
	const size_t n = 4;
	auto q = fullQueue( n, true );
	// Here false means that an element was lost, not that the new one was refused: 4 pushes out 0
	// and 5 pushes out 1, which leaves 2, 3, 4, 5.
	EXPECT_FALSE( q->emplace_back( -1, 4 ) );  // never waits
	EXPECT_FALSE( q->emplace_back( 0, 5 ) );
	EXPECT_EQ( drain( *q, n ), ( std::vector< int >{ 2, 3, 4, 5 } ) );
	EXPECT_TRUE( q->emplace_back( 0, 6 ) );  // room again
}

TEST( LimitedQueue, FullQueueWithoutWaitingRefusesAndKeepsTheValue )
{
	LimitedQueue< std::string > q( "", 2 );
	EXPECT_TRUE( q.emplace_back( 0, "a" ) );
	EXPECT_TRUE( q.emplace_back( 0, "b" ) );
	std::string value = "c";
	// std::move only permits the move. A refused call must not carry it out, so reading value
	// afterwards is deliberate.
	EXPECT_FALSE( q.emplace_back( 0, std::move( value ) ) );
	EXPECT_EQ( value, "c" );
	EXPECT_EQ( drain( q, 2 ), ( std::vector< std::string >{ "a", "b" } ) );
}

TEST( LimitedQueue, MoveOnlyElementsPassThrough )
{
	LimitedQueue< std::unique_ptr< int > > q( "", 1 );
	EXPECT_TRUE( q.emplace_back( 0, std::make_unique< int >( 7 ) ) );
	auto refused = std::make_unique< int >( 8 );
	EXPECT_FALSE( q.emplace_back( 0, std::move( refused ) ) );
	// For a move-only type this matters most: had the refused call taken the pointer, the caller
	// would have lost its object.
	ASSERT_NE( refused, nullptr );
	std::unique_ptr< int > out;
	ASSERT_TRUE( q.pop_front( out ) );
	EXPECT_EQ( *out, 7 );
}

TEST( LimitedQueue, ProducerWithTimeoutGivesUpAtTheDeadline )
{
	auto q = fullQueue( 1 );
	const auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE( q->emplace_back( 50, 1 ) );
	// Only the lower bound is checked, as a busy machine may return much later than the deadline.
	EXPECT_GE( std::chrono::steady_clock::now() - start, 50ms );
	EXPECT_EQ( drain( *q, 1 ), std::vector< int >{ 0 } );
}

// A waiting producer appends once a consumer makes room: time-outs that are long, unlimited, or
// beyond what the clock can represent (which wait without limit) all end this way.
TEST( LimitedQueue, WaitingProducerAppendsWhenRoomAppears )
{
	const double inf = std::numeric_limits< double >::infinity();
	for( double timeout : { 60000.0, -1.0, 1e13, 1e300, std::numeric_limits< double >::max(), inf,
			 std::numeric_limits< double >::quiet_NaN() } )
	{
		SCOPED_TRACE( timeout );
		auto q = fullQueue( 2 );
		// The async policy is needed: a deferred call would start only at get(), and the wait
		// below would never report it ready.
		auto producer = std::async( std::launch::async, [ & ] { return q->emplace_back( timeout, 2 ); } );
		std::this_thread::sleep_for( kSettle );
		// A wait of zero only polls. Not being ready yet shows that the producer is held up by the
		// full queue.
		ASSERT_NE( producer.wait_for( 0s ), std::future_status::ready ) << "did not wait";
		int first = -1;
		ASSERT_TRUE( q->pop_front( first ) );
		EXPECT_EQ( first, 0 );
		ASSERT_EQ( producer.wait_for( kRelease ), std::future_status::ready );
		EXPECT_TRUE( producer.get() );
		// 0 was popped above, so 1 moved to the front and the waiting 2 went in behind it.
		EXPECT_EQ( drain( *q, 2 ), ( std::vector< int >{ 1, 2 } ) );
	}
}

TEST( LimitedQueue, AbortReleasesEveryWaiter )
{
	auto full = fullQueue( 1 );
	LimitedQueue< int > empty;
	std::vector< std::future< bool > > waiters;
	// timeout is captured by value because the loop variable is gone before the thread has
	// finished with it. The queues are captured by reference and declared before waiters, so they
	// are destroyed after the futures, whose destructors wait for their threads.
	for( double timeout : { -1.0, 60000.0, 1e300 } )
		waiters.push_back( std::async( std::launch::async, [ &, timeout ] { return full->emplace_back( timeout, 9 ); } ) );
	for( int i = 0; i < 3; i++ )
		waiters.push_back( std::async( std::launch::async, [ & ] {
			int out = -1;
			return empty.pop_front( out );
		} ) );
	std::this_thread::sleep_for( kSettle );
	full->abort();
	empty.abort();
	for( auto &w : waiters )
	{
		// One abort call per queue has to wake all three of its waiters; if it woke just one, the
		// others would run into this limit.
		ASSERT_EQ( w.wait_for( kRelease ), std::future_status::ready );
		EXPECT_FALSE( w.get() );
	}
}

TEST( LimitedQueue, AbortedQueueRefusesEverythingAlthoughElementsRemain )
{
	LimitedQueue< std::string > q;
	EXPECT_TRUE( q.emplace_back( 0, "kept" ) );
	q.abort();
	std::string out = "untouched";
	EXPECT_FALSE( q.pop_front( out ) );
	// A failed pop leaves the output as it was, so callers must test the result and not the value.
	EXPECT_EQ( out, "untouched" );
	std::string value = "late";
	EXPECT_FALSE( q.emplace_back( -1, std::move( value ) ) );
	EXPECT_EQ( value, "late" );
	q.abort();  // again: no change
	EXPECT_FALSE( q.pop_front( out ) );
}

// Producers and consumers of a small queue: every element arrives once, each producer's in order.
TEST( LimitedQueue, ManyProducersAndConsumersLoseNothing )
{
	constexpr int kProducers = 4, kConsumers = 4, kEach = 20000;
	// With room for only 8 elements the producers keep having to wait for the consumers, which
	// exercises the wake-ups in both directions.
	for( size_t capacity : { size_t( 0 ), size_t( 8 ) } )
	{
		SCOPED_TRACE( capacity );
		LimitedQueue< int > q( "", capacity );
		std::vector< std::future< std::vector< int > > > consumers;
		for( int c = 0; c < kConsumers; c++ )
			consumers.push_back( std::async( std::launch::async, [ & ] {
				std::vector< int > got;
				// Ends at a negative end marker, or when the pop fails. The marker itself is not
				// stored.
				for( int v; q.pop_front( v ) && v >= 0; )
					got.push_back( v );
				return got;
			} ) );
		std::vector< std::future< void > > producers;
		for( int p = 0; p < kProducers; p++ )
			producers.push_back( std::async( std::launch::async, [ &, p ] {
				// Producer p owns the values from p * kEach, so a value names its source: 40005 /
				// 20000 = 2 is the producer and the rest, 5, its position.
				for( int i = 0; i < kEach; i++ )
					ASSERT_TRUE( q.emplace_back( -1, p * kEach + i ) );
			} ) );
		// All producers must be finished before the end markers go in. The markers then stand
		// behind every real element, and each consumer stops after taking exactly one.
		for( auto &p : producers )
			ASSERT_EQ( p.wait_for( kRelease ), std::future_status::ready );
		for( int c = 0; c < kConsumers; c++ )
			EXPECT_TRUE( q.emplace_back( -1, -1 ) );  // one end marker per consumer

		std::vector< int > seen( kProducers * kEach, 0 );
		for( auto &c : consumers )
		{
			ASSERT_EQ( c.wait_for( kRelease ), std::future_status::ready );
			// Order is tracked per consumer, since nothing orders the elements that different
			// consumers took. -1 lets the very first value, 0, pass the comparison.
			std::vector< int > last( kProducers, -1 );
			for( int v : c.get() )
			{
				seen[ v ]++;
				EXPECT_GT( v, last[ v / kEach ] );
				last[ v / kEach ] = v;
			}
		}
		// A count of 0 would be a lost element and 2 one delivered twice.
		for( int v = 0; v < kProducers * kEach; v++ )
			ASSERT_EQ( seen[ v ], 1 ) << v;
	}
}
