#include "Core/Runtime/kx_device_turns.h"

#include <algorithm>
#include <chrono>

#include "Utilities/kx_deadline.h"

namespace KX
{

DeviceTurns &DeviceTurns::instance()
{
	static DeviceTurns turns;
	return turns;
}

bool DeviceTurns::take( const Key &key, double timeout_ms )
{
	std::unique_lock< std::mutex > lock( m_mutex );
	Line &line = m_lines[ key ];
	if( !line.held && line.waiting.empty() )
	{
		line.held = true;
		return true;
	}
	if( timeout_ms == 0 )
		return false;

	const uint64_t ticket = m_nextTicket++;
	line.waiting.push_back( ticket );
	// std::map keeps its elements in place while others come and go.
	const auto myTurn = [ &line, ticket ] { return !line.held && line.waiting.front() == ticket; };
	std::chrono::steady_clock::time_point deadline;
	bool turn = true;
	if( steadyDeadlineGet( timeout_ms, deadline ) )
		turn = m_changed.wait_until( lock, deadline, myTurn );
	else
		m_changed.wait( lock, myTurn );

	line.waiting.erase( std::find( line.waiting.begin(), line.waiting.end(), ticket ) );
	if( turn )
		line.held = true;
	else
	{
		if( !line.held && line.waiting.empty() )
			m_lines.erase( key );
		// The one behind may be next now.
		lock.unlock();
		m_changed.notify_all();
	}
	return turn;
}

void DeviceTurns::give( const Key &key )
{
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		const auto line = m_lines.find( key );
		if( line == m_lines.end() )
			return;
		line->second.held = false;
		if( line->second.waiting.empty() )
		{
			m_lines.erase( line );
			return;
		}
	}
	m_changed.notify_all();
}

size_t DeviceTurns::waitingCount( const Key &key )
{
	std::lock_guard< std::mutex > lock( m_mutex );
	const auto line = m_lines.find( key );
	return line == m_lines.end() ? 0 : line->second.waiting.size();
}

}  // namespace KX
