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

	// The end of one slice of a wait until `deadline` (time_point::max(): no limit) that calls
	// check() between slices, such as a poll(2) of a socket: the earlier of `deadline` and the
	// poll's next turn; `deadline` itself without a poll.
	static time_point sliceEnd( time_point deadline );

	// One cv.wait_until( lock, deadline ) (time_point::max(): no limit), cut short when the poll is
	// due, which then runs with `lock` given up. std::cv_status::timeout only once the deadline
	// passed; raises WaitInterrupted when the poll asks to leave (with `lock` held again).
	static std::cv_status waitOnce( std::condition_variable &cv, std::unique_lock< std::mutex > &lock, time_point deadline );

	// For a wait that did wait, when what it waited for has come: runs the poll, if one is
	// installed, with `lock` given up (true then; the waiter looks again), so that a request to
	// leave made during the wait is not outrun by what it waited for; raises WaitInterrupted, with
	// `lock` held again, when it asks to leave. False without a poll.
	static bool afterWait( std::unique_lock< std::mutex > &lock );

	// As cv.wait_until( lock, deadline, done ) (time_point::max(): no limit), the poll run meanwhile:
	// whether `done()` holds, afterWait run once `done()` came to hold during the wait.
	template< typename Done >
	static bool waitUntil(
		std::condition_variable &cv, std::unique_lock< std::mutex > &lock, time_point deadline, Done done )
	{
		bool waited = false;
		for( ;; )
		{
			if( done() )
			{
				if( !waited || !afterWait( lock ) )
					return true;
				waited = false;
				continue;
			}
			waited = true;
			if( waitOnce( cv, lock, deadline ) == std::cv_status::timeout )
				return done();
		}
	}

	// As cv.wait( lock, done ), the poll run meanwhile.
	template< typename Done >
	static void wait( std::condition_variable &cv, std::unique_lock< std::mutex > &lock, Done done )
	{
		waitUntil( cv, lock, time_point::max(), done );
	}

private:
	// Runs the poll with `lock` given up; raises WaitInterrupted, with `lock` held again, when it
	// asks to leave.
	static void pollUnlocked( std::unique_lock< std::mutex > &lock );

	poll_t m_previous;
	time_point m_previousDue;
};

}  // namespace KX
