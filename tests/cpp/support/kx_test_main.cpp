// Test main: every test program runs with HOME in a fresh temporary folder.
#include <gtest/gtest.h>

#include "support/kx_test_support.h"

int main( int argc, char **argv )
{
	kxtest::homeIsolate();
	::testing::InitGoogleTest( &argc, argv );
	return RUN_ALL_TESTS();
}
