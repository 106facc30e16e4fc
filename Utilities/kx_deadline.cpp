#include "Utilities/kx_deadline.h"

#include <cmath>

namespace KX
{

bool steadyDeadlineGet( double timeout_ms, std::chrono::steady_clock::time_point &deadline )
{
	using namespace std::chrono;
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

}  // namespace KX
