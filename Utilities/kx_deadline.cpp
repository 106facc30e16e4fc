/*
 * Turns milliseconds held as double into whole microseconds, checking the range before each cast,
 * because converting an out-of-range double to an integer is undefined.
 */
#include "Utilities/kx_deadline.h"

#include <cmath>
#include <limits>

namespace KX
{

bool steadyDeadlineGet( double timeout_ms, std::chrono::steady_clock::time_point &deadline )
{
	using namespace std::chrono;
	// Written as a negation so that NaN, which fails the comparison, is refused too.
	if( !( timeout_ms >= 0 ) )
		return false;
	const auto now = steady_clock::now();
	const auto headroom = duration_cast< microseconds >( steady_clock::time_point::max() - now ).count();
	const double us = std::trunc( timeout_ms * 1000.0 );
	if( !( us < static_cast< double >( headroom ) ) )
		return false;
	deadline = now + microseconds( static_cast< microseconds::rep >( us ) );
	return true;
}

int32_t sleepMicrosecondsGet( double ms )
{
	if( !std::isfinite( ms ) || !( ms > 0 ) )
		return 0;
	const double us = std::trunc( ms * 1000.0 );
	constexpr int32_t kMost = std::numeric_limits< int32_t >::max();
	// For example, 2147484 ms is 2147484000 us, above 2147483647, and is capped.
	return us >= double( kMost ) ? kMost : static_cast< int32_t >( us );
}

}  // namespace KX
