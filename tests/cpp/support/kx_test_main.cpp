// Test main: every test program runs with HOME in a fresh temporary folder; a child process
// started by a test runs its scenario instead.
#include <gtest/gtest.h>

#include "support/kx_test_support.h"

int main( int argc, char **argv )
{
	// A child started by kxtest::Child runs its scenario with the parent's environment.
	const int childResult = kxtest::childDispatch( argc, argv );
	if( childResult >= 0 )
		return childResult;
	kxtest::homeIsolate();
	::testing::InitGoogleTest( &argc, argv );
	return RUN_ALL_TESTS();
}
