// The process-wide cache of runtime agents: one agent per key, reused across frames; a planning
// thread decides which waiting request is served next (eager batching per device group) and
// creates missing agents within a memory budget, evicting the least recently used.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Core/Runtime/kx_resource_allocator.h"
#include "Core/Runtime/kx_runtime_agent_if.h"
#include "Utilities/kx_json_helper.h"

namespace KX
{

class CoreAgentCache
{
public:
	// Identity of a requester (one per pipeline processor).
	using proc_id_t = uint64_t;

	// Cache key; runtimeAgent already has "Default" replaced by the key's builder.
	struct CacheKey
	{
		std::string runtimeAgent;
		std::string deviceType;
		uint64_t deviceMask = 0;
		size_t modelHash = 0;

		// Lexicographic over the four fields in this order.
		bool operator<( const CacheKey &other ) const;
		bool operator==( const CacheKey &other ) const;
		bool operator!=( const CacheKey &other ) const { return !( *this == other ); }
	};

	struct CacheEntry
	{
		std::shared_ptr< RuntimeAgentIf > agent;
		bool inUse = false;  // from a grant until the release
		std::string modelPath;
		std::chrono::system_clock::time_point lastUsed;  // creation or last release
	};

	// One waiting acquisition, shared by its requester and the queue.
	struct CacheRequest
	{
		CacheKey key;
		std::string modelPath;
		proc_id_t requester = 0;
		size_t eagerBatchSize = 0;

		std::mutex mutex;             // guards the fields below
		std::condition_variable cv;   // signalled by the planner once it handled the request
		bool abandoned = false;       // the requester stopped waiting
		std::shared_ptr< RuntimeAgentIf > agent;  // set on a grant
		bool configureNeeded = false;  // the agent was created for this request
		std::string error;            // set when creating the agent failed
	};

	// A device group: allocator index of the device type and the group mask.
	struct HistoryKey
	{
		DeviceTypeIndex deviceTypeIndex;
		uint64_t deviceMask = 0;
		bool operator<( const HistoryKey &other ) const;
	};

	// The group's latest run of grants of one key to one requester.
	struct HistoryValue
	{
		CacheKey key{ "DUMMY", "DUMMY", 0, 0 };
		size_t grantCount = 0;
		proc_id_t requester = 0;
	};

	// The singleton, built as CoreAgentCache( nullptr, 0 ) after the allocator singleton, so it
	// is destroyed first at exit. A forked child's starts empty, with no planner yet.
	static CoreAgentCache &instance();

	// allocator null: the allocator singleton. memoryBudget 0: decided when the planner starts
	// ("cache_memory_bytes" of "kx.json", else half the physical memory less the resident size).
	// Starts no thread.
	CoreAgentCache( CoreResourceAllocator *allocator, size_t memoryBudget );

	// Stops and joins the planner, then drops every entry (agents not held elsewhere are freed).
	~CoreAgentCache();

	CoreAgentCache( const CoreAgentCache & ) = delete;
	CoreAgentCache &operator=( const CoreAgentCache & ) = delete;

	// An agent for `key`, in use by the caller, with the key's device group locked by the calling
	// thread; empty when timeout_ms (0: no wait, negative: no limit) passed before a grant. A
	// creation failure raises KXException with exactly the creator's text; a device lock not
	// obtained in time raises a Timeout error and a failing Configure passes its exception on,
	// both after dropping the key's entry if it still holds this agent. The caller shares the
	// agent and must call agentRelease( key ) on the same thread.
	std::shared_ptr< RuntimeAgentIf > agentAcquire( proc_id_t requester, const CacheKey &key, const json &modelParams,
		const std::string &modelPath, double timeout_ms );

	// Unlocks the key's device group and marks its entry free; false when the key has no entry.
	// Given the released agent, an entry made anew for the key after the agent's own entry was
	// cleared or evicted is left alone (its new user still holds it), and the result is false.
	bool agentRelease( const CacheKey &key, const RuntimeAgentIf *agent = nullptr );

	// Drops every entry (empty path) or those created for a path with the same file name. Entries
	// in use are dropped too: their holders keep the agents until they release them.
	void clear( const std::string &modelPath );

	// Holds the cache's lock (no request is served meanwhile).
	std::unique_lock< std::recursive_mutex > lockAcquire();

	// Number of cached agents.
	size_t size();

	// Records which key a requester intends to use; nothing reads this yet.
	void usageIntentsAdvise( proc_id_t requester, const CacheKey &key );
	void usageIntentsUnadvise( proc_id_t requester );

	// Number of queued requests not yet served nor abandoned (for tests: no sleeping to know a
	// request waits).
	size_t requestsQueued();

	// Resident memory of this process in bytes ("VmRSS" of /proc/self/status); 0 when unknown.
	static size_t getCurrentlyUsedMemory();

	// Physical memory of the host in bytes.
	static size_t getTotalSystemMemory();

	// Budget without a configured one: half the physical memory less the resident size, or half
	// the physical memory when the resident size already reaches it.
	static size_t budgetDefault( size_t totalMemory, size_t rss );

protected:
	// In a forked child: the cache at `object` made afresh, the parent's state left unfreed.
	static void forkChildRenew( void *object );

	void planningThreadStart();
	static void planningThread( CoreAgentCache *cache );
	// Serves every suitable queued request; called by the planner with m_lock held.
	void requestsServe();
	std::shared_ptr< CacheRequest > mostSuitableRequestGet();
	// Whether an entry in use shares a device with the key's group.
	bool groupBusy( const CacheKey &key ) const;
	// The key's cached agent, marked in use, when it and its group are free; else null.
	std::shared_ptr< RuntimeAgentIf > cachedAgentGrant( const CacheRequest &request );
	std::shared_ptr< RuntimeAgentIf > agentGet( CacheRequest &request );
	void garbageCollect();
	HistoryKey historyKeyGet( const CacheKey &key ) const;
	HistoryValue historyGet( const CacheKey &key ) const;
	void historyUpdate( const CacheRequest &request );

	size_t m_memoryBudget;
	CoreResourceAllocator *m_allocator;
	std::deque< std::shared_ptr< CacheRequest > > m_requests;  // oldest first
	std::recursive_mutex m_lock;  // guards the queue, the maps and the planner's start
	std::condition_variable_any m_cv;
	std::thread m_planner;
	std::atomic< bool > m_plannerStarted{ false };
	std::atomic< bool > m_stop{ false };
	std::map< CacheKey, CacheEntry > m_cache;
	std::map< proc_id_t, CacheKey > m_usageIntents;
	std::map< HistoryKey, HistoryValue > m_history;
};

}  // namespace KX
