// Test main: every test program runs with HOME in a fresh temporary folder, removed at the end;
// a child process started by a test runs its scenario instead, with its parent's environment.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/kx_test_support.h"

namespace
{

// The HOME made for this program; empty in a child.
std::string &homeMade()
{
	static std::string home;
	return home;
}

}  // namespace

// HOME moves before the static initialisers of the program run: trace groups registered at load
// read the trace configuration below it. A child (flag "--kx-child", see kxtest::Child) keeps its HOME.
__attribute__( ( constructor( 101 ) ) ) static void homeIsolateAtLoad( int argc, char **argv, char ** )
{
	if( argc >= 2 && std::strcmp( argv[ 1 ], "--kx-child" ) == 0 )
		return;
	homeMade() = kxtest::homeIsolate();
}

int main( int argc, char **argv )
{
	const int childResult = kxtest::childDispatch( argc, argv );
	if( childResult >= 0 )
		return childResult;
	::testing::InitGoogleTest( &argc, argv );
	const int result = RUN_ALL_TESTS();
	std::error_code ec;
	if( !homeMade().empty() )
		std::filesystem::remove_all( homeMade(), ec );
	return result;
}
