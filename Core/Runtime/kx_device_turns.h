// Turns on device groups among the threads of this process. The device mutexes promise no order:
// a thread that unlocks a group and locks it again at once can keep it from another thread of its
// thread pack for as long as frames keep coming. Taking a turn before the device lock bounds that
// wait, at little cost to throughput:
// - while no waiter has waited as long as the bound, a free group goes to whoever asks first: the
//   thread that gave it may take it again at once, and the first waiter is woken to try (one
//   thread woken at a time, none when nobody waits);
// - once the first waiter has waited the bound or longer, each give hands the group straight to
//   it, and those who ask meanwhile go behind it; this lasts while the first in line has waited
//   the bound, so it ends when the line empties or every waiter left came within the bound.
// A thread that finds the group held first yields its core a few times, looking again after each
// give, before it joins the line: most turns are far shorter than a sleep and its wake-up. It
// stops yielding after a short time, since on a busy host one yield can last another process's
// time slice while the group goes round without it, and its wait counts from its ask.
// A waiter thus waits at most about the bound plus one turn for each thread ahead of it, and one
// time slice of the host's.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace KX
{

class DeviceTurns
{
public:
	// A group: device type index and device mask.
	using Key = std::pair< size_t, uint64_t >;

	// The bound of the process-wide instance: 1 ms, the cost of a few hundred frames that take
	// no time and a fraction of any simulated time.
	static constexpr std::chrono::microseconds kBound{ 1000 };

	// The process-wide instance, with bound kBound; a forked child starts with no turn held or
	// waited for.
	static DeviceTurns &instance();

	// Turns whose first waiter is served strictly in order once it has waited `bound` (0: always
	// in order).
	explicit DeviceTurns( std::chrono::nanoseconds bound );

	DeviceTurns( const DeviceTurns & ) = delete;
	DeviceTurns &operator=( const DeviceTurns & ) = delete;

	// Waits for the turn on `key`, in the order above. timeout_ms: 0 takes the turn only when it
	// is free and nobody in line has waited the bound; negative or NaN waits without limit. False,
	// with the caller out of the line, when the time passed first.
	bool take( const Key &key, double timeout_ms );

	// Ends the caller's turn on `key`; a give without a take changes nothing.
	void give( const Key &key );

	// Threads waiting for a turn on `key`, the holder not counted.
	size_t waitingCount( const Key &key );

private:
	// Holds the shards' mutexes across every later fork and empties the child's lines; for an
	// instance that lives as long as the process. Returns true, as ForkGuard's registrations.
	bool forkGuardInstall();

	struct Waiter;
	using WaiterPtr = std::shared_ptr< Waiter >;
	struct Line
	{
		bool held = false;
		std::deque< WaiterPtr > waiting;  // first come first; each waits in its own take()
	};
	using Lines = std::map< Key, Line >;
	// Lines spread over shards of their own mutex, so that groups in use at once seldom share one.
	struct alignas( 64 ) Shard
	{
		std::mutex linesMutex;  // guards lines and every Line and Waiter in it
		Lines lines;            // only groups held or waited for; nodes stay in place
		std::atomic< uint64_t > gives{ 0 };  // turns given in the shard, for threads about to wait
	};
	static constexpr size_t kShards = 16;

	Shard &shardOf( const Key &key );

	// Whether the first in line of `line` has waited the bound.
	bool overdue( const Line &line ) const;

	// With the group of `at` free: forgets the line when nobody waits, else hands the group to
	// the first waiter when it is overdue, else marks it woken to try unless it was already.
	// Returns the waiter to notify once the shard's mutex is released, if any.
	WaiterPtr freed( Lines &lines, Lines::iterator at );

	const std::chrono::nanoseconds m_bound;
	std::array< Shard, kShards > m_shards;
};

}  // namespace KX
