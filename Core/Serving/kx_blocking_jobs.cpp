#include "Core/Serving/kx_blocking_jobs.h"

#include <csignal>
#include <system_error>
#include <utility>

#include <pthread.h>

namespace KX
{

std::thread signalFreeThread( std::function< void() > fn )
{
	sigset_t block, old;
	sigemptyset( &block );
	sigaddset( &block, SIGINT );
	sigaddset( &block, SIGTERM );
	pthread_sigmask( SIG_BLOCK, &block, &old );
	std::thread t;
	try
	{
		t = std::thread( std::move( fn ) );
	}
	catch( const std::system_error &e )
	{
		pthread_sigmask( SIG_SETMASK, &old, nullptr );
		throw std::system_error( e.code(), "cannot start a thread" );
	}
	pthread_sigmask( SIG_SETMASK, &old, nullptr );
	return t;
}

BlockingJobs::~BlockingJobs()
{
	joinAll();
}

void BlockingJobs::run( std::function< void() > fn )
{
	std::lock_guard< std::mutex > lock( m_jobsMutex );
	prune();
	auto done = std::make_shared< std::atomic< bool > >( false );
	m_jobs.push_back( { signalFreeThread( [ fn = std::move( fn ), done ] {
							 try
							 {
								 fn();
							 }
							 catch( ... )
							 {
								 // Jobs report their own failures; nothing may leave the thread.
							 }
							 *done = true;
						 } ),
		done } );
}

void BlockingJobs::joinAll()
{
	for( ;; )
	{
		std::list< Job > jobs;
		{
			std::lock_guard< std::mutex > lock( m_jobsMutex );
			jobs.swap( m_jobs );
		}
		if( jobs.empty() )
			return;
		for( Job &job : jobs )
			job.thread.join();
	}
}

void BlockingJobs::prune()
{
	for( auto it = m_jobs.begin(); it != m_jobs.end(); )
		if( *it->done )
		{
			it->thread.join();
			it = m_jobs.erase( it );
		}
		else
			++it;
}

}  // namespace KX
