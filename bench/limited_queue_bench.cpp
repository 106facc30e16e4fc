// Items per second through KX::LimitedQueue of small JSON objects against a plain queue (one
// mutex, a deque, one condition variable woken with notify_one, the same capacity rule), with
// 1 producer / 1 consumer and 4 / 4, unbounded and with capacity 8.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/Runtime/kx_limited_queue.h"
#include "Utilities/kx_json_helper.h"

namespace
{

constexpr int kItems = 100000;  // per iteration, over all producers

// The baseline. One condition variable serves producers and consumers, so notify_one can wake a
// thread of the wrong kind and the wake-up is lost; waits are bounded so that such a loss only
// stalls the queue briefly. Stalls (a wait that ran into its bound and then found that it could go
// on: a lost wake-up, or a partner not scheduled for that long) are counted and reported.
template< typename T >
class PlainQueue
{
public:
	explicit PlainQueue( size_t capacity ) : m_capacity( capacity ) {}

	bool emplace_back( double, T &&value )
	{
		std::unique_lock< std::mutex > lock( m_mutex );
		const auto room = [ this ] { return m_capacity == 0 || m_elements.size() < m_capacity; };
		while( !room() )
			guardedWait( lock, room );
		m_elements.push_back( std::move( value ) );
		lock.unlock();
		m_changed.notify_one();
		return true;
	}

	bool pop_front( T &out )
	{
		std::unique_lock< std::mutex > lock( m_mutex );
		const auto element = [ this ] { return !m_elements.empty(); };
		while( !element() )
			guardedWait( lock, element );
		out = std::move( m_elements.front() );
		m_elements.pop_front();
		lock.unlock();
		m_changed.notify_one();
		return true;
	}

	long stalls() const { return m_stalls.load(); }

private:
	template< typename CanGoOn >
	void guardedWait( std::unique_lock< std::mutex > &lock, CanGoOn canGoOn )
	{
		if( m_changed.wait_for( lock, std::chrono::milliseconds( 5 ) ) == std::cv_status::timeout && canGoOn() )
			m_stalls++;
	}

	std::mutex m_mutex;
	std::deque< T > m_elements;
	std::condition_variable m_changed;
	const size_t m_capacity;
	std::atomic< long > m_stalls{ 0 };
};

KX::json item( int i )
{
	return KX::json{ { "frame", i }, { "score", 0.5 } };
}

// Moves kItems from state.range(0) producers to as many consumers through a queue of capacity
// state.range(1); each consumer stops at a null element.
template< typename Queue >
void transfer( benchmark::State &state, Queue &q )
{
	const int threads = int( state.range( 0 ) );
	std::vector< std::thread > producers, consumers;
	for( int c = 0; c < threads; c++ )
		consumers.emplace_back( [ &q ] {
			KX::json v;
			while( q.pop_front( v ) && !v.is_null() )
				benchmark::DoNotOptimize( v );
		} );
	for( int p = 0; p < threads; p++ )
		producers.emplace_back( [ &q, p, threads ] {
			for( int i = p; i < kItems; i += threads )
				q.emplace_back( -1, item( i ) );
		} );
	for( auto &t : producers )
		t.join();
	for( int c = 0; c < threads; c++ )
		q.emplace_back( -1, KX::json() );
	for( auto &t : consumers )
		t.join();
}

void BM_LimitedQueue( benchmark::State &state )
{
	for( auto _ : state )
	{
		KX::LimitedQueue< KX::json > q( "", size_t( state.range( 1 ) ), false );
		transfer( state, q );
	}
	state.SetItemsProcessed( state.iterations() * kItems );
}

void BM_PlainQueue( benchmark::State &state )
{
	long stalls = 0;
	for( auto _ : state )
	{
		PlainQueue< KX::json > q( size_t( state.range( 1 ) ) );
		transfer( state, q );
		stalls += q.stalls();
	}
	state.SetItemsProcessed( state.iterations() * kItems );
	state.counters[ "stalls" ] = double( stalls );
}

void args( benchmark::internal::Benchmark *b )
{
	b->ArgNames( { "threads", "capacity" } );
	for( int threads : { 1, 4 } )
		for( int capacity : { 0, 8 } )
			b->Args( { threads, capacity } );
	b->UseRealTime()->Unit( benchmark::kMillisecond );
}

}  // namespace

BENCHMARK( BM_LimitedQueue )->Apply( args );
BENCHMARK( BM_PlainQueue )->Apply( args );

BENCHMARK_MAIN();
