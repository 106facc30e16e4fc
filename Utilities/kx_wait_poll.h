// Waits that their caller may leave: while a poll is installed on the calling thread (the Python
// classes install one that runs the interpreter's signal handlers), the condition waits below run
// it every kSlice with their lock given up, and leave by raising WaitInterrupted when it asks to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace KX
{

// Raised to leave a wait; not a std::exception, so that no handler of failures takes it for one.
struct WaitInterrupted
{
};

class WaitPoll
{
public:
	// False asks to leave the wait. Called with no lock of the waiter held.
	using poll_t = bool ( * )();
	using time_point = std::chrono::steady_clock::time_point;

	static constexpr std::chrono::milliseconds kSlice{ 100 };

	// Installs `poll` on this thread while the object lives; the one installed before comes back.
	explicit WaitPoll( poll_t poll );
	~WaitPoll();
	WaitPoll( const WaitPoll & ) = delete;
	WaitPoll &operator=( const WaitPoll & ) = delete;

	// Runs the installed poll, if any, when it is due; raises WaitInterrupted when it asks to leave.
	static void check();

	// One cv.wait_until( lock, deadline ) (time_point::max(): no limit), cut short when the poll is
	// due, which then runs with `lock` given up. std::cv_status::timeout only once the deadline
	// passed; raises WaitInterrupted when the poll asks to leave (with `lock` held again).
	static std::cv_status waitOnce( std::condition_variable &cv, std::unique_lock< std::mutex > &lock, time_point deadline );

	// As cv.wait_until( lock, deadline, done ) (time_point::max(): no limit), the poll run meanwhile:
	// whether `done()` holds.
	template< typename Done >
	static bool waitUntil(
		std::condition_variable &cv, std::unique_lock< std::mutex > &lock, time_point deadline, Done done )
	{
		while( !done() )
			if( waitOnce( cv, lock, deadline ) == std::cv_status::timeout )
				return done();
		return true;
	}

	// As cv.wait( lock, done ), the poll run meanwhile.
	template< typename Done >
	static void wait( std::condition_variable &cv, std::unique_lock< std::mutex > &lock, Done done )
	{
		waitUntil( cv, lock, time_point::max(), done );
	}

private:
	poll_t m_previous;
	time_point m_previousDue;
};

}  // namespace KX
