// Results per second of 8 writers delivering in shuffled frame order through
// KX::CoreDataStreamOrdered into a counting stream, against the same writers calling the counting
// stream directly under one mutex (no reordering).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "Core/Runtime/kx_data_stream_ordered.h"

namespace
{

constexpr int kWriters = 8;
constexpr int kResults = 200000;  // per iteration, over all writers
constexpr int kBlock = 16;        // frames a writer takes at a time; a multiple of it is kResults

// Keeps each result, as the memory stream's queue does, counts the results and checks their
// order; the caller serialises the calls.
class CountingStream : public KX::CoreDataStreamIf
{
public:
	CountingStream() { m_kept.reserve( kResults ); }
	bool frameRead( std::vector< KX::BasicTensor > &, int * ) override { return false; }
	void resultWrite( KX::json &&result, int frame_number ) override
	{
		m_kept.push_back( std::move( result ) );
		m_inOrder += frame_number == m_count ? 1 : 0;
		m_count++;
	}
	int count() const { return m_count; }
	int inOrder() const { return m_inOrder; }

private:
	std::vector< KX::json > m_kept;
	int m_count = 0;
	int m_inOrder = 0;
};

// Orders in which a writer delivers a block of kBlock frames.
const std::vector< std::vector< int > > &blockOrders()
{
	static const std::vector< std::vector< int > > orders = [] {
		std::mt19937 rng( 7 );
		std::vector< std::vector< int > > out( 64 );
		for( auto &order : out )
		{
			for( int k = 0; k < kBlock; k++ )
				order.push_back( k );
			std::shuffle( order.begin(), order.end(), rng );
		}
		return out;
	}();
	return orders;
}

// Runs the writers. Like pipeline processors reading frames, each takes the next block of frame
// numbers from a shared counter, then delivers a small result object per frame of the block in
// shuffled order through `deliver`. The writers' time is the iteration's (the kept results are
// freed outside it).
template< typename Deliver >
void writersRun( benchmark::State &state, Deliver deliver )
{
	const auto start = std::chrono::steady_clock::now();
	std::atomic< int > nextBlock{ 0 };
	std::vector< std::thread > writers;
	for( int w = 0; w < kWriters; w++ )
		writers.emplace_back( [ &nextBlock, &deliver ] {
			for( int base; ( base = nextBlock.fetch_add( kBlock ) ) < kResults; )
				for( int k : blockOrders()[ size_t( base / kBlock ) % blockOrders().size() ] )
					deliver( KX::json{ { "frame", base + k }, { "score", 0.5 } }, base + k );
		} );
	for( auto &t : writers )
		t.join();
	state.SetIterationTime( std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count() );
}

void resultsCheck( benchmark::State &state, const CountingStream &counting, bool ordered )
{
	if( counting.count() != kResults || ( ordered && counting.inOrder() != kResults ) )
		state.SkipWithError( "results lost or out of order" );
}

void BM_OrderedStream( benchmark::State &state )
{
	for( auto _ : state )
	{
		auto counting = std::make_shared< CountingStream >();
		auto ordered = std::make_shared< KX::CoreDataStreamOrdered >( counting );
		writersRun( state, [ &ordered ]( KX::json &&r, int frame ) { ordered->resultWrite( std::move( r ), frame ); } );
		resultsCheck( state, *counting, true );
	}
	state.SetItemsProcessed( state.iterations() * kResults );
}

void BM_MutexDirect( benchmark::State &state )
{
	for( auto _ : state )
	{
		CountingStream counting;
		std::mutex countingMutex;
		writersRun( state, [ & ]( KX::json &&r, int frame ) {
			std::lock_guard< std::mutex > lock( countingMutex );
			counting.resultWrite( std::move( r ), frame );
		} );
		resultsCheck( state, counting, false );
	}
	state.SetItemsProcessed( state.iterations() * kResults );
}

}  // namespace

BENCHMARK( BM_OrderedStream )->UseManualTime()->Unit( benchmark::kMillisecond );
BENCHMARK( BM_MutexDirect )->UseManualTime()->Unit( benchmark::kMillisecond );

BENCHMARK_MAIN();
