#include "Core/Runtime/kx_device_turns.h"

#include <algorithm>
#include <thread>

#include "Utilities/kx_deadline.h"
#include "Utilities/kx_fork_guard.h"

namespace KX
{

namespace
{

// Yields of the core before waiting in line for a held group, and the time from the ask after
// which it yields no more.
constexpr int kLooks = 64;
constexpr std::chrono::microseconds kLookTime{ 200 };

}  // namespace

// A thread waiting in take(): it is woken alone, never with the whole line.
struct DeviceTurns::Waiter
{
	enum class State
	{
		Waiting,  // for a give
		Woken,    // to take the group if it is still free (first in line only)
		Granted,  // handed the group: out of the line, the group held for it
	};
	std::condition_variable wake;
	std::chrono::steady_clock::time_point since;  // when it asked
	State state = State::Waiting;
};

DeviceTurns &DeviceTurns::instance()
{
	static DeviceTurns turns( kBound );
	[[maybe_unused]] static const bool guarded = turns.forkGuardInstall();
	return turns;
}

// Made at import (ForkGuard::objectsMake), never by the first thread that asks.
[[maybe_unused]] static const bool s_deviceTurnsMadeAtImport = ForkGuard::objectMaker( [] { DeviceTurns::instance(); } );

bool DeviceTurns::forkGuardInstall()
{
	for( auto &shard : m_shards )
		ForkGuard::mutexHold( shard.linesMutex, ForkGuard::RankDeviceTurns );
	return ForkGuard::childAction(
		[]( void *turns ) {
			// The turns held and the waiters are the parent's threads': the child's lines start
			// empty. The old ones are never freed, since a waiter's condition may count a thread
			// that the child does not have.
			for( auto &shard : static_cast< DeviceTurns * >( turns )->m_shards )
				ForkGuard::renew( shard.lines );
		},
		this );
}

DeviceTurns::DeviceTurns( std::chrono::nanoseconds bound ) : m_bound( bound ) {}

DeviceTurns::Shard &DeviceTurns::shardOf( const Key &key )
{
	const uint64_t h = ( uint64_t( key.first ) * 0x9e3779b97f4a7c15ull ) ^ key.second;
	return m_shards[ ( h ^ ( h >> 29 ) ) % kShards ];
}

bool DeviceTurns::overdue( const Line &line ) const
{
	return !line.waiting.empty() && std::chrono::steady_clock::now() - line.waiting.front()->since >= m_bound;
}

DeviceTurns::WaiterPtr DeviceTurns::freed( Lines &lines, Lines::iterator at )
{
	Line &line = at->second;
	if( line.waiting.empty() )
	{
		lines.erase( at );
		return nullptr;
	}
	WaiterPtr first = line.waiting.front();
	if( overdue( line ) )
	{
		line.held = true;
		line.waiting.pop_front();
		first->state = Waiter::State::Granted;
		return first;
	}
	if( first->state == Waiter::State::Waiting )
	{
		first->state = Waiter::State::Woken;
		return first;
	}
	return nullptr;
}

bool DeviceTurns::take( const Key &key, double timeout_ms )
{
	Shard &shard = shardOf( key );
	std::unique_lock< std::mutex > lock( shard.linesMutex );
	auto at = shard.lines.try_emplace( key ).first;
	if( !at->second.held && !overdue( at->second ) )
	{
		at->second.held = true;
		return true;
	}
	if( timeout_ms == 0 )
		return false;
	// The wait counts from the ask, the yields included.
	const auto asked = std::chrono::steady_clock::now();
	std::chrono::steady_clock::time_point deadline;
	const bool limited = steadyDeadlineGet( timeout_ms, deadline );
	const auto timeUp = [ & ] { return limited && std::chrono::steady_clock::now() >= deadline; };
	const auto looking = [ & ] { return std::chrono::steady_clock::now() - asked < kLookTime; };

	// A turn is mostly short, a sleep and its wake-up dear: the caller yields its core a few times
	// before it joins the line, and looks again after each give of the shard.
	for( int look = 0; look < kLooks && looking(); )
	{
		const uint64_t gives = shard.gives.load( std::memory_order_relaxed );
		lock.unlock();
		do
			std::this_thread::yield();
		while( ++look < kLooks && shard.gives.load( std::memory_order_relaxed ) == gives && !timeUp() && looking() );
		lock.lock();
		at = shard.lines.try_emplace( key ).first;  // forgotten meanwhile when given
		if( !at->second.held && !overdue( at->second ) )
		{
			at->second.held = true;
			return true;
		}
		if( timeUp() )
			return false;  // the group is held or waited for: its line stays
	}
	Line &line = at->second;

	// Shared with whoever notifies it after releasing the mutex.
	const auto me = std::make_shared< Waiter >();
	me->since = asked;
	line.waiting.push_back( me );
	for( ;; )
	{
		if( me->state == Waiter::State::Granted )
			return true;
		if( me->state == Waiter::State::Woken )
		{
			if( !line.held )
			{
				line.held = true;
				line.waiting.pop_front();
				return true;
			}
			// Taken by one who asked meanwhile: the next give wakes this one again.
			me->state = Waiter::State::Waiting;
		}
		if( !limited )
			me->wake.wait( lock );
		else if( me->wake.wait_until( lock, deadline ) == std::cv_status::timeout &&
			me->state == Waiter::State::Waiting )
			break;
	}

	// Timed out. A waiter that is neither granted nor woken is never first in line of a free
	// group; freed() keeps that true should it be.
	line.waiting.erase( std::find( line.waiting.begin(), line.waiting.end(), me ) );
	if( line.held )
		return false;
	const WaiterPtr next = freed( shard.lines, at );
	lock.unlock();
	if( next )
		next->wake.notify_one();
	return false;
}

void DeviceTurns::give( const Key &key )
{
	Shard &shard = shardOf( key );
	WaiterPtr next;
	{
		std::lock_guard< std::mutex > lock( shard.linesMutex );
		const auto at = shard.lines.find( key );
		if( at == shard.lines.end() || !at->second.held )
			return;
		at->second.held = false;
		shard.gives.fetch_add( 1, std::memory_order_relaxed );
		next = freed( shard.lines, at );
	}
	// Outside the mutex: the thread woken does not wait for it at once.
	if( next )
		next->wake.notify_one();
}

size_t DeviceTurns::waitingCount( const Key &key )
{
	Shard &shard = shardOf( key );
	std::lock_guard< std::mutex > lock( shard.linesMutex );
	const auto at = shard.lines.find( key );
	return at == shard.lines.end() ? 0 : at->second.waiting.size();
}

}  // namespace KX
