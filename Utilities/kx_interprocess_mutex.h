// A named robust mutex shared by the processes of one host: a process-shared, robust POSIX
// mutex in a POSIX shared-memory object of that name. Failures raise std::runtime_error.
//
// Users lock the mutex with the POSIX calls; a lock that reports EOWNERDEAD owns the mutex
// and marks it consistent (pthread_mutex_consistent) before going on.
#pragma once

#include <pthread.h>

#include <string>

namespace KX
{

class InterprocessMutex
{
public:
	// The creation lock: the binding of a Unix-domain socket to an abstract address derived
	// from the name, which one socket on the host holds at a time and which the kernel frees
	// when its holder closes it or dies. A forked child closes the sockets that its parent's
	// threads had open at the fork: it would keep their locks for its whole life.
	class InterprocessSpinlock
	{
	public:
		// Acquires the lock, waiting at most `timeout` milliseconds.
		InterprocessSpinlock( const std::string &name, double timeout );
		~InterprocessSpinlock();
		InterprocessSpinlock( const InterprocessSpinlock & ) = delete;
		InterprocessSpinlock &operator=( const InterprocessSpinlock & ) = delete;

	private:
		std::string m_name;
		int m_socket = -1;
	};

	// Opens the shared-memory object `name`, creating and initialising it when missing, and
	// maps its mutex.
	explicit InterprocessMutex( const std::string &name );

	// Unmaps and closes under the creation lock; neither unlocks the mutex nor removes the
	// object. Never throws.
	~InterprocessMutex();

	InterprocessMutex( InterprocessMutex &&other ) noexcept;
	InterprocessMutex &operator=( InterprocessMutex &&other ) noexcept;
	InterprocessMutex( const InterprocessMutex & ) = delete;
	InterprocessMutex &operator=( const InterprocessMutex & ) = delete;

	// The mapped mutex; null for a moved-from object.
	pthread_mutex_t *mutexGet() const { return m_mutex; }

	// For the process's end: a mutex that another thread still holds stays mapped for good, so
	// that the kernel marks its owner dead when that thread ends with the process (unmapped, it
	// would stay locked for every later process); one held by nobody is left as it is.
	void mappingKeepIfHeld() noexcept;

	// Raises std::runtime_error "<what> '<name>': <strerror(errno)>".
	[[noreturn]] static void systemErrorThrow( const std::string &what, const std::string &name );

	// Milliseconds that the creation lock is waited for.
	static constexpr double kCreationLockTimeoutMs = 500.0;

private:
	// Unmaps and closes; no lock taken.
	void release() noexcept;

	// Unmaps and closes under the creation lock, or without it when it cannot be taken.
	void releaseLocked() noexcept;

	std::string m_name;
	int m_fd = -1;
	pthread_mutex_t *m_mutex = nullptr;
};

}  // namespace KX
