// A thread-safe FIFO between producer and consumer threads, unbounded or bounded, with abort and
// an optional drop-oldest policy for a full queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "Utilities/kx_deadline.h"

namespace KX
{

template< typename T >
class LimitedQueue
{
public:
	// capacity 0: unbounded. dropOldest: a full queue discards its oldest element to make room
	// instead of making the producer wait.
	explicit LimitedQueue( const std::string &name = "", size_t capacity = 0, bool dropOldest = false ) :
		m_name( name ), m_capacity( capacity ), m_dropOldest( dropOldest )
	{}

	// Empties the queue and wakes every waiter; does not abort it. No thread may still wait on it.
	virtual ~LimitedQueue()
	{
		std::lock_guard< std::mutex > lock( m_elementsMutex );
		m_elements.clear();
		m_changed.notify_all();
	}

	LimitedQueue( const LimitedQueue & ) = delete;
	LimitedQueue &operator=( const LimitedQueue & ) = delete;

	// Appends `value` (moved in only when it is queued). A full queue without drop-oldest waits up
	// to timeout_ms for room (negative, NaN or beyond the clock's range: no limit; 0: no wait).
	// True when appended and nothing was lost; false when aborted, when no room appeared in time,
	// or when the oldest element was dropped to make room (the value is then queued).
	bool emplace_back( double timeout_ms, T &&value )
	{
		std::unique_lock< std::mutex > lock( m_elementsMutex );
		if( m_aborted )
			return false;
		if( !full() )
			return append( lock, std::move( value ) );

		if( m_dropOldest )
		{
			m_elements.pop_front();
			m_elements.push_back( std::move( value ) );
			return false;
		}

		const auto roomOrAborted = [ this ] { return m_aborted || !full(); };
		std::chrono::steady_clock::time_point deadline;
		if( steadyDeadlineGet( timeout_ms, deadline ) )
			m_changed.wait_until( lock, deadline, roomOrAborted );
		else
			m_changed.wait( lock, roomOrAborted );

		if( m_aborted || full() )
			return false;
		return append( lock, std::move( value ) );
	}

	// Waits without limit for an element and moves the oldest into `out`. False, with `out`
	// untouched, once the queue is aborted, even when elements remain.
	bool pop_front( T &out )
	{
		std::unique_lock< std::mutex > lock( m_elementsMutex );
		m_changed.wait( lock, [ this ] { return m_aborted || !m_elements.empty(); } );
		if( m_aborted )
			return false;
		out = std::move( m_elements.front() );
		m_elements.pop_front();
		lock.unlock();
		m_changed.notify_all();
		return true;
	}

	// Refuses every later append and removal and wakes every waiter. Irreversible.
	void abort()
	{
		std::lock_guard< std::mutex > lock( m_elementsMutex );
		m_aborted = true;
		m_changed.notify_all();
	}

private:
	bool full() const { return m_capacity != 0 && m_elements.size() >= m_capacity; }

	bool append( std::unique_lock< std::mutex > &lock, T &&value )
	{
		m_elements.push_back( std::move( value ) );
		lock.unlock();
		m_changed.notify_all();
		return true;
	}

	std::string m_name;
	std::deque< T > m_elements;  // oldest first
	const size_t m_capacity;
	const bool m_dropOldest;
	std::mutex m_elementsMutex;
	std::condition_variable m_changed;  // consumers wait for an element, producers for room
	std::atomic< bool > m_aborted{ false };
};

}  // namespace KX
