/*
 * Drives a TracingFacility from its producer calls to the lines in its trace file. Producers
 * reserve a record, and for formatted texts also room in a text ring, by advancing write indexes;
 * a writer thread, started on demand, turns the records into lines and frees the room. The tests
 * inspect indexes and ring bytes directly, then flush and compare the file. Most remove the config
 * file first, so that switches left by other tests cannot change when the writer runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kx_trace_facility.h"
#include "support/kx_test_support.h"
#include "support/kx_trace_test_support.h"

using KXTrace::TracingFacility;

namespace
{

// Record lines of the facility's trace file, after everything published was written.
std::vector< std::string > recordsWritten( TracingFacility &facility )
{
	// The flush has to come before the path is asked for, because the path is empty until the
	// writer has started.
	facility.flushAndWait();
	return kxtest::traceRecordLines( kxtest::fileRead( facility.traceFilePathGet() ) );
}

}  // namespace

TEST( TraceRecords, FormattedTextsInTheRing )
{
	kxtest::traceConfigRemove();
	auto facility = kxtest::facilityMake();
	const std::string longText( 3000, 'y' );

	facility->tracePrintfDo( TracingFacility::TypeMessage, "Text::long", 1, "%s", longText.c_str() );
	// 2047 characters and the closing NUL make 2048 bytes.
	EXPECT_EQ( facility->m_writeIdx.m_text.load(), 2048u );
	EXPECT_EQ( std::string( facility->m_text ), longText.substr( 0, 2047 ) ) << "cut to its first 2047 characters";

	facility->tracePrintfDo( TracingFacility::TypeMessage, "Text::empty", 1, "%s", "" );
	EXPECT_EQ( facility->m_writeIdx.m_text.load(), 2049u ) << "an empty text is one NUL byte";

	// A NUL inside the text ends what is shown, but the reserved bytes are all given back.
	facility->tracePrintfDo( TracingFacility::TypeMessage, "Text::nul", 1, "ab%ccd", 0 );
	// "ab", the embedded NUL, "cd" and the closing NUL are 6 bytes: 2049 + 6 = 2055.
	EXPECT_EQ( facility->m_writeIdx.m_text.load(), 2055u );

	// Only the pointer is recorded, so a text given to traceDo must stay valid until the writer
	// has used it; a literal does.
	facility->traceDo( TracingFacility::TypeMessage, "Text::literal", 1, "kept as pointer" );
	EXPECT_EQ( facility->m_writeIdx.m_text.load(), 2055u ) << "traceDo copies no text";

	// A wide character that the C locale cannot convert makes the formatting fail.
	facility->tracePrintfDo( TracingFacility::TypeMessage, "Text::unformattable", 1, "%ls", L"\u00e9" );
	EXPECT_EQ( facility->m_writeIdx.m_text.load(), 2055u ) << "a text that cannot be formatted takes no room";

	const auto records = recordsWritten( *facility );
	ASSERT_EQ( records.size(), 5u );
	EXPECT_EQ( records[ 0 ].size(), 2046u ) << "the line is cut to 2047 bytes with its line end";
	EXPECT_TRUE( std::regex_search( records[ 1 ], std::regex( "- Text::empty: $" ) ) ) << records[ 1 ];
	EXPECT_TRUE( std::regex_search( records[ 2 ], std::regex( "- Text::nul: ab$" ) ) ) << records[ 2 ];
	EXPECT_TRUE( std::regex_search( records[ 3 ], std::regex( "- Text::literal: kept as pointer$" ) ) ) << records[ 3 ];
	EXPECT_TRUE( std::regex_search( records[ 4 ], std::regex( "- Text::unformattable$" ) ) ) << records[ 4 ];
	// The reader has to advance by the reserved length, not by the visible one: going by "ab"
	// alone it would fall behind by 3 bytes and the two indexes would never meet.
	EXPECT_EQ( facility->m_textReadIdx.load(), facility->m_writeIdx.m_text.load() );
}

TEST( TraceRecords, TextWrappingAroundTheRingEndIsWrittenWhole )
{
	kxtest::traceConfigRemove();
	auto facility = kxtest::facilityMake();
	const std::string block( 999, 'b' );
	// Each text takes 999 + 1 bytes, so 99 of them fill 99000. The flush frees that room, and 989
	// + 1 more bytes move the index to 99990, ten bytes before the end of the ring.
	for( int i = 0; i < 99; i++ )
		facility->tracePrintfDo( TracingFacility::TypeMessage, "Fill", 1, "%s", block.c_str() );
	facility->flushAndWait();
	facility->tracePrintfDo( TracingFacility::TypeMessage, "Fill", 1, "%s", std::string( 989, 'c' ).c_str() );
	facility->flushAndWait();
	ASSERT_EQ( facility->m_writeIdx.m_text.load(), 99990u );

	const std::string wrapping = "0123456789abcdefghijklmnopqrstuvwxyz-wraps-around";
	facility->tracePrintfDo( TracingFacility::TypeMessage, "Wrap", 1, "%s", wrapping.c_str() );
	// The text has 49 characters plus its NUL. Ten bytes fit before the end, so the remaining 39
	// characters and the NUL land in the first 40 bytes of the ring.
	EXPECT_EQ( std::string( facility->m_text, 40 ), wrapping.substr( 10 ) + std::string( 1, '\0' ) )
		<< "the rest continues at the start of the ring";

	const auto records = recordsWritten( *facility );
	// 99 fill records, the shorter one and the wrapped one.
	ASSERT_EQ( records.size(), 101u );
	EXPECT_TRUE( std::regex_search( records.back(), std::regex( "- Wrap: " + wrapping + "$" ) ) ) << records.back();
}

TEST( TraceRecords, TracerBelowItsLevelRecordsNothing )
{
	auto facility = kxtest::facilityMake();
	for( unsigned level : { 1u, 2u, 3u } )
	{
		// One below what the tracer needs, for example a group at 0 for a level 1 tracer.
		unsigned group = level - 1;
		{
			// The inner scope ends the tracer's life before the checks, so they cover its
			// destructor as well as its constructor.
			KXTrace::Tracer tracer( facility.get(), &group, "Scope", level, "%d", 1 );
		}
	}
	EXPECT_EQ( facility->m_writeIdx.m_record.load(), 0u );
	EXPECT_FALSE( facility->writerRuns() );
}

TEST( TraceRecords, FullRingStartsTheWriterAndMarksTheRecord )
{
	kxtest::traceConfigRemove();
	auto facility = kxtest::facilityMake();
	// One record less than the capacity is the most that goes in without waking the writer.
	for( size_t i = 0; i < TracingFacility::kRecordCapacity - 1; i++ )
		facility->traceDo( TracingFacility::TypeMessage, "Ordinary", 1 );
	EXPECT_FALSE( facility->writerRuns() ) << "ordinary records wait in the ring";
	EXPECT_TRUE( facility->traceFilePathGet().empty() );

	facility->traceDo( TracingFacility::TypeMessage, "Waited", 1 );
	EXPECT_TRUE( facility->writerRuns() );

	const auto records = recordsWritten( *facility );
	// As many lines as the capacity means that neither the waiting record nor an ordinary one was
	// lost. Index capacity - 2 is the last ordinary record, which carries no mark.
	ASSERT_EQ( records.size(), TracingFacility::kRecordCapacity );
	EXPECT_EQ( records.front()[ 0 ], '[' );
	EXPECT_EQ( records[ TracingFacility::kRecordCapacity - 2 ][ 0 ], '[' );
	EXPECT_EQ( records.back()[ 0 ], '*' ) << "the producer that waited marks its record";
	EXPECT_NE( records.back().find( "- Waited" ), std::string::npos );
	EXPECT_EQ( facility->droppedCountGet(), 0u );
}

TEST( TraceRecords, LevelZeroAndImmediateFlushReachTheFileUnasked )
{
	struct Case
	{
		const char *label;
		unsigned level;
		bool immediateFlush;
	};
	for( const Case &c : { Case{ "level 0", 0, false }, Case{ "immediate flush", 2, true } } )
	{
		SCOPED_TRACE( c.label );
		auto facility = kxtest::facilityMake();
		// -1 is the count a registry shows after finding no config entries; it is set by hand
		// along with the switch, so the case does not depend on a config file.
		facility->m_configCount = -1;
		facility->m_immediateFlushEnabled = c.immediateFlush;
		facility->traceDo( TracingFacility::TypeMessage, "Unasked", c.level );
		EXPECT_TRUE( facility->writerRuns() );
		const std::string path = facility->traceFilePathGet();
		// The writer works on its own thread, so the line may appear some time after traceDo has
		// returned; the file is read again until it does.
		EXPECT_TRUE( kxtest::waitUntil( [ & ] {
			const std::string text = kxtest::fileRead( path );
			return text.find( "- Unasked" ) != std::string::npos;
		} ) ) << "the record reaches the file without a flush of the caller";
		// Comparing with the flag checks both directions: the header mentions the switch when it
		// is on and stays silent when it is off.
		EXPECT_EQ( kxtest::fileRead( path ).find( "Immediate flush enabled" ) != std::string::npos, c.immediateFlush );
	}
}

TEST( TraceRecords, StalledWriterMakesProducersDropInsteadOfWaitingForever )
{
	kxtest::traceConfigRemove();
	auto facility = kxtest::facilityMake();
	// Starts the writer before the mutex is taken, so the stall below hits a thread that is
	// already running.
	facility->flushAndWait();
	ASSERT_TRUE( facility->writerRuns() );

	{
		// The writer needs the mutex for a pass: holding it stalls the writer.
		std::lock_guard< std::mutex > stall( facility->m_mutex );
		// These still fit with no help from the writer; the next record needs a slot that only the
		// writer can free.
		for( size_t i = 0; i < TracingFacility::kRecordCapacity - 1; i++ )
			facility->traceDo( TracingFacility::TypeMessage, "Kept", 1 );
		facility->traceDo( TracingFacility::TypeMessage, "Dropped", 1 );
		EXPECT_EQ( facility->droppedCountGet(), 1u ) << "dropped after a bounded wait";
		// Only the first drop pays for the wait. These five add up to 6 with it, and they carry
		// text to show that a dropped record reserves no room in the text ring.
		for( int i = 0; i < 5; i++ )
			facility->tracePrintfDo( TracingFacility::TypeMessage, "Dropped", 1, "text %d", i );
		EXPECT_EQ( facility->droppedCountGet(), 6u ) << "while the writer stays stuck, at once";
		EXPECT_EQ( facility->m_writeIdx.m_text.load(), 0u ) << "a dropped text leaves nothing in the ring";
	}

	// The lock must be released by now: the flush waits for the writer, which cannot make a pass
	// while the mutex is held.
	auto records = recordsWritten( *facility );
	EXPECT_EQ( records.size(), TracingFacility::kRecordCapacity - 1 );
	for( const auto &line : records )
		ASSERT_EQ( line.find( "Dropped" ), std::string::npos );

	facility->tracePrintfDo( TracingFacility::TypeMessage, "After", 1, "text" );
	records = recordsWritten( *facility );
	EXPECT_NE( records.back().find( "- After: text" ), std::string::npos ) << "a writer that moves again gets records";
	EXPECT_EQ( facility->droppedCountGet(), 6u );
}

// Several threads produce texts of varied length while both rings wrap many times: every record
// arrives once, in its thread's order, with its text whole.
TEST( TraceRecords, ConcurrentProducersNeitherInterleaveNorLose )
{
	kxtest::traceConfigRemove();
	auto facility = kxtest::facilityMake();
	constexpr int kThreads = 4;
	constexpr int kPerThread = 25000;

	std::vector< std::thread > threads;
	for( int t = 0; t < kThreads; t++ )
	{
		threads.emplace_back( [ &facility, t ] {
			for( int i = 0; i < kPerThread; i++ )
			{
				// Records without text are mixed in, so that the record ring and the text ring
				// advance at different rates.
				if( i % 7 == 0 )
					facility->traceDo( TracingFacility::TypeMessage, "Plain", 1 );
				// The length follows from the serial number and the letter from the thread, so a
				// line can be checked on its own: thread 1 with i = 52 writes "t1 s52 bb".
				facility->tracePrintfDo( TracingFacility::TypeMessage, "Stress", 1, "t%d s%d %s", t, i,
					std::string( i % 50, static_cast< char >( 'a' + t ) ).c_str() );
			}
		} );
	}
	for( auto &thread : threads )
		thread.join();

	const auto records = recordsWritten( *facility );
	EXPECT_EQ( facility->droppedCountGet(), 0u );
	std::vector< int > next( kThreads, 0 );
	size_t plain = 0;
	for( const auto &line : records )
	{
		// The size test comes first because size() - 7 would wrap around for a shorter line and
		// compare() would throw.
		if( line.size() >= 7 && line.compare( line.size() - 7, 7, "- Plain" ) == 0 )
		{
			plain++;
			continue;
		}
		const auto at = line.find( "- Stress: t" );
		ASSERT_NE( at, std::string::npos ) << line;
		int t = -1, i = -1, used = 0;
		// %n stores how many characters were consumed but does not count as a conversion, hence 2.
		// The blank before it skips the separator, so "used" points to the filler letters, or to
		// the line end when there are none.
		ASSERT_EQ( std::sscanf( line.c_str() + at, "- Stress: t%d s%d %n", &t, &i, &used ), 2 ) << line;
		// Guards the index into next[] used from here on.
		ASSERT_TRUE( t >= 0 && t < kThreads ) << line;
		// Serials must arrive as 0, 1, 2 and so on for each thread; a gap, a repeat or a swap
		// breaks the match at once. How the threads mix with one another is left open.
		ASSERT_EQ( i, next[ t ] ) << "thread " << t << " lost or reordered a record";
		ASSERT_EQ( line.substr( at + used ), std::string( i % 50, static_cast< char >( 'a' + t ) ) ) << line;
		next[ t ]++;
	}
	for( int t = 0; t < kThreads; t++ )
		EXPECT_EQ( next[ t ], kPerThread );
	// i = 0, 7, 14 and so on below 25000 gives 25000 / 7 rounded up, 3572 per thread and 14288 in
	// all.
	EXPECT_EQ( plain, static_cast< size_t >( kThreads ) * ( ( kPerThread + 6 ) / 7 ) );
	// The write index keeps counting past the capacity instead of returning to 0, so it tells how
	// often the ring was filled.
	EXPECT_GT( facility->m_writeIdx.m_text.load(), 5 * TracingFacility::kTextCapacity ) << "the text ring wrapped";
}

TEST( TraceRecords, LinesCarryTheWallClockTimeOfTheRecord )
{
	kxtest::traceConfigRemove();
	auto facility = kxtest::facilityMake();
	const auto systemUs = [] {
		return std::chrono::duration_cast< std::chrono::microseconds >( std::chrono::system_clock::now().time_since_epoch() )
			.count();
	};
	const int64_t before = systemUs();
	facility->traceDo( TracingFacility::TypeMessage, "Clock::now", 1 );
	const int64_t after = systemUs();
	const std::vector< std::string > lines = recordsWritten( *facility );
	ASSERT_EQ( lines.size(), 1u );
	// "[<seconds>.<microseconds, one decimal> :..."
	long long seconds = 0;
	double micro = 0;
	// Scanning starts behind the '['. From "[12.000345.6" it reads 12 seconds and 345.6
	// microseconds, which the next step joins to 12000345.6.
	ASSERT_EQ( std::sscanf( lines[ 0 ].c_str() + 1, "%lld.%lf", &seconds, &micro ), 2 ) << lines[ 0 ];
	const double at = static_cast< double >( seconds ) * 1e6 + micro;
	// 100 microseconds of slack on both sides allow for the error in converting the record's time
	// stamp to wall-clock time.
	EXPECT_GE( at, static_cast< double >( before ) - 100 ) << lines[ 0 ];
	EXPECT_LE( at, static_cast< double >( after ) + 100 ) << lines[ 0 ];
}

TEST( TraceRecords, TextsOfEveryShortLengthLieBackToBackInTheRing )
{
	// Each text is copied with its NUL and not a byte more: the ring holds them back to back and
	// is untouched after the last.
	kxtest::traceConfigRemove();
	auto facility = kxtest::facilityMake();
	std::string expect;
	for( size_t n = 0; n <= 100; n++ )
	{
		// The letter changes with the length, so a text shifted by a byte or overwritten by its
		// neighbour shows up in the comparison.
		const std::string text( n, static_cast< char >( 'a' + n % 26 ) );
		facility->tracePrintfDo( TracingFacility::TypeMessage, "Text::length", 1, "%s", text.c_str() );
		expect += text;
		expect += '\0';
	}
	// Lengths 0 to 100 add up to 5050 characters, and 101 NULs make 5151 bytes.
	ASSERT_EQ( facility->m_writeIdx.m_text.load(), expect.size() );
	EXPECT_EQ( std::string( facility->m_text, expect.size() ), expect );
	// A new ring is all zero, so a copy that ran past its NUL would leave a trace in these 64
	// bytes.
	EXPECT_EQ( std::string( facility->m_text + expect.size(), 64 ), std::string( 64, '\0' ) );
}
