/*
 * Keeps a flag under a mutex and wakes its waiters, whose predicate also sees a flag raised before
 * they came.
 */
#include "Core/Runtime/kx_abort_signal.h"

namespace KX
{

void AbortSignal::raise()
{
	{
		std::lock_guard< std::mutex > lock( m_raisedMutex );
		m_raised = true;
	}
	m_raisedCondition.notify_all();
}

bool AbortSignal::waitFor( std::chrono::milliseconds duration )
{
	std::unique_lock< std::mutex > lock( m_raisedMutex );
	return !m_raisedCondition.wait_for( lock, duration, [ this ] { return m_raised; } );
}

}  // namespace KX
