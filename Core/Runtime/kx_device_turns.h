// First come, first served turns on device groups among the threads of this process. The device
// mutexes promise no order: a thread that unlocks a group and locks it again at once can keep it
// from another thread of its thread pack for as long as frames keep coming. Taking a turn before
// the device lock gives the group to the threads in the order they asked for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace KX
{

class DeviceTurns
{
public:
	// A group: device type index and device mask.
	using Key = std::pair< size_t, uint64_t >;

	// The process-wide instance.
	static DeviceTurns &instance();

	// Waits for the turn on `key` behind every thread that asked before. timeout_ms: 0 takes the
	// turn only when nobody holds or waits for it; negative or NaN waits without limit. False,
	// with the caller out of the line, when the time passed first.
	bool take( const Key &key, double timeout_ms );

	// Ends the caller's turn on `key`: the next in line gets it.
	void give( const Key &key );

	// Threads waiting for a turn on `key`, the holder not counted.
	size_t waitingCount( const Key &key );

private:
	struct Line
	{
		bool held = false;
		std::deque< uint64_t > waiting;  // tickets, first come first
	};

	std::mutex m_mutex;  // guards everything below
	std::condition_variable m_changed;
	std::map< Key, Line > m_lines;  // only groups held or waited for
	uint64_t m_nextTicket = 0;
};

}  // namespace KX
