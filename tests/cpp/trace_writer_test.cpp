/*
 * Tests the text the tracer produces, first piece by piece and then as whole files. The formatting
 * tests hand made-up line, registry and statistics values to functions that only build text, so
 * they need no facility and no file. The TraceFile tests trace through a private facility and read
 * back the result: a flush or the facility's destruction puts the pending records in the file and
 * must come before the read. Scopes pair entry and exit by name, and a file carries a header, its
 * records and, at closing, statistics if enabled and an end text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kx_file_helper.h"
#include "Utilities/kx_trace_writer.h"
#include "support/kx_test_support.h"
#include "support/kx_trace_test_support.h"

using KXTrace::TracingFacility;
using KXTrace::TraceLine;

namespace
{

std::string lineOf( const TraceLine &line )
{
	char buf[ KXTrace::kTraceLineMax ];
	const size_t len = KXTrace::traceLineFormat( line, buf );
	return std::string( buf, len );
}

TraceLine lineMake( int type, size_t depth, const char *name, const char *text )
{
	TraceLine line;
	// Nanoseconds: 1700000000123456789 prints as 1700000000.123456.8, that is seconds, six digits
	// of microseconds, and the remaining 789 ns rounded to a tenth of a microsecond. kStamp must
	// change together with this value.
	line.m_time = 1700000000123456789LL;
	line.m_tag = "AA";
	line.m_level = 1;
	line.m_type = type;
	line.m_depth = depth;
	line.m_name = name;
	line.m_text = text;
	return line;
}

const char *const kStamp = "[1700000000.123456.8 :       0.0] AA [1] ";

}  // namespace

TEST( TraceLineFormat, FieldsMarksAndIndentation )
{
	struct Case
	{
		const char *label;
		TraceLine line;
		std::string expected;
	};
	TraceLine waited = lineMake( TracingFacility::TypeMessage, 0, "N", nullptr );
	waited.m_waited = true;
	TraceLine matchedExit = lineMake( TracingFacility::TypeExit, 1, "Scope::run", nullptr );
	matchedExit.m_hasDuration = true;
	matchedExit.m_durationUs = 12.34;
	TraceLine unmatchedExit = lineMake( TracingFacility::TypeExit, 3, "Scope::run", nullptr );
	unmatchedExit.m_unmatchedExit = true;
	TraceLine timing = lineMake( TracingFacility::TypeMessage, 0, "N", nullptr );
	// 5000 ns is 5 microseconds and prints as .000005.0 with the leading zeros kept; the delta
	// 1234567.25 prints as 1234567.2 and fills the nine columns that kStamp pads with spaces for
	// 0.0.
	timing.m_time = 1700000000000005000LL;
	timing.m_deltaUs = 1234567.25;
	timing.m_tag = "BA";
	timing.m_level = 3;
	TraceLine otherType = lineMake( 9, 0, "N", nullptr );

	// A null text leaves out the colon, as in "- N", while an empty text keeps it, as in "- Msg:
	// ". A type that has no mark of its own is shown as a message.
	const std::vector< Case > cases = {
		{ "entry", lineMake( TracingFacility::TypeEnter, 0, "Scope::run", "port = 1" ),
			std::string( kStamp ) + "/ Scope::run: port = 1\n" },
		{ "nested entry", lineMake( TracingFacility::TypeEnter, 2, "Scope::run", nullptr ),
			std::string( kStamp ) + "  / Scope::run\n" },
		{ "message", lineMake( TracingFacility::TypeMessage, 1, "Msg", "hello" ), std::string( kStamp ) + " - Msg: hello\n" },
		{ "empty text", lineMake( TracingFacility::TypeMessage, 0, "Msg", "" ), std::string( kStamp ) + "- Msg: \n" },
		{ "other type", otherType, std::string( kStamp ) + "- N\n" },
		{ "waited", waited, "*1700000000.123456.8 :       0.0] AA [1] - N\n" },
		{ "matched exit", matchedExit, std::string( kStamp ) + " \\ Scope::run  <-- 12.3 usec\n" },
		{ "unmatched exit", unmatchedExit, std::string( kStamp ) + "?\\ Scope::run\n" },
		{ "time fields", timing, "[1700000000.000005.0 : 1234567.2] BA [3] - N\n" },
	};
	for( const auto &c : cases )
		EXPECT_EQ( lineOf( c.line ), c.expected ) << c.label;
}

TEST( TraceLineFormat, LongLinesAreCutAndKeepTheirLineEnd )
{
	const std::string longText( 3000, 'x' );
	const std::string cut = lineOf( lineMake( TracingFacility::TypeMessage, 0, "N", longText.c_str() ) );
	EXPECT_EQ( cut.size(), 2047u );
	EXPECT_EQ( cut.back(), '\n' );
	EXPECT_EQ( cut.find( '\n' ), cut.size() - 1 );

	// An exit line that only the duration pushes past the limit.
	const std::string name( 1990, 'n' );
	// Stamp 41, mark 2, name 1990 and duration 14 characters make 2047, which leaves no room for
	// the line end, so the text must give up a character to it. Without the duration the line
	// would be 2034 characters and fit.
	TraceLine exitLine = lineMake( TracingFacility::TypeExit, 0, name.c_str(), nullptr );
	exitLine.m_hasDuration = true;
	exitLine.m_durationUs = 1.5;
	const std::string exitText = lineOf( exitLine );
	EXPECT_EQ( exitText.size(), 2047u );
	EXPECT_EQ( exitText.back(), '\n' );
	EXPECT_NE( exitText.find( "  <-- 1" ), std::string::npos );
}

TEST( TraceLineFormat, ThreadTags )
{
	// Two letters count in base 26: 27 is 1 * 26 + 1 and gives BB, 675 is 25 * 26 + 25 and gives
	// ZZ. At 676 the tags start over, so two threads can share one.
	const std::map< size_t, std::string > tags = {
		{ 0, "AA" }, { 1, "AB" }, { 25, "AZ" }, { 26, "BA" }, { 27, "BB" }, { 675, "ZZ" }, { 676, "AA" } };
	for( const auto &t : tags )
		EXPECT_EQ( KXTrace::threadTagMake( t.first ), t.second ) << t.first;
}

TEST( TraceFileTexts, HeaderListsEnabledGroupsAndSwitches )
{
	auto registry = std::make_unique< KXTrace::TraceGroupsRegistry >();
	registry->m_configCount = -1;
	const std::string longName( 40, 'g' );
	// Level 0 keeps a group out of the list, while 7, which has no name, is listed as None because
	// it is not 0.
	unsigned detailed = 2, off = 0, full = 3, odd = 7;
	registry->traceGroupAdd( &detailed, "CoreRuntime" );
	registry->traceGroupAdd( &off, "CoreTaskRunner" );
	registry->traceGroupAdd( &full, longName.c_str() );
	registry->traceGroupAdd( &odd, "Odd" );
	registry->m_statisticsEnabled = true;
	registry->m_immediateFlushEnabled = true;

	const std::string tail =
		"\n\nLine format:\n"
		"[<Timestamp, us>:<delta, us] <thread ID> [<level>] <type> <name>: <message> <-- <duration, usec>\n"
		"* in first position means timing of this trace point is distorted by forced file flush\n\n";
	EXPECT_EQ( KXTrace::traceHeaderMake( *registry, "Mon Jan  1 00:00:00 2024\n" ),
		"----------------------------------------\n"
		"Started: Mon Jan  1 00:00:00 2024\n\n"
		"Enabled trace groups:\n"
		"  CoreRuntime                      = Detailed\n"
		"  " + longName + " = Full\n"
		"  Odd                              = None\n"
		"\n"
		"Trace statistics enabled\n"
		"Immediate flush enabled (NOTE: this option degrades performance)\n" + tail );

	// The registry holds the addresses of these variables, so setting them to 0 switches the
	// groups off without registering anything again, and the header then says that there are none.
	detailed = full = odd = 0;
	registry->m_statisticsEnabled = registry->m_immediateFlushEnabled = false;
	EXPECT_EQ( KXTrace::traceHeaderMake( *registry, "T\n" ),
		"----------------------------------------\nStarted: T\n\nEnabled trace groups:\n  <none>\n\n" + tail );
}

TEST( TraceFileTexts, StatisticsBlockAndClosingText )
{
	// The map is keyed by pointer and so ordered by address. Keeping both names in one array fixes
	// that order: First::run comes first although it is inserted second.
	static const char names[ 2 ][ 12 ] = { "First::run", "Second::run" };
	std::map< const char *, TracingFacility::TraceStats > stats;
	stats[ names[ 1 ] ] = { 5000, 5000, 5000, 1, names[ 1 ] };
	// Total, shortest and longest in nanoseconds, then the count: 3100 / 2 is 1550 ns, printed as
	// 1.6 usec between 1.0 and 2.1.
	stats[ names[ 0 ] ] = { 3100, 1000, 2100, 2, names[ 0 ] };
	EXPECT_EQ( KXTrace::traceStatisticsMake( stats ),
		"\n--------------Statistics--------------\n\n"
		"First::run = [1.0 < 1.6/2 < 2.1] usec\n"
		"Second::run = [5.0 < 5.0/1 < 5.0] usec\n" );
	EXPECT_EQ( KXTrace::traceClosingMake( "T\n" ), "\nFinished: T\n\n\n--------------end of trace--------------\n" );
}

// A configured group at Detailed with statistics on: header, record lines with scope pairing,
// statistics block and closing line, written at destruction by a facility whose writer never ran.
TEST( TraceFile, CompleteFileFromConfiguredGroups )
{
	kxtest::traceConfigWrite( "CoreRuntime = Detailed\n__TraceStatisticsEnable = yes\n" );
	auto facility = kxtest::facilityMake();
	unsigned runtime = 0, runner = 0;
	facility->traceGroupAdd( &runtime, "CoreRuntime" );
	facility->traceGroupAdd( &runner, "CoreTaskRunner" );
	ASSERT_EQ( runtime, 2u );

	{
		// The level of each Tracer is compared with the group's variable: 1 and 2 pass at Detailed
		// (2), 3 does not, and a group at 0 records nothing. Hidden scopes leave neither entry nor
		// exit, so five records remain.
		KXTrace::Tracer outer( facility.get(), &runtime, "Runtime::run", 1, "port = %d", 8778 );
		{
			KXTrace::Tracer inner( facility.get(), &runtime, "Runtime::step", 2 );
			facility->tracePrintfDo( TracingFacility::TypeMessage, "Runtime::note", 2, "frame %d", 3 );
			KXTrace::Tracer hidden( facility.get(), &runtime, "Runtime::hidden", 3 );
			KXTrace::Tracer off( facility.get(), &runner, "Runner::run", 1 );
		}
	}
	EXPECT_FALSE( facility->writerRuns() ) << "ordinary records do not start the writer";
	facility.reset();

	// The facility that could tell its path is gone, so the name is rebuilt here; it carries no
	// number, unlike the second file in FlushAndReopen.
	const std::string dir = KX::FileHelper::appdata_kx_dir() + "traces/";
	std::string stem;
	KX::FileHelper::module_path( nullptr, &stem, false );
	const std::string text = kxtest::fileRead( dir + stem + ".kx_trace.txt" );

	const std::string headerStart =
		"----------------------------------------\nStarted: ";
	ASSERT_EQ( text.compare( 0, headerStart.size(), headerStart ), 0 ) << text;
	EXPECT_NE( text.find( "\n\nEnabled trace groups:\n  CoreRuntime                      = Detailed\n\n"
						  "Trace statistics enabled\n\n\nLine format:\n" ),
		std::string::npos )
		<< text;

	const std::string stamp = "\\[ *[0-9]+\\.[0-9]{6}\\.[0-9] : *[0-9]+\\.[0-9]\\] AA ";
	const std::vector< std::string > expected = {
		stamp + "\\[1\\] / Runtime::run: port = 8778",
		stamp + "\\[2\\]  / Runtime::step",
		stamp + "\\[2\\]   - Runtime::note: frame 3",
		stamp + "\\[2\\]  \\\\ Runtime::step  <-- [0-9]+\\.[0-9] usec",
		stamp + "\\[1\\] \\\\ Runtime::run  <-- [0-9]+\\.[0-9] usec",
	};
	const auto records = kxtest::traceRecordLines( text );
	ASSERT_EQ( records.size(), expected.size() ) << text;
	for( size_t i = 0; i < expected.size(); i++ )
		EXPECT_TRUE( std::regex_match( records[ i ], std::regex( expected[ i ] ) ) ) << records[ i ];
	EXPECT_TRUE( std::regex_search( records[ 0 ], std::regex( ": {7}0\\.0\\] AA" ) ) )
		<< "a thread's first record has no delta";

	const std::string statLine = " = \\[[0-9]+\\.[0-9] < [0-9]+\\.[0-9]/1 < [0-9]+\\.[0-9]\\] usec\n";
	EXPECT_TRUE( std::regex_search( text, std::regex( "\n--------------Statistics--------------\n\n" ) ) );
	EXPECT_TRUE( std::regex_search( text, std::regex( "\nRuntime::run" + statLine ) ) ) << text;
	EXPECT_TRUE( std::regex_search( text, std::regex( "\nRuntime::step" + statLine ) ) ) << text;
	EXPECT_TRUE( std::regex_search(
		text, std::regex( "usec\n\nFinished: [^\n]+\n\n\n--------------end of trace--------------\n$" ) ) )
		<< text;
}

TEST( TraceFile, UnmatchedExitsAndThreads )
{
	kxtest::traceConfigRemove();
	auto facility = kxtest::facilityMake();
	facility->traceDo( TracingFacility::TypeExit, "Lonely::exit", 1 );
	facility->traceDo( TracingFacility::TypeEnter, "Outer::run", 1 );
	facility->traceDo( TracingFacility::TypeExit, "Other::run", 1 );
	facility->traceDo( TracingFacility::TypeExit, "Outer::run", 1 );
	// Joined before the flush, so its record is the last of the five. The new thread gets the next
	// tag, AB, and its delta starts at 0.0 because deltas are measured within a thread.
	std::thread( [ &facility ] { facility->traceDo( TracingFacility::TypeMessage, "Second::thread", 1 ); } ).join();
	facility->flushAndWait();

	const auto records = kxtest::traceRecordLines( kxtest::fileRead( facility->traceFilePathGet() ) );
	ASSERT_EQ( records.size(), 5u );
	EXPECT_TRUE( std::regex_search( records[ 0 ], std::regex( "\\] AA \\[1\\] \\?\\\\ Lonely::exit$" ) ) ) << records[ 0 ];
	EXPECT_TRUE( std::regex_search( records[ 1 ], std::regex( "\\] AA \\[1\\] / Outer::run$" ) ) ) << records[ 1 ];
	EXPECT_TRUE( std::regex_search( records[ 2 ], std::regex( "\\] AA \\[1\\] \\?\\\\ Other::run$" ) ) )
		<< "an exit of another name leaves the entry open: " << records[ 2 ];
	EXPECT_TRUE( std::regex_search( records[ 3 ], std::regex( "\\] AA \\[1\\] \\\\ Outer::run  <-- [0-9.]+ usec$" ) ) )
		<< records[ 3 ];
	EXPECT_TRUE( std::regex_search( records[ 4 ], std::regex( ": {7}0\\.0\\] AB \\[1\\] - Second::thread$" ) ) )
		<< records[ 4 ];
}

TEST( TraceFile, FlushAndReopen )
{
	kxtest::traceConfigWrite( "__TraceStatisticsEnable = yes\nCoreRuntime = basic\n" );
	auto facility = kxtest::facilityMake();
	unsigned runtime = 0;
	facility->traceGroupAdd( &runtime, "CoreRuntime" );

	// Nothing is pending, yet this starts the writer and opens the file, so the file exists before
	// the first record.
	facility->flushAndWait();
	EXPECT_TRUE( facility->writerRuns() );
	EXPECT_TRUE( facility->traceFileIsOpen() );
	EXPECT_FALSE( facility->m_flushRequest.load() ) << "a flush with nothing pending is done and cleared";

	{
		KXTrace::Tracer scope( facility.get(), &runtime, "Runtime::first", 1 );
	}
	facility->flushAndWait();
	const std::string firstPath = facility->traceFilePathGet();
	EXPECT_EQ( kxtest::traceRecordLines( kxtest::fileRead( firstPath ) ).size(), 2u ) << "flushed while open";

	// Applied before the reopen so that the second file's header lists the group as Full. The name
	// matches in lower case too.
	facility->traceGroupsApply( { { "coreruntime", 3 } } );
	facility->reopenAndWait();
	const std::string secondPath = facility->traceFilePathGet();
	EXPECT_NE( secondPath, firstPath );
	EXPECT_NE( secondPath.find( ".1.kx_trace.txt" ), std::string::npos )
		<< "the file still held by this process is not taken again: " << secondPath;

	const std::string first = kxtest::fileRead( firstPath );
	EXPECT_TRUE( std::regex_search( first, std::regex( "\nRuntime::first = \\[[^\n]+/1 < [^\n]+\\] usec\n\nFinished: " ) ) )
		<< first;
	EXPECT_TRUE( std::regex_search( first, std::regex( "--------------end of trace--------------\n$" ) ) );

	facility->traceDo( TracingFacility::TypeMessage, "Runtime::second", 3 );
	facility->flushAndWait();
	const std::string second = kxtest::fileRead( secondPath );
	EXPECT_NE( second.find( "  CoreRuntime                      = Full\n" ), std::string::npos ) << second;
	const auto records = kxtest::traceRecordLines( second );
	ASSERT_EQ( records.size(), 1u );
	EXPECT_NE( records[ 0 ].find( "- Runtime::second" ), std::string::npos );

	// Closing the second file writes an empty statistics block, since the one scope ended before
	// the reopen and a plain message has no duration.
	facility.reset();
	const std::string secondClosed = kxtest::fileRead( secondPath );
	EXPECT_NE( secondClosed.find( "--------------Statistics--------------\n\n\nFinished: " ), std::string::npos )
		<< "each file reports the scopes that ended while it was open: " << secondClosed;
}

TEST( TraceFile, SymbolicLinkAtTheNameIsNotFollowed )
{
	kxtest::traceConfigRemove();
	const std::string dir = KX::FileHelper::appdata_kx_dir() + "traces/";
	std::filesystem::create_directories( dir );
	std::string stem;
	KX::FileHelper::module_path( nullptr, &stem, false );
	const std::string name = dir + stem + ".kx_trace.txt";
	// The target does not exist, so the link dangles: had the trace file been created through it,
	// the target would appear, which is what the test looks for.
	const std::string target = kxtest::tempDir( "elsewhere" ) + "/planted.txt";
	// create_symlink fails if the name is taken, and an earlier test may have left a trace file
	// there; removing a missing file is no error.
	std::filesystem::remove( name );
	std::filesystem::create_symlink( target, name );

	auto facility = kxtest::facilityMake();
	facility->traceDo( TracingFacility::TypeMessage, "Some::record", 0 );
	facility->flushAndWait();
	EXPECT_FALSE( std::filesystem::exists( target ) ) << "the trace file was created through the link";
	EXPECT_FALSE( facility->traceFileIsOpen() );
	EXPECT_EQ( facility->m_recordReadIdx.load(), 1u ) << "the record is consumed without output";
	facility.reset();
	// Checked after the facility has ended, so that neither opening nor closing may have replaced
	// or removed the link.
	EXPECT_TRUE( std::filesystem::is_symlink( name ) );
}
