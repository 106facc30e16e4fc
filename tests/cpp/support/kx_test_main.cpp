// Test main: every test program runs with HOME in a fresh temporary folder, removed at the end;
// a child process started by a test runs its scenario instead.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/kx_test_support.h"

int main( int argc, char **argv )
{
	// A child started by kxtest::Child runs its scenario with the parent's environment.
	const int childResult = kxtest::childDispatch( argc, argv );
	if( childResult >= 0 )
		return childResult;
	const std::string home = kxtest::homeIsolate();
	::testing::InitGoogleTest( &argc, argv );
	const int result = RUN_ALL_TESTS();
	std::error_code ec;
	std::filesystem::remove_all( home, ec );
	return result;
}
