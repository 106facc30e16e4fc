/*
 * Pins the exact wording of the KX_ASSERT macros' failures and when their streamed text is
 * evaluated. Each failing check is a lambda that failureText runs to the exception and reduces to
 * the one line that is compared. Passing checks are watched through a counter in their streamed
 * text. The soft variant raises nothing, so its report is captured from standard output instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "Utilities/kx_assert.h"
#include "Utilities/kx_type.h"
#include "support/kx_test_support.h"

namespace
{

// The failure text: the middle line of the raised error text.
template< typename Fn >
std::string failureText( Fn &&fn )
{
	return kxtest::lineAfter( kxtest::whatOf< KXException >( fn ), "[ERROR]Execution failed\n" );
}

}  // namespace

TEST( Assert, FailureTexts )
{
	struct Case
	{
		std::function< void() > fn;
		std::string text;
	};
	const float *nullFloat = nullptr;
	const unsigned char *nullBytes = nullptr;
	const size_t three = 3;
	// Unsigned, which decides two cases below: -1 and INT8_MIN convert to huge values, so 'five >
	// -1' and 'INT8_MIN <= five' are both false.
	const size_t five = 5;
	const double ratio = 1.5;
	const bool isObject = false;
	const bool empty = true;
	// Variable names are part of the expected texts, so renaming a local breaks its case. A
	// streamed std::string replaces an operand's name, first the left, then the right, while a
	// string literal is appended after the condition.
	const Case cases[] = {
		{ [&] { KX_ASSERT( isObject ) << "ModelParams must be initialized with string containing json object"; },
			"Condition 'isObject is true' is not met: isObject is false. ModelParams must be initialized with string "
			"containing json object" },
		{ [&] { KX_ASSERT_FALSE( empty ); }, "Condition 'empty is false' is not met: empty is true" },
		{ [&] { KX_ASSERT_EQ( three, 4 ) << std::string( "number of input tensors" ); },
			"Condition 'number of input tensors == 4' is not met: number of input tensors is 3" },
		{ [&] { KX_ASSERT_LTLE( ratio, 0, 1 ); },
			"Condition '0 < ratio <= 1' is not met: ratio is 1.5" },
		{ [&] { KX_ASSERT_NE( nullFloat, nullptr ); },
			"Condition 'nullFloat != nullptr' is not met: nullFloat is 0" },
		{ [&] { KX_ASSERT_NE( nullBytes, nullptr ); },
			"Condition 'nullBytes != nullptr' is not met: nullBytes is " },
		{ [&] { KX_ASSERT_EQ( 1, 2 ) << "user"; }, "Condition '1 == 2' is not met. user" },
		{ [&] { KX_ASSERT_GT( five, -1 ); }, "Condition 'five > -1' is not met: five is 5" },
		{ [&] { KX_ASSERT_NE( KX_INT32, KX_INT32 ); },
			"Condition 'KX_INT32 != KX_INT32' is not met: KX_INT32 is 5, KX_INT32 is 5" },
		{ [&] { KX_ASSERT_EQ( three, 4 ) << std::string( "a" ) << std::string( "b" ) << std::string( "c" ); },
			"Condition 'a == b' is not met: a is 3, b is 4" },
		// A macro operand shows as written, not as its expansion.
		{ [&] { KX_ASSERT_GT( five, INT8_MAX ); }, "Condition 'five > INT8_MAX' is not met: five is 5, INT8_MAX is 127" },
		{ [&] { KX_ASSERT( five > INT8_MAX ); }, "Condition 'five > INT8_MAX is true' is not met: five > INT8_MAX is false" },
		{ [&] { KX_ASSERT_LELE( five, INT8_MIN, 4 ); },
			"Condition 'INT8_MIN <= five <= 4' is not met: five is 5, INT8_MIN is -128" },
	};
	for( const auto &c : cases )
		EXPECT_EQ( failureText( c.fn ), c.text );
}

TEST( Assert, PassingChecksDoNotEvaluateUserText )
{
	int evaluated = 0;
	auto count = [&] { return ++evaluated; };
	const float nan = std::numeric_limits< float >::quiet_NaN();
	KX_ASSERT_EQ( 2, 2 ) << count();
	// NaN differs from everything, so this passes, while the ordered NaN <= 1 further down is
	// false and must fail.
	KX_ASSERT_NE( nan, 0 ) << count();
	KX_ASSERT_LTLE( 1.0, 0, 1 ) << count();
	KX_ASSERT_LELE( 0, 0, 1 ) << count();
	EXPECT_EQ( evaluated, 0 );
	EXPECT_FALSE( failureText( [&] { KX_ASSERT_LE( nan, 1.0f ); } ).empty() );
	EXPECT_EQ( failureText( [&] { KX_ASSERT_LTLE( 0.0, 0, 1 ); } ), "Condition '0 < 0.0 <= 1' is not met: 0.0 is 0" );
}

TEST( Assert, SoftAssertionReportsAndContinues )
{
	testing::internal::CaptureStdout();
	bool reached = false;
	KX_SOFT_ASSERT_EQ( 1, 2 ) << "soft";
	reached = true;
	const std::string out = testing::internal::GetCapturedStdout();
	EXPECT_TRUE( reached );
	// rfind from position 0 is a prefix test, leaving whatever follows the file name unpinned.
	EXPECT_EQ( out.rfind( "Assertion failed: 'Condition '1 == 2' is not met. soft'. assert_test.cpp: ", 0 ), 0u ) << out;
}
