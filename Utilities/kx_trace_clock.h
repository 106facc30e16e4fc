// Time stamps of trace records. A producer reads the processor's time-stamp counter, which costs
// half of reading the system clock; the writer turns the counts into wall-clock nanoseconds.
#pragma once

#include <cstdint>

namespace KXTrace
{

class TraceClock
{
public:
	// Anchors the counter to the system clock.
	TraceClock();

	// The time stamp of a record: the time-stamp counter where it runs at a constant rate on
	// every core, else nanoseconds of the system clock. Any thread.
	static int64_t stamp();

	// Reads both clocks: the counter's rate follows from the span since the anchor, and toNs
	// counts from this reading. Not thread-safe (the writer's, before it converts stamps).
	void calibrate();

	// Nanoseconds since the Unix epoch of a stamp. Not thread-safe (the writer's).
	int64_t toNs( int64_t stamp ) const;

private:
	int64_t m_anchorNs;
	int64_t m_anchorStamp;
	int64_t m_lastNs;
	int64_t m_lastStamp;
	double m_nsPerStamp = 1.0;
	int64_t m_rateSpanNs = 0;  // system-clock span the rate was measured over; 0: not yet
};

}  // namespace KXTrace
