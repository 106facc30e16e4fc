#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "Utilities/kx_trace_clock.h"

using KXTrace::TraceClock;

namespace
{

int64_t systemNs()
{
	return std::chrono::duration_cast< std::chrono::nanoseconds >( std::chrono::system_clock::now().time_since_epoch() )
		.count();
}

void sleepMs( int ms )
{
	std::this_thread::sleep_for( std::chrono::milliseconds( ms ) );
}

}  // namespace

TEST( TraceClock, StampsBecomeWallClockNanoseconds )
{
	// Each stamp is taken between two system-clock readings; once converted it lies between them
	// too, give or take what reading a clock costs, whether it was taken before or after the
	// latest calibration, and over spans of the first calibration, a short and a long one.
	TraceClock clock;
	constexpr int64_t kSlackNs = 50000;
	for( int pauseMs : { 0, 3, 30 } )
	{
		SCOPED_TRACE( pauseMs );
		sleepMs( pauseMs );
		const int64_t before = systemNs();
		const int64_t early = TraceClock::stamp();
		const int64_t between = systemNs();
		sleepMs( 2 );
		clock.calibrate();
		const int64_t late = TraceClock::stamp();
		const int64_t after = systemNs();

		EXPECT_GE( clock.toNs( early ), before - kSlackNs );
		EXPECT_LE( clock.toNs( early ), between + kSlackNs );
		EXPECT_GE( clock.toNs( late ), between );
		EXPECT_LE( clock.toNs( late ), after + kSlackNs );
		EXPECT_LT( clock.toNs( early ), clock.toNs( late ) );
	}
}

TEST( TraceClock, DurationsKeepTheirLength )
{
	TraceClock clock;
	const int64_t startNs = systemNs();
	const int64_t start = TraceClock::stamp();
	sleepMs( 20 );
	const int64_t end = TraceClock::stamp();
	const int64_t endNs = systemNs();
	sleepMs( 1 );
	clock.calibrate();
	const int64_t measured = clock.toNs( end ) - clock.toNs( start );
	EXPECT_GE( measured, 20000000 - 50000 );
	EXPECT_LE( measured, endNs - startNs + 50000 );
}
