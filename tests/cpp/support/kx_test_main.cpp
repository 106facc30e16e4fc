// Test main: every test program runs with HOME in a fresh temporary folder, removed at the end;
// a child process started by a test runs its scenario instead, with the parent's HOME.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/kx_test_support.h"

namespace
{

std::string &homeDir()
{
	static std::string home;
	return home;
}

}  // namespace

// HOME moves before the static initialisers of the program run: trace groups registered at load
// read the trace configuration below it. glibc hands constructors the program's arguments.
__attribute__( ( constructor( 101 ) ) ) static void homeIsolateAtLoad( int argc, char **argv, char ** )
{
	if( kxtest::childRequested( argc, argv ) )
		return;
	homeDir() = kxtest::homeIsolate();
}

int main( int argc, char **argv )
{
	const int childResult = kxtest::childDispatch( argc, argv );
	if( childResult >= 0 )
		return childResult;
	::testing::InitGoogleTest( &argc, argv );
	const int result = RUN_ALL_TESTS();
	if( !homeDir().empty() )
	{
		std::error_code ec;
		std::filesystem::remove_all( homeDir(), ec );
	}
	return result;
}
