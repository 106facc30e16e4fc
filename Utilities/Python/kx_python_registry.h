// The state both modules share in one process (inside the layer only; see kx_python_lifecycle.h).
// Each module links its own copy of the layer's code: the first one makes the registry and keeps
// it in the interpreter's dictionary, the other uses it, so its layout is checked by a version and
// its size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

namespace KXPython
{

class LiveObject;

namespace Registered
{

// What one thread holds, shared by both modules' code through a thread key.
struct ThreadCounts
{
	int entries = 0;  // gate entries
	int delivering = 0;  // result deliveries
	bool library = false;  // started by the modules (a host thread of theirs, the worker)
	bool worker = false;  // the worker itself
	// Forked while it was a library thread: in the child it is the main thread, and the library's
	// frames under its call into Python are the parent's.
	bool forked = false;
	bool stateGone = false;  // its thread state deleted: the thread is ending (forkedCallEnd)
};

// Starts of host threads asked for by threads that cannot take the interpreter lock themselves;
// the starter thread makes them and runs nothing else.
struct Starter
{
	struct Request
	{
		enum State : int
		{
			Queued,
			Taken,  // the starter has the interpreter lock and starts it
			Answered,
			Abandoned  // the interpreter finalises: never taken, `run` stays with the asker
		};
		std::function< void() > *run;  // the asker's, while it waits
		std::atomic< int > state{ Queued };
		int result = 0;  // KX::HostThread::Starter's result, once answered
		std::string refusal;  // CPython's own reason for a start it refused, once answered
	};
	std::mutex mutex;  // guards requests, running, stopped and the answers' wait
	std::condition_variable work;  // a request queued, or the stop
	std::condition_variable answered;
	std::deque< std::shared_ptr< Request > > requests;
	bool running = false;  // a starter runs, or is being started, in this process
	std::string refusal;  // CPython's own reason for the last start of a starter it refused
	bool stopped = false;  // the gate closed: starts are declined
};

// Host threads whose body has returned, each waiting a while for another body to run: a start
// that finds one takes it without the interpreter lock and without a new thread state.
struct Idle
{
	struct Parked
	{
		std::function< void() > run;
		bool handed = false;  // run is the next body
		std::condition_variable wake;
	};
	std::mutex mutex;  // guards parked, stopped and each Parked
	std::vector< Parked * > parked;
	bool stopped = false;  // the gate closed: none waits any more
};

// Python work of threads that have no thread state of CPython's (a reference let go, a call of
// a thread the modules did not start); no start, end or delivery of theirs waits for it.
struct Worker
{
	std::mutex mutex;  // guards the rest
	std::condition_variable work;
	std::deque< std::function< void() > > jobs;
	bool running = false;  // a worker runs, or is being started, in this process
	bool stopped = false;  // the gate closed: no new job
};

// Ends handed off a library thread, each on a thread of its own; those for which no thread could
// be made run one after another on the spare ender, a plain thread made beforehand.
struct Ends
{
	std::mutex mutex;  // guards pending's change, the wait on it, spare and enderRunning
	std::condition_variable over;
	std::atomic< int > pending{ 0 };
	std::condition_variable spareQueued;
	std::deque< std::function< void() > > spare;
	bool enderRunning = false;
};

struct Registry
{
	static constexpr int kVersion = 7;
	int version = kVersion;
	size_t size = sizeof( Registry );
	std::atomic< int > inside{ 0 };  // gate entries in progress
	std::atomic< bool > closed{ false };
	std::atomic< bool > draining{ false };  // the drain began (once per process)
	std::atomic< bool > interrupted{ false };  // a signal handler ended the drain
	std::atomic< int > delivering{ 0 };  // deliveries in progress
	std::atomic< int > posting{ 0 };  // posts under way
	std::atomic< uint64_t > posts{ 0 };  // posts accepted
	pthread_key_t threadKey{};  // ThreadCounts of each thread
	Starter starter;
	Idle idle;
	Worker worker;
	Ends ends;
	// Bodies of host threads being started: pushed by the thread that starts one and taken by
	// the new thread, both with the interpreter lock held, which alone guards them.
	std::deque< std::function< void() > > bodies;
	std::vector< LiveObject * > live;  // interpreter lock held
	std::vector< void ( * )() > settleExtras;  // interpreter lock held
	// The starter, the worker and the spare ender all run in this process: no start is needed.
	std::atomic< bool > threadsUp{ false };
	// The main thread is asked to start what is missing and has not tried yet.
	std::atomic< bool > threadsAsked{ false };
};

// The process's registry; one of this copy's own where no module attached (an embedding program).
Registry &registry();

// Adopts the registry another module made.
void registryAdopt( Registry *shared );

// This thread's counts.
ThreadCounts &threadCounts();

}  // namespace Registered

}  // namespace KXPython
