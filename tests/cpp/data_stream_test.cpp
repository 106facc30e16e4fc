/*
 * Checks two streams: one that passes input tensors and JSON results through queues in memory, and
 * one that wraps another stream and hands results on by frame number, starting at 0.
 * Single-threaded tests wrap a recording stream, which shows what reached the inner stream and
 * which outer write caused it. Threaded tests wrap the memory stream instead, with writers or
 * readers on one side and a consumer thread emptying the output queue on the other. Waits for
 * those threads are bounded, and queues are aborted where a thread would otherwise wait on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Core/Runtime/kx_data_stream_memory.h"
#include "Core/Runtime/kx_data_stream_ordered.h"

using namespace KX;
using namespace std::chrono_literals;

namespace
{

// Longest wait before a thread counts as stuck. A wait ends as soon as the thread is done, so
// passing runs do not spend this time.
constexpr auto kRelease = 60s;

// A frame input: a one-byte tensor whose id tells it apart.
BasicTensor inputTensor( int id )
{
	// A default-constructed BasicTensor is the end marker in these tests, so a real input is given
	// storage.
	BasicTensor t;
	t.alloc< char >( id, "", { 1 } );
	return t;
}

// Records what reaches it; `during` tags each record with the outer call that caused it.
class RecordingStream : public CoreDataStreamIf
{
public:
	struct Call
	{
		bool error;
		int frame;
		json value;
		int during;
		// `during` is compared too, so equal lists mean the same calls in the same order and at
		// the same outer write.
		bool operator==( const Call &o ) const
		{
			return error == o.error && frame == o.frame && value == o.value && during == o.during;
		}
	};

	explicit RecordingStream( int frames = 0 ) : m_frames( frames ) {}

	// The number is given out before the count goes up, and the read that meets the end counts as
	// well: with 2 frames the calls give 0, 1, 2, the last returns false, and reads() is 3. The
	// tensors are left untouched.
	bool frameRead( std::vector< BasicTensor > &, int *frame_number ) override
	{
		if( frame_number != nullptr )
			*frame_number = m_reads;
		return m_reads++ < m_frames;
	}
	// Nothing guards `calls`, so this stream is for tests that write from one thread.
	void resultWrite( json &&result, int frame_number ) override
	{
		calls.push_back( { false, frame_number, std::move( result ), during } );
	}
	// An error has no frame number; -1 is recorded in its place.
	void errorReport( json &&error ) override { calls.push_back( { true, -1, std::move( error ), during } ); }

	int reads() const { return m_reads; }

	// Set by a test before each outer write; stays -1 where the test does not care.
	int during = -1;
	std::vector< Call > calls;

private:
	int m_frames;
	int m_reads = 0;
};

void PrintTo( const RecordingStream::Call &c, std::ostream *os )
{
	*os << ( c.error ? "error" : "result" ) << "(frame " << c.frame << ", " << c.value.dump() << ", during "
		<< c.during << ")";
}

// Frame numbers 0 .. count-1, shuffled within windows, dealt round robin to `writers` lists.
std::vector< std::vector< int > > shuffledFrames( int first, int count, int writers, unsigned seed )
{
	// The numbers start at `first`: a first of 1 and a count of 19999 give 1 to 19999 and leave
	// frame 0 to the caller.
	std::vector< int > frames( count );
	for( int i = 0; i < count; i++ )
		frames[ i ] = first + i;
	std::mt19937 rng( seed );
	// Shuffling within windows moves a number at most 4095 places, which limits how far ahead of
	// its turn a result is dealt out. The last window is cut at `count`.
	constexpr int kWindow = 4096;
	for( int w = 0; w < count; w += kWindow )
		std::shuffle( frames.begin() + w, frames.begin() + std::min( count, w + kWindow ), rng );
	std::vector< std::vector< int > > lists( writers );
	for( int i = 0; i < count; i++ )
		lists[ i % writers ].push_back( frames[ i ] );
	return lists;
}

// Each list written by a thread of its own, each result holding its frame number.
void writeConcurrently( CoreDataStreamIf &stream, const std::vector< std::vector< int > > &lists )
{
	// A future from std::async waits for its thread when destroyed, so the lists and the stream
	// captured by reference stay in use no longer than this call.
	std::vector< std::future< void > > writers;
	for( const auto &list : lists )
		writers.push_back( std::async( std::launch::async, [ &stream, &list ] {
			for( int frame : list )
				stream.resultWrite( json{ { "frame", frame } }, frame );
		} ) );
	for( auto &w : writers )
		ASSERT_EQ( w.wait_for( kRelease ), std::future_status::ready );
}

// Pops `count` results from a memory stream's output on a thread of its own.
std::future< std::vector< json > > consume( CoreDataStreamMemory &memory, size_t count )
{
	return std::async( std::launch::async, [ &memory, count ] {
		std::vector< json > got;
		json r;
		// The size is tested first, so the consumer does not wait for a result beyond `count`. An
		// aborted queue makes pop_front return false, and the results so far are returned.
		while( got.size() < count && memory.outputQueue().pop_front( r ) )
			got.push_back( std::move( r ) );
		return got;
	} );
}

// The consumer's results; a consumer still waiting after kRelease is released by an abort.
std::vector< json > consumed( CoreDataStreamMemory &memory, std::future< std::vector< json > > &consumer )
{
	// After the abort the list comes back short, so the caller's size check fails instead of the
	// test hanging.
	if( consumer.wait_for( kRelease ) != std::future_status::ready )
		memory.outputQueue().abort();
	return consumer.get();
}

}  // namespace

TEST( CoreDataStreamMemory, NumbersEveryReadAndStopsAtTheEndMarker )
{
	CoreDataStreamMemory memory;
	for( int id : { 10, 11 } )
		memory.inputQueue().emplace_back( 0, inputTensor( id ) );
	memory.inputQueue().emplace_back( 0, BasicTensor() );
	memory.inputQueue().emplace_back( 0, inputTensor( 12 ) );

	std::vector< BasicTensor > two( 2 ), none;
	int frame = -5;
	ASSERT_TRUE( memory.frameRead( two, &frame ) );
	EXPECT_EQ( frame, 0 );
	EXPECT_EQ( two[ 0 ].id(), 10 );
	EXPECT_EQ( two[ 1 ].id(), 11 );

	EXPECT_TRUE( memory.frameRead( none, &frame ) );  // takes nothing, still numbered
	EXPECT_EQ( frame, 1 );
	// Takes number 2 although nobody receives it, which is why the next read reports 3.
	EXPECT_TRUE( memory.frameRead( none, nullptr ) );

	std::vector< BasicTensor > one( 1 );
	EXPECT_FALSE( memory.frameRead( one, &frame ) );
	EXPECT_EQ( frame, 3 );

	BasicTensor after;  // what follows the marker stays queued
	ASSERT_TRUE( memory.inputQueue().pop_front( after ) );
	EXPECT_EQ( after.id(), 12 );

	// The queue is empty now; the abort makes the read return false instead of waiting for input.
	// Even this read is numbered.
	memory.inputQueue().abort();
	EXPECT_FALSE( memory.frameRead( one, &frame ) );
	EXPECT_EQ( frame, 4 );
}

TEST( CoreDataStreamMemory, ResultsAndErrorsReachTheOutputInWriteOrder )
{
	CoreDataStreamMemory memory;
	// The numbers 7 and 0 fall, yet the output keeps the order of the calls: sorting is left to
	// the ordered stream.
	memory.resultWrite( json{ { "r", 1 } }, 7 );
	memory.errorReport( json{ { "e", 2 } } );
	memory.resultWrite( json{ { "r", 3 } }, 0 );
	json out;
	for( const json &expected : { json{ { "r", 1 } }, json{ { "e", 2 } }, json{ { "r", 3 } } } )
	{
		ASSERT_TRUE( memory.outputQueue().pop_front( out ) );
		EXPECT_EQ( out, expected );
	}
}

// Write i carries the value i; each case lists the calls the inner stream gets.
TEST( CoreDataStreamOrdered, DeliversInFrameOrder )
{
	using Call = RecordingStream::Call;
	struct Case
	{
		const char *name;
		std::vector< int > frames;
		std::vector< Call > expected;
	};
	// An expected call reads error, frame, value, during. In "held ones follow", write 0 (frame 2)
	// is held, write 1 (frame 0) passes at once, and write 2 (frame 1) passes and releases frame
	// 2, so both carry during 2. A result written with frame -1 arrives through errorReport
	// without waiting. A frame already delivered, or -2, is never the next one, so it does not
	// come out.
	const std::vector< Case > cases = {
		{ "in order", { 0, 1 }, { { false, 0, 0, 0 }, { false, 1, 1, 1 } } },
		{ "held ones follow", { 2, 0, 1 }, { { false, 0, 1, 1 }, { false, 1, 2, 2 }, { false, 2, 0, 2 } } },
		{ "error at once", { 1, -1, 0 }, { { true, -1, 1, 1 }, { false, 0, 2, 2 }, { false, 1, 0, 2 } } },
		{ "second replaces held", { 2, 2, 0, 1 }, { { false, 0, 2, 2 }, { false, 1, 3, 3 }, { false, 2, 1, 3 } } },
		{ "below next is held for good", { 0, 0, 1 }, { { false, 0, 0, 0 }, { false, 1, 2, 2 } } },
		{ "other negatives are held", { -2, 0 }, { { false, 0, 1, 1 } } },
		{ "gap waits", { 1, 2 }, {} },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		auto inner = std::make_shared< RecordingStream >();
		auto ordered = std::make_shared< CoreDataStreamOrdered >( inner );
		for( size_t i = 0; i < c.frames.size(); i++ )
		{
			inner->during = int( i );
			ordered->resultWrite( json( i ), c.frames[ i ] );
		}
		EXPECT_EQ( inner->calls, c.expected );
	}
}

// Results far ahead of the next frame (tens of thousands of frames, or the largest number) are
// held, replaced and delivered like near ones.
TEST( CoreDataStreamOrdered, FarAheadResultsAreHeldLikeNearOnes )
{
	constexpr int kFar = 100000;
	struct Case
	{
		const char *name;
		bool rewriteWhenNear;  // written again once the stream has come within reach
	};
	for( const Case &c : { Case{ "held", false }, Case{ "replaced", true } } )
	{
		SCOPED_TRACE( c.name );
		auto inner = std::make_shared< RecordingStream >();
		CoreDataStreamOrdered ordered( inner );
		// Stays held to the end, as the frames before it never come; the count of kFar + 1 calls
		// below leaves it out.
		ordered.resultWrite( json( "max" ), std::numeric_limits< int >::max() );
		ordered.resultWrite( json( "first" ), kFar );
		// These pass at once and bring the next frame to 50000, so frame 100000 is now half as far
		// ahead as when it was written.
		for( int f = 0; f < kFar / 2; f++ )
			ordered.resultWrite( json( f ), f );
		if( c.rewriteWhenNear )
			ordered.resultWrite( json( "second" ), kFar );
		// The last write, frame 50000, releases 50000 to 99999 and then the far result at 100000:
		// with the 50000 delivered before, 100001 calls.
		for( int f = kFar - 1; f >= kFar / 2; f-- )  // backwards: all held until the first comes
			ordered.resultWrite( json( f ), f );
		ASSERT_EQ( inner->calls.size(), size_t( kFar + 1 ) );
		for( int f = 0; f < kFar; f++ )
			ASSERT_EQ( inner->calls[ f ].value, json( f ) );
		EXPECT_EQ( inner->calls[ kFar ].frame, kFar );
		EXPECT_EQ( inner->calls[ kFar ].value, c.rewriteWhenNear ? "second" : "first" );
	}
}

TEST( CoreDataStreamOrdered, ErrorReportGoesToTheInnerErrorReport )
{
	auto inner = std::make_shared< RecordingStream >();
	CoreDataStreamOrdered ordered( inner );
	// Frame 0 is missing, so this waits; the error below neither waits behind it nor sets it free.
	ordered.resultWrite( json( "held" ), 1 );
	ordered.errorReport( json( "bad" ) );
	ASSERT_EQ( inner->calls.size(), 1u );
	EXPECT_TRUE( inner->calls[ 0 ].error );
	EXPECT_EQ( inner->calls[ 0 ].value, "bad" );
}

TEST( CoreDataStreamOrdered, NeverReadsAgainAfterTheEnd )
{
	auto inner = std::make_shared< RecordingStream >( 2 );
	CoreDataStreamOrdered ordered( inner );
	std::vector< BasicTensor > inputs( 1 );
	int frame = -5;
	EXPECT_TRUE( ordered.frameRead( inputs, &frame ) );
	EXPECT_EQ( frame, 0 );
	EXPECT_TRUE( ordered.frameRead( inputs, &frame ) );
	EXPECT_EQ( frame, 1 );
	EXPECT_FALSE( ordered.frameRead( inputs, &frame ) );
	EXPECT_FALSE( ordered.frameRead( inputs, &frame ) );
	EXPECT_FALSE( ordered.frameRead( inputs, nullptr ) );
	// Two frames and the read that met the end. The later calls were answered by the ordered
	// stream itself, which matters for a stream like the memory one, where another read would take
	// what follows the marker.
	EXPECT_EQ( inner->reads(), 3 );
}

TEST( CoreDataStreamOrdered, DestroyingDropsHeldResultsAndReleasesTheInnerStream )
{
	auto inner = std::make_shared< RecordingStream >();
	{
		auto ordered = std::make_shared< CoreDataStreamOrdered >( inner );
		ordered->resultWrite( json( 1 ), 1 );
		ordered->resultWrite( json( 2 ), 2 );
		// The test's own reference and the one the ordered stream holds.
		EXPECT_EQ( inner.use_count(), 2 );
	}
	// Held results are not flushed on destruction: frame 0 never came, so passing on 1 and 2 would
	// leave a gap.
	EXPECT_TRUE( inner->calls.empty() );
	EXPECT_EQ( inner.use_count(), 1 );
}

TEST( CoreDataStreamOrdered, ConcurrentWritersReachTheConsumerInFrameOrder )
{
	constexpr int kWriters = 8, kEach = 100000, kTotal = kWriters * kEach;
	auto memory = std::make_shared< CoreDataStreamMemory >();
	auto ordered = std::make_shared< CoreDataStreamOrdered >( memory );
	// Declared after `memory`, so the future, which waits for its thread when destroyed, goes
	// before the test's reference to the stream that thread uses.
	auto consumer = consume( *memory, kTotal );
	writeConcurrently( *ordered, shuffledFrames( 0, kTotal, kWriters, 1 ) );
	const auto got = consumed( *memory, consumer );
	ASSERT_EQ( got.size(), size_t( kTotal ) );
	for( int i = 0; i < kTotal; i++ )
		ASSERT_EQ( got[ i ], ( json{ { "frame", i } } ) );
}

TEST( CoreDataStreamOrdered, ErrorWrittenWhileFrameZeroIsMissingArrivesFirst )
{
	constexpr int kWriters = 8, kFrames = 20000;
	auto memory = std::make_shared< CoreDataStreamMemory >();
	auto ordered = std::make_shared< CoreDataStreamOrdered >( memory );
	auto consumer = consume( *memory, kFrames + 1 );
	auto errorWriter = std::async( std::launch::async, [ & ] { ordered->resultWrite( json( "stream error" ), -1 ); } );
	writeConcurrently( *ordered, shuffledFrames( 1, kFrames - 1, kWriters, 2 ) );
	// The error has to be through before frame 0 is written, or released frames could reach the
	// queue ahead of it. Until then frames 1 to 19999 are all held.
	ASSERT_EQ( errorWriter.wait_for( kRelease ), std::future_status::ready );
	ordered->resultWrite( json{ { "frame", 0 } }, 0 );
	const auto got = consumed( *memory, consumer );
	ASSERT_EQ( got.size(), size_t( kFrames + 1 ) );
	EXPECT_EQ( got[ 0 ], "stream error" );
	for( int i = 0; i < kFrames; i++ )
		ASSERT_EQ( got[ i + 1 ], ( json{ { "frame", i } } ) );
}

// Processor-like threads share one ordered stream: each frame is read once, with its own inputs,
// and the results come out in frame order; after the end every reader gets false.
TEST( CoreDataStreamOrdered, ConcurrentReadersGetEachFrameOnce )
{
	constexpr int kReaders = 4, kFrames = 20000, kInputs = 2;
	auto memory = std::make_shared< CoreDataStreamMemory >();
	auto ordered = std::make_shared< CoreDataStreamOrdered >( memory );
	auto consumer = consume( *memory, kFrames );
	std::vector< std::future< int > > readers;
	for( int r = 0; r < kReaders; r++ )
		readers.push_back( std::async( std::launch::async, [ & ] {
			int framesRead = 0;
			std::vector< BasicTensor > inputs( kInputs );
			for( int frame = -1; ordered->frameRead( inputs, &frame ); framesRead++ )
			{
				// Inputs are queued with rising ids, so frame 3 must hold 6 and 7. Two readers
				// mixing their pops would break this. The outcome travels in the result and is
				// checked once the threads are done.
				const bool matches = inputs[ 0 ].id() == frame * kInputs && inputs[ 1 ].id() == frame * kInputs + 1;
				ordered->resultWrite( json{ { "frame", frame }, { "matches", matches } }, frame );
			}
			return framesRead;
		} ) );
	for( int i = 0; i < kFrames * kInputs; i++ )
		memory->inputQueue().emplace_back( -1, inputTensor( i ) );
	// One marker serves four readers, because the ordered stream remembers the end and does not
	// read on for the others.
	memory->inputQueue().emplace_back( -1, BasicTensor() );

	int total = 0;
	for( auto &r : readers )
	{
		// Releases readers still waiting for input, so that get() returns and the totals below
		// show the failure.
		if( r.wait_for( kRelease ) != std::future_status::ready )
			memory->inputQueue().abort();
		total += r.get();
	}
	EXPECT_EQ( total, kFrames );
	const auto got = consumed( *memory, consumer );
	ASSERT_EQ( got.size(), size_t( kFrames ) );
	for( int i = 0; i < kFrames; i++ )
		ASSERT_EQ( got[ i ], ( json{ { "frame", i }, { "matches", true } } ) );
}
