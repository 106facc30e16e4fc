// Threads of the library. Those that may call into a host interpreter (result deliveries, Python
// post-processors) say so where they are made: a host installs a starter that starts them its own
// way, so that the interpreter makes their thread state as it makes its own threads'. Every other
// thread, and every thread without a starter, is a plain std::thread that never waits for the host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace KX
{

class HostThread
{
public:
	// Whether the thread may call into the host interpreter.
	enum class Host
	{
		Never,  // a plain thread
		May  // started by the host's starter, when one is installed
	};

	// What a starter did with `run`.
	static constexpr int kStarted = 0;
	static constexpr int kDeclined = -1;  // `run` left to a std::thread
	// Takes `run` and starts it on a thread of the host's own: kStarted, kDeclined, or the errno of
	// a start that failed (`run` left untouched). Called from any thread, possibly with library
	// mutexes held: it may wait for the host's starter, never for code of the host's users.
	using Starter = int ( * )( std::function< void() > &run );

	// Installs the starter of this copy of the library (null: none).
	static void starterSet( Starter starter );

	// For a starter, on the asking thread: the host's own reason for the start it is about to
	// refuse, which the error then gives in place of the errno's text.
	static void refusalReasonSet( std::string reason );
	// The reason set on this thread, if any; leaves none set.
	static std::string refusalReasonTake();

	// For tests: consulted before every start, plain or host, on the thread asking for it; 0 lets
	// the start go on, any other value is the errno the start fails with.
	using StartCheck = int ( * )( Host host );
	// Installs the check (null: none).
	static void startCheckSet( StartCheck check );

	HostThread() = default;
	// Starts `body`; what it throws is kept for get(). Raises std::system_error "cannot start a
	// thread: <the system's reason>" (or the host's own, refusalReasonSet) when no thread can be
	// started (`body` then destroyed here).
	HostThread( std::function< void() > body, Host host );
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
