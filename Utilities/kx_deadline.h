// Deadlines of time-outs given in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace KX
{

// The steady-clock deadline timeout_ms (truncated to whole microseconds) from now; false when
// there is none to keep: a negative or NaN time-out, or one the clock cannot represent.
bool steadyDeadlineGet( double timeout_ms, std::chrono::steady_clock::time_point &deadline );

// Whole microseconds that a requested sleep of `ms` milliseconds lasts: 0 for a time that is not
// finite, not positive or under a microsecond, and at most INT32_MAX.
int32_t sleepMicrosecondsGet( double ms );

}  // namespace KX
