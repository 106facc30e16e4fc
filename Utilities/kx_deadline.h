// Deadlines of time-outs given in milliseconds.
#pragma once

#include <chrono>

namespace KX
{

// The steady-clock deadline timeout_ms (truncated to whole microseconds) from now; false when
// there is none to keep: a negative or NaN time-out, or one the clock cannot represent.
bool steadyDeadlineGet( double timeout_ms, std::chrono::steady_clock::time_point &deadline );

}  // namespace KX
