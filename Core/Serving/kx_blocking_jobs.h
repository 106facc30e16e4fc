// Threads for work that may block (model resolution, runner start and end, zoo access), so that
// the HTTP server's I/O threads never wait on it.
#pragma once

#include <functional>
#include <list>
#include <mutex>

#include "Utilities/kx_host_thread.h"

namespace KX
{

// Starts `fn` on a new plain thread with SIGINT and SIGTERM blocked, which only the main thread
// takes; raises std::system_error "cannot start a thread: <reason>" when none can be started.
HostThread signalFreeThread( std::function< void() > fn );

// Finished threads are joined as new ones start; the destructor joins them all.
class BlockingJobs
{
public:
	~BlockingJobs();

	// Runs `fn` on a thread of its own; what it throws is dropped (jobs report their own failures).
	// Raises what signalFreeThread raises, `fn` not run.
	void run( std::function< void() > fn );

	// Joins every job, also those started meanwhile.
	void joinAll();

private:
	// Joins the jobs that are done; call with m_jobsMutex held.
	void prune();

	std::mutex m_jobsMutex;  // guards m_jobs
	std::list< HostThread > m_jobs;
};

}  // namespace KX
