#include <gtest/gtest.h>

#include <regex>

#include "Utilities/kx_error_handling.h"
#include "support/kx_test_support.h"

using namespace KX;

TEST( ErrorHandling, ErrorTextLayout )
{
	const std::string what = kxtest::whatOf< KXException >( [] {
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ParseError, "bad text" );
	} );
	EXPECT_TRUE( std::regex_match( what,
		std::regex( "\\[ERROR\\]Parsing error\nbad text\n" +
			kxtest::locationPattern( "error_handling_test.cpp", "ErrorHandling_ErrorTextLayout_Test::TestBody()::<lambda" ) +
			"\n" ) ) )
		<< what;
}
