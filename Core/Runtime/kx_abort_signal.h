// A one-way flag threads wait on with a time-out: raised once, for good, it wakes every waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace KX
{

class AbortSignal
{
public:
	// Raises the flag and wakes the waiters; any thread, never blocks for long.
	void raise();

	// Waits `duration` unless the flag is raised first; false when raised (at once when it
	// already was), true after the whole time.
	bool waitFor( std::chrono::milliseconds duration );

private:
	std::mutex m_raisedMutex;  // guards m_raised
	std::condition_variable m_raisedCondition;
	bool m_raised = false;
};

}  // namespace KX
