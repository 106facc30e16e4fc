// What an accept loop does after a failed accept (out of descriptors, mostly): the cause lasts
// until connections end, so it pauses before the next attempt instead of spinning, and reports
// only the first failure of a run instead of one line per attempt.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace KX
{

class AcceptBackoff
{
public:
	// Pause between a failed accept and the next attempt.
	static constexpr std::chrono::milliseconds PAUSE{ 50 };

	// Records a failed accept; true when it is to be reported: the first failure of a run, or one
	// with another error than the one before.
	bool failed( const boost::system::error_code &ec );

	// Records an accepted connection: the run of failures has ended.
	void accepted();

	// Calls `retry` on the timer's executor after the pause, unless the wait is cancelled.
	static void pauseThen( boost::asio::steady_timer &timer, std::function< void() > retry );

private:
	boost::system::error_code m_last;  // the run's last error; none outside a run
};

}  // namespace KX
