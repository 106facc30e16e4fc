#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>

#include "Utilities/kx_file_logger.h"
#include "support/kx_test_support.h"

using namespace KX;
namespace fs = std::filesystem;

namespace
{

const std::string kStem = "file_logger_test";

const std::string kHeader =
	R"(Started: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n -{40}\n)";

// A fresh HOME for a child, and its traces folder.
struct ChildHome
{
	ChildHome() : home( kxtest::tempDir( "home" ) ), traces( home + "/.local/share/Kestrune/traces/" )
	{
		options.env = { { "HOME", home } };
	}
	std::string home;
	std::string traces;
	kxtest::ChildOptions options;
};

}  // namespace

// Writes each argument as an entry and prints each result ("-" writes nothing, "wait" waits for
// a line of input, "pause" waits past the retry interval), prints the log path, then holds the
// log open until its input ends.
KX_CHILD_SCENARIO( logEntries )
{
	std::string line;
	for( const auto &entry : args )
	{
		if( entry == "wait" )
			std::getline( std::cin, line );
		else if( entry == "pause" )
			std::this_thread::sleep_for( FileLogger::kRetryInterval + std::chrono::milliseconds( 200 ) );
		else if( entry != "-" )
			std::cout << FileLogger::get_FileLogger()._log( "%s", entry.c_str() ) << std::endl;
	}
	std::cout << FileLogger::get_FileLogger().pathGet() << std::endl;
	std::getline( std::cin, line );
	return 0;
}

TEST( FileLogger, NoEntryNoFile )
{
	ChildHome h;
	kxtest::fileWrite( h.traces + kStem + ".kx_log.txt", "previous" );
	kxtest::Child child( "logEntries", { "-" }, h.options );
	EXPECT_EQ( child.lineRead(), "" );
	EXPECT_EQ( child.wait(), 0 );
	EXPECT_EQ( kxtest::fileRead( h.traces + kStem + ".kx_log.txt" ), "previous" );
	EXPECT_FALSE( fs::exists( h.traces + kStem + ".kx_log.bak" ) );
}

TEST( FileLogger, FirstEntryOpensTheLog )
{
	struct Case
	{
		std::string what;
		std::string previous;  // "" when there is none
	};
	for( const Case &c : { Case{ "fresh home", "" }, Case{ "previous log", "previous" } } )
	{
		SCOPED_TRACE( c.what );
		ChildHome h;
		if( !c.previous.empty() )
			kxtest::fileWrite( h.traces + kStem + ".kx_log.txt", c.previous );
		kxtest::Child child( "logEntries", { "one 100% %s\n", "two\n" }, h.options );
		EXPECT_EQ( child.lineRead(), "1" );
		EXPECT_EQ( child.lineRead(), "1" );
		EXPECT_EQ( child.lineRead(), h.traces + kStem + ".kx_log.txt" );
		EXPECT_EQ( child.wait(), 0 );
		const std::string log = kxtest::fileRead( h.traces + kStem + ".kx_log.txt" );
		EXPECT_TRUE( std::regex_match( log, std::regex( kHeader + "one 100% %s\ntwo\n" ) ) ) << log;
		EXPECT_EQ( fs::exists( h.traces + kStem + ".kx_log.bak" ), !c.previous.empty() );
		if( !c.previous.empty() )
		{
			EXPECT_EQ( kxtest::fileRead( h.traces + kStem + ".kx_log.bak" ), c.previous );
		}
	}
}

TEST( FileLogger, SecondProcessWritesTheNextName )
{
	ChildHome h;
	kxtest::Child first( "logEntries", { "first\n" }, h.options );
	EXPECT_EQ( first.lineRead(), "1" );
	EXPECT_EQ( first.lineRead(), h.traces + kStem + ".kx_log.txt" );

	// The first process still runs and holds its log.
	{
		kxtest::Child second( "logEntries", { "second\n" }, h.options );
		EXPECT_EQ( second.lineRead(), "1" );
		EXPECT_EQ( second.lineRead(), h.traces + kStem + ".1.kx_log.txt" );
		EXPECT_EQ( second.wait(), 0 );
	}
	EXPECT_EQ( first.wait(), 0 );
	EXPECT_TRUE( std::regex_match( kxtest::fileRead( h.traces + kStem + ".kx_log.txt" ), std::regex( kHeader + "first\n" ) ) );
	EXPECT_TRUE(
		std::regex_match( kxtest::fileRead( h.traces + kStem + ".1.kx_log.txt" ), std::regex( kHeader + "second\n" ) ) );

	// Once both ended, the next process takes the first name again and backs the old log up.
	kxtest::Child third( "logEntries", { "third\n" }, h.options );
	EXPECT_EQ( third.lineRead(), "1" );
	EXPECT_EQ( third.lineRead(), h.traces + kStem + ".kx_log.txt" );
	EXPECT_EQ( third.wait(), 0 );
	EXPECT_TRUE( std::regex_match( kxtest::fileRead( h.traces + kStem + ".kx_log.bak" ), std::regex( kHeader + "first\n" ) ) );
}

TEST( FileLogger, LongAndEmptyEntries )
{
	ChildHome h;
	const std::string longEntry = std::string( 2046, 'a' ) + "bc" + std::string( 952, 'd' );
	kxtest::Child child( "logEntries", { "", longEntry, "end" }, h.options );
	EXPECT_EQ( child.lineRead(), "0" );  // empty text: nothing written
	EXPECT_EQ( child.lineRead(), "1" );
	EXPECT_EQ( child.lineRead(), "1" );
	child.lineRead();
	EXPECT_EQ( child.wait(), 0 );
	const std::string log = kxtest::fileRead( h.traces + kStem + ".kx_log.txt" );
	EXPECT_TRUE( std::regex_match( log, std::regex( kHeader + std::string( 2046, 'a' ) + "bend" ) ) ) << log.size();
}

TEST( FileLogger, UnopenableLogIsTriedAgainAtMostOnceASecond )
{
	// "traces" is a file: no log can be opened in it.
	ChildHome h;
	kxtest::fileWrite( h.home + "/.local/share/Kestrune/traces", "x" );
	const auto start = std::chrono::steady_clock::now();
	kxtest::Child child( "logEntries", { "a", "wait", "b", "pause", "c" }, h.options );
	EXPECT_EQ( child.lineRead(), "0" );
	// Make the folder usable while the process runs: the next entry within a second does not try
	// again, one after it opens the log.
	fs::remove( h.home + "/.local/share/Kestrune/traces" );
	fs::create_directory( h.home + "/.local/share/Kestrune/traces" );
	child.inputWrite( "\n" );
	const std::string second = child.lineRead();
	if( std::chrono::steady_clock::now() - start < FileLogger::kRetryInterval )
	{
		EXPECT_EQ( second, "0" );
	}
	EXPECT_EQ( child.lineRead(), "1" );
	EXPECT_EQ( child.lineRead(), h.traces + kStem + ".kx_log.txt" );
	EXPECT_EQ( child.wait(), 0 );
	const std::string log = kxtest::fileRead( h.traces + kStem + ".kx_log.txt" );
	EXPECT_TRUE( std::regex_match( log, std::regex( kHeader + ( second == "1" ? "bc" : "c" ) ) ) ) << log;
}

TEST( FileLogger, LogIsNotOpenedThroughASymbolicLink )
{
	ChildHome h;
	fs::create_directories( h.traces );
	fs::create_symlink( h.home + "/target", h.traces + kStem + ".kx_log.txt" );
	kxtest::Child child( "logEntries", { "a" }, h.options );
	EXPECT_EQ( child.lineRead(), "0" );
	child.lineRead();
	EXPECT_EQ( child.wait(), 0 );
	EXPECT_FALSE( fs::exists( h.home + "/target" ) );
	EXPECT_TRUE( fs::is_symlink( h.traces + kStem + ".kx_log.txt" ) );
}

TEST( FileLogger, UnplaceableLogReturnsFalse )
{
	// HOME below a regular file: the data folder cannot be created.
	ChildHome h;
	kxtest::fileWrite( h.home + "/file", "x" );
	h.options.env = { { "HOME", h.home + "/file/home" } };
	kxtest::Child child( "logEntries", { "a" }, h.options );
	EXPECT_EQ( child.lineRead(), "0" );
	child.lineRead();
	EXPECT_EQ( child.wait(), 0 );
}
