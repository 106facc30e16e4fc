// Threads of the library that may call into a host interpreter (result deliveries, pipeline
// processors): a host installs a starter that starts them its own way, so that the interpreter
// makes their thread state as it makes its own threads'; without one they are plain std::threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace KX
{

class HostThread
{
public:
	// Takes `run` and starts it on a thread of the host's own, returning true; false leaves `run`
	// to a std::thread. Called from any thread, possibly with library mutexes held: must not wait.
	using Starter = bool ( * )( std::function< void() > &run );

	// Installs the starter of this copy of the library (null: none).
	static void starterSet( Starter starter );

	HostThread() = default;
	// Starts `body`; what it throws is kept for get().
	explicit HostThread( std::function< void() > body );
	// Detaches a thread still joinable.
	~HostThread();
	HostThread( HostThread && ) = default;
	HostThread &operator=( HostThread &&other );
	HostThread( const HostThread & ) = delete;
	HostThread &operator=( const HostThread & ) = delete;

	// Whether it was started and neither joined nor detached.
	bool joinable() const { return static_cast< bool >( m_state ); }

	// Waits until the body returned (its captures destroyed); the thread itself may still be
	// leaving the host's frames. Not from the thread itself.
	void join();

	// join(), then raises what the body threw.
	void get();

	// Whether the body returned within `wait`.
	bool waitFor( std::chrono::milliseconds wait ) const;

	// Lets the thread run on its own.
	void detach();

private:
	struct State
	{
		std::mutex mutex;  // guards done and failure
		std::condition_variable over;
		bool done = false;
		std::exception_ptr failure;
	};

	std::shared_ptr< State > m_state;
	std::thread m_thread;  // when no starter took it
};

}  // namespace KX
