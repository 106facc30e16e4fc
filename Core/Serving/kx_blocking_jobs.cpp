#include "Core/Serving/kx_blocking_jobs.h"

#include <csignal>
#include <utility>

#include <pthread.h>

namespace KX
{

HostThread signalFreeThread( std::function< void() > fn )
{
	sigset_t block, old;
	sigemptyset( &block );
	sigaddset( &block, SIGINT );
	sigaddset( &block, SIGTERM );
	pthread_sigmask( SIG_BLOCK, &block, &old );
	// The mask is the caller's again however the start ends.
	struct MaskRestore
	{
		const sigset_t &old;
		~MaskRestore() { pthread_sigmask( SIG_SETMASK, &old, nullptr ); }
	} restore{ old };
	return HostThread( std::move( fn ), HostThread::Host::Never );
}

BlockingJobs::~BlockingJobs()
{
	joinAll();
}

void BlockingJobs::run( std::function< void() > fn )
{
	std::lock_guard< std::mutex > lock( m_jobsMutex );
	prune();
	// The place is made first: a thread once started always has one that joins it.
	m_jobs.emplace_back();
	try
	{
		// What the job throws stays in its thread's state and goes with the join.
		m_jobs.back() = signalFreeThread( std::move( fn ) );
	}
	catch( ... )
	{
		m_jobs.pop_back();
		throw;
	}
}

void BlockingJobs::joinAll()
{
	for( ;; )
	{
		std::list< HostThread > jobs;
		{
			std::lock_guard< std::mutex > lock( m_jobsMutex );
			jobs.swap( m_jobs );
		}
		if( jobs.empty() )
			return;
		for( HostThread &job : jobs )
			job.join();
	}
}

void BlockingJobs::prune()
{
	for( auto it = m_jobs.begin(); it != m_jobs.end(); )
		if( it->waitFor( std::chrono::milliseconds( 0 ) ) )
		{
			it->join();
			it = m_jobs.erase( it );
		}
		else
			++it;
}

}  // namespace KX
