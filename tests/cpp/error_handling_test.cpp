/*
 * Checks how an error report becomes text and where that text goes: into the exception, the
 * in-memory collection and the log file. Most tests raise a report in this process and compare the
 * exception with the newest record. The collection and the logger are shared by the whole process,
 * so tests that need them untouched run a scenario in a child process, which prints its findings
 * line by line for the parent to read in the same order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_file_logger.h"
#include "support/kx_test_support.h"

using namespace KX;
namespace fs = std::filesystem;

namespace
{

// The ctime text of a time line, with its line feed.
const std::string kTimeLine = R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n)";

// The records are guarded by their own mutex, which must be held even for reading the size.
size_t collectionSize()
{
	auto &c = ErrorHandling::get_error_collection();
	std::lock_guard< std::mutex > lock( c.m_recordsMutex );
	return c.m_records.size();
}

// Returns a copy, so the record stays usable after the lock is released and later reports push it
// out. The collection must not be empty, because back() has no element then.
ErrorHandling::ErrorRecord lastRecord()
{
	auto &c = ErrorHandling::get_error_collection();
	std::lock_guard< std::mutex > lock( c.m_recordsMutex );
	return c.m_records.back();
}

// The second line of an error text: the message of an ordinary report.
std::string messageLine( const std::string &text )
{
	// For "[ERROR]Parsing error\nbad\n..." this gives "bad". Without a line feed, npos + 1 wraps
	// to 0 and the whole text comes back.
	const auto start = text.find( '\n' ) + 1;
	return text.substr( start, text.find( '\n', start ) - start );
}

}  // namespace

TEST( ErrorHandling, ErrorTextLayout )
{
	struct Case
	{
		ErrorType type;
		KXErrorID id;
		std::string msg;
		// The text of an earlier error; it goes in front of the new report, with a "..." line
		// between them.
		std::string extra;
		std::string head;  // the text before the location
	};
	// The id 33 has no text, which leaves the first line with the type alone. The "%" case shows
	// that a message is not used as a format string.
	const Case cases[] = {
		{ ErrorType::Error, KXErrorID::ParseError, "bad text", "", "[ERROR]Parsing error\nbad text\n" },
		{ ErrorType::Error, KXErrorID::Continued, "bad text", "[ERROR]Timeout detected\nfirst\nf.cpp: 1 [g]\n",
			"[ERROR]Timeout detected\nfirst\nf.cpp: 1 [g]\n...\n[ERROR]<continued>\nbad text\n" },
		{ ErrorType::Critical, KXErrorID::DeviceBusy, "m", "", "[CRITICAL]Device is busy\nm\n" },
		{ ErrorType::Validation, KXErrorID::BadValue, "m", "", "[VALIDATION]Incorrect value\nm\n" },
		{ ErrorType::Warning, KXErrorID::OsError, "m", "", "[WARNING]OS error\nm\n" },
		{ ErrorType::Error, static_cast< KXErrorID >( 33 ), "m", "", "[ERROR]\nm\n" },
		{ ErrorType::Error, KXErrorID::BadParameter, "two\nlines", "", "[ERROR]Incorrect value of parameter\ntwo\nlines\n" },
		{ ErrorType::Error, KXErrorID::BadParameter, "100% %s %d", "", "[ERROR]Incorrect value of parameter\n100% %s %d\n" },
	};
	for( const auto &c : cases )
	{
		std::string what;
		try
		{
			ErrorHandling::errorAdd( KX_LOCATION, c.type, c.id, c.msg, c.extra );
		}
		catch( const KXException &e )
		{
			// If nothing were raised, the text would stay empty and fail the match below.
			what = e.what();
		}
		// The location ends in a line number that changes with every edit, so it is matched by a
		// pattern, while the head is escaped and must match literally. regex_match covers the
		// whole text, so nothing may follow.
		EXPECT_TRUE( std::regex_match( what,
			std::regex( kxtest::regexEscape( c.head ) +
				kxtest::locationPattern( "error_handling_test.cpp", "ErrorHandling_ErrorTextLayout_Test::TestBody" ) +
				"\n" ) ) )
			<< what;
	}
}

TEST( ErrorHandling, TextsAreMadeValidUtf8 )
{
	const std::string r = "\xEF\xBF\xBD";  // U+FFFD
	// A valid start that is cut short becomes one replacement, as with E2 82. Bytes that cannot
	// begin or continue any valid sequence are replaced one by one, so the surrogate ED A0 80
	// gives three.
	const std::pair< std::string, std::string > cases[] = {
		{ "plain", "plain" },
		{ std::string( "a\0b", 3 ), std::string( "a\0b", 3 ) },
		{ "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF" },
		{ "last read: '\xFF'", "last read: '" + r + "'" },
		{ "\x80\xBF", r + r },                          // continuation bytes alone
		{ "a\xC3", "a" + r },                             // cut at the end
		{ "\xE2\x82x", r + "x" },                         // cut inside: one replacement
		{ "\xF0\x9F\x98", r },
		{ "\xC0\xAF \xE0\x80\xAF", r + r + " " + r + r + r },  // overlong forms
		{ "\xED\xA0\x80", r + r + r },                   // a surrogate
		{ "\xF4\x90\x80\x80 \xF5", r + r + r + r + " " + r },  // above U+10FFFF
	};
	for( const auto &c : cases )
		EXPECT_EQ( ErrorHandling::utf8Repair( c.first ), c.second ) << c.first;

	// Where texts are made: the report (exception, collection) and the exception itself.
	const std::string what = kxtest::whatOf< KXException >( [] {
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ParseError, "read '\xFF'", "\xC3" );
	} );
	// Only the part up to the end of the message line is compared, because the location follows.
	EXPECT_EQ( what.substr( 0, what.find( "\n", what.find( "read" ) ) ), r + "...\n[ERROR]Parsing error\nread '" + r + "'" );
	EXPECT_EQ( lastRecord().text, what );
	EXPECT_STREQ( KXException( "x\xFE" ).what(), ( "x" + r ).c_str() );
}

TEST( ErrorHandling, CodeTexts )
{
	// The position in this list is the numeric id, so a new text must go where its enumerator
	// stands; ids 0 and 1 share one text.
	const char *const texts[] = { "Success", "Success", "Functionality is not implemented",
		"Functionality is not supported", "Subsystem is not initialized", "Incorrect value of parameter",
		"Timeout detected", "Insufficient memory", "Operation failed", "Invalid address", "Incorrect value",
		"Resource access error", "Overflow is detected", "File not found", "Device not found", "Null pointer passed",
		"Inconsistent data structure", "Loading model failed", "File writing failure", "File reading failure",
		"File operation failed", "Parsing error", "Directory not found", "Device access error", "Device is busy",
		"Version is not supported", "Failure in compiler stage", "Failed to satisfy user-specified constraints",
		"Firmware load failed", "Incorrect API usage", "<continued>", "Execution failed", "OS error" };
	for( int id = 0; id < 33; id++ )
		EXPECT_STREQ( ErrorHandling::code2str( static_cast< KXErrorID >( id ) ), texts[ id ] ) << id;
	// Ids just outside the table on both sides give an empty text instead of reading past it.
	EXPECT_STREQ( ErrorHandling::code2str( static_cast< KXErrorID >( -1 ) ), "" );
	EXPECT_STREQ( ErrorHandling::code2str( static_cast< KXErrorID >( 33 ) ), "" );
}

TEST( ErrorHandling, LocationText )
{
	struct Case
	{
		const char *file;
		const char *function;
		std::string expected;
	};
	// The directory is dropped from the file. The function is cut at its last "(", and what
	// precedes the last space before that goes too, so "int main()" becomes "main". This also
	// explains the shortened template case, where a space inside the angle brackets leaves only
	// ">::ModelParams".
	const Case cases[] = {
		{ "/src/Utilities/kx_file_helper.cpp", "static std::string KX::FileHelper::file2string(const string&, bool)",
			"kx_file_helper.cpp: 104 [KX::FileHelper::file2string]" },
		{ "plain.cpp", "DetectionPostprocess::decode", "plain.cpp: 104 [DetectionPostprocess::decode]" },
		{ "a/b/", "int main()", ": 104 [main]" },
		{ "x.cpp",
			"KX::ModelParams<Base, <anonymous> >::ModelParams(const char*) [with Base = KX::ModelParamsWriteAccess; "
			"typename std::enable_if<is_base_of_v<KX::ModelParamsReadAccess, Base>, bool>::type <anonymous> = false]",
			"x.cpp: 104 [>::ModelParams]" },
		{ "x.cpp", "KX::Runner::run()::<lambda(int)>", "x.cpp: 104 [KX::Runner::run()::<lambda]" },
		{ "x.cpp", "", "x.cpp: 104 []" },
	};
	for( const auto &c : cases )
		EXPECT_EQ( ErrorHandling::location2str( c.file, "104", c.function ), c.expected ) << c.function;
}

TEST( ErrorHandling, ReportsAreCollectedExceptValidation )
{
	std::string what = kxtest::whatOf< KXException >(
		[] { ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ParseError, "stored" ); } );
	auto record = lastRecord();
	EXPECT_EQ( record.text, what );
	// The numeric values are fixed here, so reordering either enumeration fails the test.
	EXPECT_EQ( static_cast< int >( record.id ), 21 );
	EXPECT_EQ( static_cast< int >( record.type ), 2 );

	// An equal size proves something only while the collection is below its bound of 101 records;
	// a full one would not grow either.
	const size_t before = collectionSize();
	kxtest::whatOf< KXException >(
		[] { ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Validation, KXErrorID::BadValue, "not stored" ); } );
	EXPECT_EQ( collectionSize(), before );

	// A warning is recorded without raising, so no exception needs catching here.
	ErrorHandling::warningAdd( KX_LOCATION, KXErrorID::Timeout, "a warning" );
	record = lastRecord();
	// rfind with position 0 finds the text only at the very start, which makes this a prefix test.
	EXPECT_EQ( record.text.rfind( "[WARNING]Timeout detected\na warning\n", 0 ), 0u ) << record.text;
	EXPECT_EQ( static_cast< int >( record.type ), 0 );

	// A long message stays whole in the exception and in the collection.
	const std::string longMsg( 5000, 'x' );
	what = kxtest::whatOf< KXException >(
		[&] { ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadValue, longMsg ); } );
	EXPECT_NE( what.find( longMsg + "\n" ), std::string::npos );
	EXPECT_EQ( lastRecord().text, what );
}

TEST( ErrorHandling, ExceptionWithSystemError )
{
	// The constructor takes the system error from errno, so it is set directly before each use;
	// calls in between may change it.
	errno = ENOENT;
	EXPECT_EQ( std::string( KXException( "open failed", true ).what() ), std::string( "open failed : " ) + std::strerror( ENOENT ) );
	errno = ENOENT;
	EXPECT_STREQ( KXException( "open failed", false ).what(), "open failed" );
}

// A fresh process: the collection's bound and highest type, and what the log receives.
KX_CHILD_SCENARIO( errorsFresh )
{
	(void)args;
	auto &c = ErrorHandling::get_error_collection();
	// The warning has to come first: the highest type is still 0 after it and rises to 2 with the
	// error.
	ErrorHandling::warningAdd( KX_LOCATION, KXErrorID::Timeout, "w" );
	std::cout << c.m_highestType << "\n";
	try
	{
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadValue, "100% %s %d" );
	}
	catch( const KXException &e )
	{
		std::cout << c.m_highestType << "\n";
	}
	// With the warning and the error above, these make 152 records, enough to push the oldest ones
	// out.
	for( int i = 0; i < 150; i++ )
	{
		try
		{
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadValue, "n" + std::to_string( i ) );
		}
		catch( const KXException & )
		{
		}
	}
	std::cout << c.m_records.size() << "\n" << messageLine( c.m_records.front().text ) << "\n"
			  << messageLine( c.m_records.back().text ) << "\n";
	// This long report must be the last one, because the parent looks for its shortened entry at
	// the end of the log.
	try
	{
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadValue, std::string( 5000, 'y' ) );
	}
	catch( const KXException & )
	{
	}
	std::cout << FileLogger::get_FileLogger().pathGet() << "\n";
	return 0;
}

TEST( ErrorHandling, CollectionBoundAndLogEntries )
{
	kxtest::Child child( "errorsFresh" );
	EXPECT_EQ( child.lineRead(), "0" );
	EXPECT_EQ( child.lineRead(), "2" );
	EXPECT_EQ( child.lineRead(), "101" );
	// 152 records were added: the oldest kept is the 52nd, "n49".
	EXPECT_EQ( child.lineRead(), "n49" );
	EXPECT_EQ( child.lineRead(), "n149" );
	const std::string logPath = child.lineRead();
	// The child has to be finished before its log is read, so that all entries are in the file.
	EXPECT_EQ( child.wait(), 0 );

	const std::string log = kxtest::fileRead( logPath );
	// The time line and the text of each report; "%" characters unchanged.
	EXPECT_TRUE( std::regex_search( log,
		std::regex( kTimeLine + kxtest::regexEscape( "[WARNING]Timeout detected\nw\n" ) +
			kxtest::locationPattern( "error_handling_test.cpp", "kxChildScenario_errorsFresh" ) + "\n" +
			kTimeLine + kxtest::regexEscape( "[ERROR]Incorrect value\n100% %s %d\n" ) ) ) )
		<< log;
	// The 5000-character report is cut to 2047 characters, time line included, at the end of the log.
	const auto start = log.rfind( "[ERROR]Incorrect value\nyyy" );
	ASSERT_NE( start, std::string::npos );
	// The character before the match is the line feed of the time line. Searching back from start
	// - 2 skips it and finds the end of the entry before, so the result is where the time line
	// begins.
	const auto entryStart = log.rfind( '\n', start - 2 ) + 1;
	EXPECT_EQ( log.size() - entryStart, 2047u );
	// The cut falls inside the message, so the entry ends without its location and line feed.
	EXPECT_EQ( log.back(), 'y' );
}

// The error log cannot be placed (HOME is a regular file): the report still raises its own text,
// and the log is not tried again once HOME is usable.
KX_CHILD_SCENARIO( errorsLogUnplaceable )
{
	const std::string what = kxtest::whatOf< KXException >(
		[] { ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::FileNotFound, "real error" ); } );
	std::cout << what.substr( 0, what.find( '\n' ) ) << "|" << messageLine( what ) << "\n";
	// HOME becomes usable only after the first report has failed to place the log, so a second
	// attempt would now succeed and show.
	setenv( "HOME", args.at( 0 ).c_str(), 1 );
	std::cout << FileLogger::get_FileLogger()._log( "%s", "more" ) << "\n";
	return 0;
}

TEST( ErrorHandling, UnplaceableLogNeverReplacesTheError )
{
	const std::string dir = kxtest::tempDir( "unplaceable" );
	// A regular file as HOME makes it impossible to create folders below it, whatever the user's
	// permissions are.
	kxtest::fileWrite( dir + "/file", "not a folder" );
	const std::string laterHome = dir + "/later";
	fs::create_directories( laterHome );
	kxtest::ChildOptions options;
	options.env = { { "HOME", dir + "/file" } };
	kxtest::Child child( "errorsLogUnplaceable", { laterHome }, options );
	EXPECT_EQ( child.lineRead(), "[ERROR]File not found|real error" );
	// The logger reports 0 for the second entry, although HOME is a proper folder by then.
	EXPECT_EQ( child.lineRead(), "0" );
	EXPECT_EQ( child.wait(), 0 );
	// The log is not tried again (the trace may place its own files there).
	if( fs::exists( laterHome ) )
	{
		// The search goes into subfolders, since a log would not have to lie directly in HOME.
		for( const auto &entry : fs::recursive_directory_iterator( laterHome ) )
		{
			EXPECT_EQ( entry.path().filename().string().find( "kx_log" ), std::string::npos ) << entry.path();
		}
	}
}
