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
#include <mutex>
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
	bool library = false;  // started by the modules (a thread of theirs, the keeper)
	bool keeper = false;  // the keeper itself
};

// The keeper's queue: threads to start through CPython, Python work of threads CPython made no
// thread state for.
struct Keeper
{
	struct Job
	{
		std::function< void() > run;
		bool start;  // run on a new thread of CPython's; else run by the keeper, interpreter lock held
	};
	std::mutex mutex;  // guards the rest
	std::condition_variable work;
	std::deque< Job > jobs;
	bool running = false;  // a keeper runs, or is being started, in this process
	bool stopped = false;  // the gate closed: no new job
};

// Ends handed off a library thread, each on a thread of its own.
struct Ends
{
	std::mutex mutex;  // guards pending's change and the wait on it
	std::condition_variable over;
	std::atomic< int > pending{ 0 };
};

struct Registry
{
	static constexpr int kVersion = 3;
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
	Keeper keeper;
	Ends ends;
	std::vector< LiveObject * > live;  // interpreter lock held
	std::vector< void ( * )() > settleExtras;  // interpreter lock held
	bool childHookSet = false;  // the keeper's restart in a forked child (interpreter lock held)
};

// The process's registry; one of this copy's own where no module attached (an embedding program).
Registry &registry();

// Adopts the registry another module made.
void registryAdopt( Registry *shared );

// This thread's counts.
ThreadCounts &threadCounts();

}  // namespace Registered

}  // namespace KXPython
