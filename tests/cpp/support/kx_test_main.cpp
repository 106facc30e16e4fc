// Test main: every test program runs with HOME in a fresh temporary folder.
#include <gtest/gtest.h>

#include "support/kx_test_support.h"

// HOME moves before the static initialisers of the program run: trace groups registered at load
// read the trace configuration below it.
__attribute__( ( constructor( 101 ) ) ) static void homeIsolateAtLoad()
{
	kxtest::homeIsolate();
}

int main( int argc, char **argv )
{
	::testing::InitGoogleTest( &argc, argv );
	return RUN_ALL_TESTS();
}
