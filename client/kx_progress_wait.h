// The clients' waits for results: their time-out runs from the last progress of the stream, and
// never while a result is being delivered, since the observer's time is not the server's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "Utilities/kx_deadline.h"
#include "Utilities/kx_wait_poll.h"

namespace KX
{

// A stream's progress, guarded by the mutex its waiters hold.
struct ResultProgress
{
	uint64_t count = 0;  // bumped per result received and per delivery ended
	int delivering = 0;  // results whose observer call has not returned
};

// One result's delivery to the observer, counted in `progress` from its making (the mutex held)
// to its end, which takes the mutex, counts the progress and wakes the waiters (the mutex not held).
class ProgressDelivery
{
public:
	ProgressDelivery( std::mutex &mutex, ResultProgress &progress, std::condition_variable &cv ) :
		m_mutex( mutex ), m_progress( progress ), m_cv( cv )
	{
		m_progress.delivering++;
	}
	~ProgressDelivery()
	{
		{
			std::lock_guard< std::mutex > lock( m_mutex );
			m_progress.delivering--;
			m_progress.count++;
		}
		m_cv.notify_all();
	}
	ProgressDelivery( const ProgressDelivery & ) = delete;
	ProgressDelivery &operator=( const ProgressDelivery & ) = delete;

private:
	std::mutex &m_mutex;
	ResultProgress &m_progress;
	std::condition_variable &m_cv;
};

// Waits on `cv` with `lock` held until `done()` holds: true then. False once timeout_ms (0: no
// limit) passed since `progress` last changed with no delivery in progress. `check()` runs before
// each look at `done()` and may raise.
template< typename Done, typename Check >
bool progressWait( std::condition_variable &cv, std::unique_lock< std::mutex > &lock, const ResultProgress &progress,
	size_t timeout_ms, Done done, Check check )
{
	const auto from = [ timeout_ms ] {
		std::chrono::steady_clock::time_point deadline;
		// A time-out the clock cannot hold means no limit.
		if( timeout_ms == 0 || !steadyDeadlineGet( static_cast< double >( timeout_ms ), deadline ) )
			return WaitPoll::time_point::max();
		return deadline;
	};
	uint64_t seen = progress.count;
	auto deadline = from();
	bool waited = false;
	for( ;; )
	{
		check();
		if( done() )
		{
			if( !waited || !WaitPoll::afterWait( lock ) )
				return true;
			waited = false;
			continue;
		}
		waited = true;
		if( progress.count != seen )
		{
			seen = progress.count;
			deadline = from();
		}
		if( progress.delivering > 0 )
		{
			WaitPoll::waitOnce( cv, lock, WaitPoll::time_point::max() );
			continue;
		}
		if( WaitPoll::waitOnce( cv, lock, deadline ) != std::cv_status::timeout )
			continue;
		check();
		if( done() || progress.count != seen || progress.delivering > 0 )
			continue;  // handled by the next round
		return false;
	}
}

}  // namespace KX
