#include "Core/Runtime/kx_device_turns.h"

#include <algorithm>

#include "Utilities/kx_deadline.h"

namespace KX
{

// A thread waiting in take(), on its own stack: it is woken alone, never with the whole line.
struct DeviceTurns::Waiter
{
	enum class State
	{
		Waiting,  // for a give
		Woken,    // to take the group if it is still free (first in line only)
		Granted,  // handed the group: out of the line, the group held for it
	};
	std::condition_variable wake;
	std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
	State state = State::Waiting;
};

DeviceTurns &DeviceTurns::instance()
{
	static DeviceTurns turns( kBound );
	return turns;
}

DeviceTurns::DeviceTurns( std::chrono::nanoseconds bound ) : m_bound( bound ) {}

bool DeviceTurns::overdue( const Line &line ) const
{
	return !line.waiting.empty() && std::chrono::steady_clock::now() - line.waiting.front()->since >= m_bound;
}

void DeviceTurns::freed( Lines::iterator at )
{
	Line &line = at->second;
	if( line.waiting.empty() )
	{
		m_lines.erase( at );
		return;
	}
	// Notified under the mutex: the waiter may leave, and its condition go, as soon as it is out.
	Waiter &first = *line.waiting.front();
	if( overdue( line ) )
	{
		line.held = true;
		line.waiting.pop_front();
		first.state = Waiter::State::Granted;
		first.wake.notify_one();
	}
	else if( first.state == Waiter::State::Waiting )
	{
		first.state = Waiter::State::Woken;
		first.wake.notify_one();
	}
}

bool DeviceTurns::take( const Key &key, double timeout_ms )
{
	std::unique_lock< std::mutex > lock( m_linesMutex );
	const auto at = m_lines.try_emplace( key ).first;
	Line &line = at->second;
	if( !line.held && !overdue( line ) )
	{
		line.held = true;
		return true;
	}
	if( timeout_ms == 0 )
		return false;

	Waiter me;
	line.waiting.push_back( &me );
	std::chrono::steady_clock::time_point deadline;
	const bool limited = steadyDeadlineGet( timeout_ms, deadline );
	for( ;; )
	{
		if( me.state == Waiter::State::Granted )
			return true;
		if( me.state == Waiter::State::Woken )
		{
			if( !line.held )
			{
				line.held = true;
				line.waiting.pop_front();
				return true;
			}
			// Taken by one who asked meanwhile: the next give wakes this one again.
			me.state = Waiter::State::Waiting;
		}
		if( !limited )
			me.wake.wait( lock );
		else if( me.wake.wait_until( lock, deadline ) == std::cv_status::timeout &&
			me.state == Waiter::State::Waiting )
			break;
	}

	// Timed out. A waiter that is neither granted nor woken is never first in line of a free
	// group; freed() keeps that true should it be.
	line.waiting.erase( std::find( line.waiting.begin(), line.waiting.end(), &me ) );
	if( !line.held )
		freed( at );
	return false;
}

void DeviceTurns::give( const Key &key )
{
	std::lock_guard< std::mutex > lock( m_linesMutex );
	const auto at = m_lines.find( key );
	if( at == m_lines.end() || !at->second.held )
		return;
	at->second.held = false;
	freed( at );
}

size_t DeviceTurns::waitingCount( const Key &key )
{
	std::lock_guard< std::mutex > lock( m_linesMutex );
	const auto at = m_lines.find( key );
	return at == m_lines.end() ? 0 : at->second.waiting.size();
}

}  // namespace KX
