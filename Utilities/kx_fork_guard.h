// Process-wide state made safe across fork(): mutexes held across every fork by the forking
// thread (taken by rank, so that the child's copy of what they guard is whole) and made anew in
// the child, child actions that make afresh what the parent's threads left in the child's copy
// (their locks, turns, queues and threads, which do not exist there), and the making of the
// process-wide objects before any thread can fork around it.
#pragma once

#include <mutex>
#include <new>

namespace KX
{

class ForkGuard
{
public:
	// Taking order: a held mutex may be taken while one of an earlier rank is held, never the
	// reverse; none is held while its holder waits for the interpreter lock or for a device.
	enum Rank : int
	{
		RankLabelRegistry,
		RankBasePath,
		RankDeviceTurns,
		RankDeviceCreation,
		RankLogger,
		RankErrorRecords,
		RankCount
	};

	// Most registrations of a process; one more raises OperationFailed.
	static constexpr int kCapacity = 64;

	// Holds `mutex` across every later fork: taken before it by rank (then registration order),
	// released in the parent, made anew (unlocked) in the child. Borrows the mutex for the life of
	// the process. Returns true, so that a static's initialiser registers it once.
	static bool mutexHold( std::mutex &mutex, Rank rank );
	static bool mutexHold( std::recursive_mutex &mutex, Rank rank );

	// Runs action( context ) in the child after every later fork, once the held mutexes are made
	// anew, in registration order. Borrows `context` for the life of the process; the action must
	// not throw. Returns true, as mutexHold.
	static bool childAction( void ( *action )( void * ), void *context );

	// Runs `make` from objectsMake(). For a unit's namespace-scope initialiser: `make` makes the
	// unit's process-wide objects, which the library's threads would otherwise make on first use.
	// Returns true, as mutexHold.
	static bool objectMaker( void ( *make )() );

	// Makes the process-wide objects of the library (the error records, the error log, the trace
	// clock, then those of every maker registered), for a caller
	// that no thread can fork around: a module's import, with the interpreter lock held and no
	// thread of the library yet. A child forked later never meets one half made, whose making it
	// would wait for without end. An object whose making raises is left to its first use.
	static void objectsMake();

	// For a child action: a fresh T over `object`, whose copy is left undestroyed (a parent's thread
	// may have left it locked, waited on or half changed); what the copy owned is never freed.
	template< typename T >
	static void renew( T &object )
	{
		new( &object ) T();
	}
};

}  // namespace KX
