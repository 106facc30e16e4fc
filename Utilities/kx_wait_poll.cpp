/*
 * Keeps one poll and its due time per thread, in thread-local variables that need no lock.
 * WaitPoll objects nest by saving and restoring both values, so they must end in reverse order on
 * their own thread. Whichever function runs the poll moves the shared due time.
 */
#include "Utilities/kx_wait_poll.h"

#include <algorithm>

namespace KX
{

namespace
{

thread_local WaitPoll::poll_t t_poll = nullptr;
thread_local WaitPoll::time_point t_due;

// Runs the poll now; the next one is due a slice later.
bool pollRun()
{
	const bool stay = t_poll();
	// Counted from the poll's return, so a slow poll still leaves a full slice before the next.
	t_due = std::chrono::steady_clock::now() + WaitPoll::kSlice;
	return stay;
}

}  // namespace

WaitPoll::WaitPoll( poll_t poll ) : m_previous( t_poll ), m_previousDue( t_due )
{
	t_poll = poll;
	t_due = std::chrono::steady_clock::now() + kSlice;
}

WaitPoll::~WaitPoll()
{
	t_poll = m_previous;
	t_due = m_previousDue;
}

void WaitPoll::check()
{
	if( t_poll != nullptr && std::chrono::steady_clock::now() >= t_due && !pollRun() )
		throw WaitInterrupted();
}

WaitPoll::time_point WaitPoll::sliceEnd( time_point deadline )
{
	return t_poll == nullptr ? deadline : std::min( deadline, t_due );
}

void WaitPoll::pollUnlocked( std::unique_lock< std::mutex > &lock )
{
	lock.unlock();
	const bool stay = pollRun();
	lock.lock();
	if( !stay )
		throw WaitInterrupted();
}

bool WaitPoll::afterWait( std::unique_lock< std::mutex > &lock )
{
	if( t_poll == nullptr )
		return false;
	pollUnlocked( lock );
	return true;
}

std::cv_status WaitPoll::waitOnce( std::condition_variable &cv, std::unique_lock< std::mutex > &lock, time_point deadline )
{
	if( t_poll == nullptr )
	{
		if( deadline != time_point::max() )
			return cv.wait_until( lock, deadline );
		cv.wait( lock );
		return std::cv_status::no_timeout;
	}
	cv.wait_until( lock, std::min( deadline, t_due ) );
	if( std::chrono::steady_clock::now() >= t_due )
		pollUnlocked( lock );
	// The clock decides, not the wait's status: with 250 ms left, slices ending at 100 and 200 ms
	// give no_timeout.
	return std::chrono::steady_clock::now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

}  // namespace KX
