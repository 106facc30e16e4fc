/*
 * Hands shared runtime agents to requesters, with at most one cache entry per key. A requester
 * takes a free cached agent directly or queues a request and waits on it; the planner thread picks
 * requests, finds or creates the agent and signals back. The requester then locks the device group
 * and configures a new agent on its own thread, outside m_lock, and a later release frees the
 * group and wakes the planner if requests wait. Where both locks are held, m_lock is taken before
 * a request's mutex.
 */
#include "Core/Runtime/kx_agent_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <tuple>

#include <unistd.h>

#include "Utilities/kx_base_path.h"
#include "Utilities/kx_deadline.h"
#include "Utilities/kx_file_helper.h"
#include "Utilities/kx_fork_guard.h"
#include "Utilities/kx_model_params_read_access.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( CoreAgentCache );

namespace KX
{

namespace
{

// Requests ask for at most this many grants in a row.
constexpr size_t EAGER_BATCH_LIMIT = 80;

// Waits until the planner handled the request: true with its agent set; false, with the request
// abandoned, once timeout_ms passed; a creation failure raises its text unchanged.
bool grantWait( CoreAgentCache::CacheRequest &request, double timeout_ms )
{
	// Taking m_lock while holding this mutex could deadlock with the planner, which locks in the
	// opposite order. The planner also keeps this mutex during a creation, so a deadline that
	// passes meanwhile is noticed only afterwards, when the predicate finds the agent or the
	// error: a request is granted or abandoned, not both.
	std::unique_lock< std::mutex > requestLock( request.mutex );
	const auto handled = [ &request ] { return request.agent || !request.error.empty(); };
	std::chrono::steady_clock::time_point deadline;
	if( steadyDeadlineGet( timeout_ms, deadline ) )
	{
		if( !request.cv.wait_until( requestLock, deadline, handled ) )
		{
			request.abandoned = true;
			return false;
		}
	}
	else
		request.cv.wait( requestLock, handled );
	if( !request.error.empty() )
		throw KXException( request.error, false );
	return true;
}

// The budget when none was given: "cache_memory_bytes" of "kx.json", else budgetDefault.
size_t defaultBudgetGet( size_t rss )
{
	std::string path;
	if( BasePath::configFileGet( &path ) )
	{
		std::string text;
		try
		{
			text = FileHelper::file2string( path );
		}
		catch( const std::exception & )
		{
			text.clear();
		}
		const json doc = json::parse( text, nullptr, false );
		if( doc.is_object() && doc.contains( "cache_memory_bytes" ) )
			return doc.at( "cache_memory_bytes" ).get< uint64_t >();
	}
	return CoreAgentCache::budgetDefault( CoreAgentCache::getTotalSystemMemory(), rss );
}

}  // namespace

bool CoreAgentCache::CacheKey::operator<( const CacheKey &other ) const
{
	return std::tie( runtimeAgent, deviceType, deviceMask, modelHash ) <
		std::tie( other.runtimeAgent, other.deviceType, other.deviceMask, other.modelHash );
}

bool CoreAgentCache::CacheKey::operator==( const CacheKey &other ) const
{
	return std::tie( runtimeAgent, deviceType, deviceMask, modelHash ) ==
		std::tie( other.runtimeAgent, other.deviceType, other.deviceMask, other.modelHash );
}

bool CoreAgentCache::HistoryKey::operator<( const HistoryKey &other ) const
{
	return std::tie( deviceTypeIndex, deviceMask ) < std::tie( other.deviceTypeIndex, other.deviceMask );
}

CoreAgentCache &CoreAgentCache::instance()
{
	static CoreAgentCache cache( nullptr, 0 );
	[[maybe_unused]] static const bool guarded = ForkGuard::childAction( &CoreAgentCache::forkChildRenew, &cache );
	return cache;
}

// Made at import (ForkGuard::objectsMake), never by the first thread that asks.
[[maybe_unused]] static const bool s_agentCacheMadeAtImport = ForkGuard::objectMaker( [] { CoreAgentCache::instance(); } );

void CoreAgentCache::forkChildRenew( void *object )
{
	// The planner and the requesters are the parent's threads, and the planner may have held the
	// lock for long (an agent's creation): the child's cache starts empty with a planner of its
	// own. The old state is never freed: it may be half changed, its agents held by the parent's
	// threads, its conditions waited on by them.
	auto &cache = *static_cast< CoreAgentCache * >( object );
	ForkGuard::renew( cache.m_lock );
	ForkGuard::renew( cache.m_cv );
	ForkGuard::renew( cache.m_planner );
	ForkGuard::renew( cache.m_requests );
	ForkGuard::renew( cache.m_cache );
	ForkGuard::renew( cache.m_usageIntents );
	ForkGuard::renew( cache.m_history );
	// With the renewed m_planner not joinable, this makes the child's first agentAcquire start a
	// planner. The budget and the allocator pointer are kept, so a budget the parent had already
	// settled stays in force.
	cache.m_plannerStarted = false;
}

CoreAgentCache::CoreAgentCache( CoreResourceAllocator *allocator, size_t memoryBudget ) :
	m_memoryBudget( memoryBudget ), m_allocator( allocator ? allocator : &CoreResourceAllocator::instance() )
{}

CoreAgentCache::~CoreAgentCache()
{
	KX_TRACE_SCOPE( CoreAgentCache, KXTrace::LevelBasic, "CoreAgentCache::destructor" );
	{
		std::lock_guard< std::recursive_mutex > lock( m_lock );
		// Set under the lock, so the planner cannot check m_stop and then sleep through the
		// notification.
		m_stop = true;
		m_cv.notify_all();
	}
	// Joined with m_lock released, since the planner needs it to leave its wait.
	if( m_planner.joinable() )
		m_planner.join();
	m_cache.clear();
}

std::shared_ptr< RuntimeAgentIf > CoreAgentCache::agentAcquire( proc_id_t requester, const CacheKey &key,
	const json &modelParams, const std::string &modelPath, double timeout_ms )
{
	KX_TRACE_SCOPE( CoreAgentCache, KXTrace::LevelBasic, "CoreAgentCache::agentAcquire", "UID = %llX, hash = %zX, %s",
		static_cast< unsigned long long >( requester ), key.modelHash, modelPath.c_str() );

	// A cheap check without the lock; planningThreadStart looks again under it, so callers racing
	// here start one planner.
	if( !m_plannerStarted )
		planningThreadStart();

	auto request = std::make_shared< CacheRequest >();
	request->key = key;
	request->modelPath = modelPath;
	request->requester = requester;
	request->eagerBatchSize = static_cast< size_t >(
		std::min< uint64_t >( ModelParamsReadAccess( modelParams ).EagerBatchSize_get( 0 ), EAGER_BATCH_LIMIT ) );

	std::shared_ptr< RuntimeAgentIf > agent;
	bool configureNeeded = false;
	{
		std::lock_guard< std::recursive_mutex > lock( m_lock );
		// With nothing queued the planner would choose this request: a free cached agent on a free
		// group is granted here, without the round trip through the planner.
		if( m_requests.empty() )
			agent = cachedAgentGrant( *request );
		if( !agent )
			m_requests.push_back( request );
	}
	if( !agent )
	{
		m_cv.notify_all();
		if( !grantWait( *request, timeout_ms ) )
			return nullptr;
		agent = request->agent;
		configureNeeded = request->configureNeeded;
	}

	const DeviceTypeIndex index = m_allocator->deviceTypeFromName( key.runtimeAgent, key.deviceType );
	// Used when the granted agent cannot be handed over: a leftover entry would stay in use and
	// keep its group busy. The pointer comparison spares an entry made for the same key after a
	// clear.
	const auto entryErase = [ this, &key, &agent ] {
		std::lock_guard< std::recursive_mutex > lock( m_lock );
		const auto it = m_cache.find( key );
		if( it != m_cache.end() && it->second.agent == agent )
			m_cache.erase( it );
	};
	try
	{
		// The lock belongs to the calling thread, so it is taken here and not by the planner.
		// timeout_ms is passed whole, not reduced by the wait for the grant: with 100 ms, a grant
		// after 80 ms still leaves the full 100 ms for this lock.
		if( !m_allocator->deviceLock( index, key.deviceMask, timeout_ms ) )
		{
			std::ostringstream text;
			text << "Fail to lock device type " << key.deviceType << ", group 0x" << std::hex << key.deviceMask
				 << std::dec << " during " << timeout_ms << " ms";
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::Timeout, text.str() );
		}
	}
	catch( ... )
	{
		entryErase();
		throw;
	}

	if( configureNeeded )
	{
		KX_TRACE_SCOPE(
			CoreAgentCache, KXTrace::LevelDetailed, "CoreAgentCache::agentAcquire : configure", "%s", modelPath.c_str() );
		try
		{
			// Runs without m_lock, so the planner can serve other groups meanwhile. A cached agent
			// skips this step because the request that created it did it.
			agent->Configure( modelParams );
		}
		catch( ... )
		{
			m_allocator->deviceUnlock( index, key.deviceMask );
			entryErase();
			throw;
		}
	}
	return agent;
}

bool CoreAgentCache::agentRelease( const CacheKey &key, const RuntimeAgentIf *agent )
{
	KX_TRACE_SCOPE( CoreAgentCache, KXTrace::LevelBasic, "CoreAgentCache::agentRelease", "hash = %zX", key.modelHash );

	// The entry is freed even when unlocking fails, so that its group does not stay busy.
	// The planner is woken only when a request waits: one queued later wakes it itself.
	bool present = false;
	const auto entryFree = [ & ] {
		bool waiting = false;
		{
			std::lock_guard< std::recursive_mutex > lock( m_lock );
			const auto it = m_cache.find( key );
			// Without an agent any entry of the key counts; with one, only the entry that still
			// holds it.
			present = it != m_cache.end() && ( !agent || it->second.agent.get() == agent );
			if( present )
			{
				it->second.inUse = false;
				it->second.lastUsed = std::chrono::system_clock::now();
			}
			waiting = !m_requests.empty();
		}
		if( waiting )
			m_cv.notify_all();
	};
	try
	{
		// The device is unlocked before the entry is freed, so a requester granted the group next
		// does not meet this caller's lock.
		m_allocator->deviceUnlock( m_allocator->deviceTypeFromName( key.runtimeAgent, key.deviceType ), key.deviceMask );
	}
	catch( ... )
	{
		entryFree();
		throw;
	}
	entryFree();
	return present;
}

void CoreAgentCache::clear( const std::string &modelPath )
{
	std::lock_guard< std::recursive_mutex > lock( m_lock );
	if( modelPath.empty() )
	{
		m_cache.clear();
		return;
	}
	// Only the last path component counts: clearing /a/net.bin also drops the entry made for
	// /b/net.bin.
	const std::filesystem::path name = std::filesystem::path( modelPath ).filename();
	for( auto it = m_cache.begin(); it != m_cache.end(); )
	{
		if( std::filesystem::path( it->second.modelPath ).filename() == name )
			it = m_cache.erase( it );
		else
			++it;
	}
}

std::unique_lock< std::recursive_mutex > CoreAgentCache::lockAcquire()
{
	return std::unique_lock< std::recursive_mutex >( m_lock );
}

size_t CoreAgentCache::size()
{
	std::lock_guard< std::recursive_mutex > lock( m_lock );
	return m_cache.size();
}

void CoreAgentCache::usageIntentsAdvise( proc_id_t requester, const CacheKey &key )
{
	std::lock_guard< std::recursive_mutex > lock( m_lock );
	m_usageIntents[ requester ] = key;
}

void CoreAgentCache::usageIntentsUnadvise( proc_id_t requester )
{
	std::lock_guard< std::recursive_mutex > lock( m_lock );
	m_usageIntents.erase( requester );
}

size_t CoreAgentCache::requestsQueued()
{
	std::lock_guard< std::recursive_mutex > lock( m_lock );
	// An abandoned request stays in the queue until the next selection sweeps it out, so the
	// queue's length alone could count too many.
	return static_cast< size_t >( std::count_if( m_requests.begin(), m_requests.end(), []( const auto &request ) {
		std::lock_guard< std::mutex > requestLock( request->mutex );
		return !request->abandoned;
	} ) );
}

size_t CoreAgentCache::getCurrentlyUsedMemory()
{
	FILE *file = std::fopen( "/proc/self/status", "r" );
	if( !file )
		return 0;
	size_t kilobytes = 0;
	char line[ 128 ];
	while( std::fgets( line, sizeof( line ), file ) )
	{
		if( std::sscanf( line, "VmRSS: %zu", &kilobytes ) == 1 )
			break;
	}
	std::fclose( file );
	return kilobytes * 1024;
}

size_t CoreAgentCache::budgetDefault( size_t totalMemory, size_t rss )
{
	// With 16 GiB in total, 2 GiB resident leaves 8 - 2 = 6 GiB, while 9 GiB resident gives the
	// full 8. The comparison also keeps the unsigned subtraction from wrapping.
	const size_t half = totalMemory / 2;
	return rss < half ? half - rss : half;
}

size_t CoreAgentCache::getTotalSystemMemory()
{
	const long pages = sysconf( _SC_PHYS_PAGES );
	const long pageSize = sysconf( _SC_PAGE_SIZE );
	return pages > 0 && pageSize > 0 ? static_cast< size_t >( pages ) * static_cast< size_t >( pageSize ) : 0;
}

void CoreAgentCache::planningThreadStart()
{
	KX_TRACE_SCOPE( CoreAgentCache, KXTrace::LevelBasic, "CoreAgentCache::constructor" );
	std::unique_lock< std::recursive_mutex > lock( m_lock );
	if( m_planner.joinable() )
		return;
	// A budget given to the constructor stands; only 0 is replaced, before the thread that reads
	// it exists.
	if( m_memoryBudget == 0 )
		m_memoryBudget = defaultBudgetGet( getCurrentlyUsedMemory() );
	m_planner = std::thread( &CoreAgentCache::planningThread, this );
	// The wait gives up m_lock, which the new thread needs before it can set the flag.
	m_cv.wait( lock, [ this ] { return m_plannerStarted.load(); } );
}

void CoreAgentCache::planningThread( CoreAgentCache *cache )
{
	KX_TRACE_SCOPE( CoreAgentCache, KXTrace::LevelBasic, "CoreAgentCache::planningThread" );
	std::unique_lock< std::recursive_mutex > lock( cache->m_lock );
	cache->m_plannerStarted = true;
	cache->m_cv.notify_all();
	// One pass before the first wait: a request queued while the planner started is served.
	for( ;; )
	{
		cache->requestsServe();
		if( cache->m_stop )
			break;
		// No predicate is needed: a spurious wake-up costs one more pass. Stopping is checked
		// after a pass, so requests that can be served at that moment still are.
		cache->m_cv.wait( lock );
		KX_TRACE_MESSAGE( CoreAgentCache, KXTrace::LevelDetailed, "CoreAgentCache::planningThread : wakeup", "%s", "" );
	}
}

void CoreAgentCache::requestsServe()
{
	while( std::shared_ptr< CacheRequest > request = mostSuitableRequestGet() )
	{
		bool granted = false;
		{
			std::lock_guard< std::mutex > requestLock( request->mutex );
			// The requester may have timed out since the selection; marking an agent in use for it
			// would leave the group busy with nobody to release it.
			if( !request->abandoned )
			{
				request->agent = agentGet( *request );
				granted = request->agent != nullptr;
			}
		}
		// A failed creation does not count towards a run of grants.
		if( granted )
			historyUpdate( *request );
		request->cv.notify_all();
	}
}

std::shared_ptr< CoreAgentCache::CacheRequest > CoreAgentCache::mostSuitableRequestGet()
{
	KX_TRACE_SCOPE( CoreAgentCache, KXTrace::LevelDetailed, "CoreAgentCache::mostSuitableRequestGet" );

	std::shared_ptr< CacheRequest > fallback, chosen;
	for( const auto &request : m_requests )
	{
		{
			std::lock_guard< std::mutex > requestLock( request->mutex );
			if( request->abandoned )
				continue;
		}
		if( groupBusy( request->key ) )
			continue;
		if( !fallback )
			fallback = request;
		const HistoryValue history = historyGet( request->key );
		// Continues the group's current run even past older requests. With a batch size of 3,
		// counts 1 and 2 pass and 3 fails, so three grants in a row are preferred before the
		// oldest request gets its turn; sizes 0 and 1 give plain oldest-first order.
		if( history.grantCount > 0 && history.key == request->key && history.requester == request->requester &&
			history.grantCount < request->eagerBatchSize )
		{
			chosen = request;
			break;
		}
	}
	if( !chosen )
		chosen = fallback;

	// Takes out the chosen request and sweeps abandoned ones. When nothing is suitable, only the
	// sweep takes place.
	m_requests.erase( std::remove_if( m_requests.begin(), m_requests.end(),
						  [ &chosen ]( const auto &request ) {
							  if( request == chosen )
								  return true;
							  std::lock_guard< std::mutex > requestLock( request->mutex );
							  return request->abandoned;
						  } ),
		m_requests.end() );
	return chosen;
}

bool CoreAgentCache::groupBusy( const CacheKey &key ) const
{
	// Masks 0x3 and 0x6 share bit 0x2 and conflict; 0x1 and 0x6 do not. runtimeAgent is not
	// compared, so agents of different runtimes exclude each other on the same device type.
	return std::any_of( m_cache.begin(), m_cache.end(), [ &key ]( const auto &entry ) {
		return entry.second.inUse && entry.first.deviceType == key.deviceType &&
			( entry.first.deviceMask & key.deviceMask ) != 0;
	} );
}

std::shared_ptr< RuntimeAgentIf > CoreAgentCache::cachedAgentGrant( const CacheRequest &request )
{
	const auto it = m_cache.find( request.key );
	if( it == m_cache.end() || it->second.inUse || groupBusy( request.key ) )
		return nullptr;
	it->second.inUse = true;
	// The history is updated as on the planner's way, so a direct grant counts in the run too.
	historyUpdate( request );
	return it->second.agent;
}

std::shared_ptr< RuntimeAgentIf > CoreAgentCache::agentGet( CacheRequest &request )
{
	KX_TRACE_SCOPE( CoreAgentCache, KXTrace::LevelDetailed, "CoreAgentCache::agentGet" );

	const auto it = m_cache.find( request.key );
	if( it != m_cache.end() )
	{
		it->second.inUse = true;
		return it->second.agent;
	}

	KX_TRACE_SCOPE( CoreAgentCache, KXTrace::LevelDetailed, "CoreAgentCache::agentGet : createNew" );
	try
	{
		// Memory is freed before the new agent is built. The entry is stored only after the
		// creation succeeded, so a failure leaves none for the key.
		garbageCollect();
		const DeviceTypeIndex index = m_allocator->deviceTypeFromName( request.key.runtimeAgent, request.key.deviceType );
		std::shared_ptr< RuntimeAgentIf > agent( m_allocator->createRuntimeAgent( index, request.modelPath ) );
		m_cache[ request.key ] = CacheEntry{ agent, true, request.modelPath, std::chrono::system_clock::now() };
		request.configureNeeded = true;
		return agent;
	}
	catch( const std::exception &e )
	{
		request.error = e.what();
	}
	catch( ... )
	{
		request.error.clear();
	}
	// The requester waits for an agent or a text: a failure without one still gets a text.
	if( request.error.empty() )
		request.error = "Runtime agent creation failed without a description for model '" + request.modelPath + "'";
	return nullptr;
}

void CoreAgentCache::garbageCollect()
{
	KX_TRACE_SCOPE( CoreAgentCache, KXTrace::LevelDetailed, "CoreAgentCache::garbageCollect" );

	size_t used = getCurrentlyUsedMemory();
	if( used < m_memoryBudget )
		return;

	// Oldest first; of entries released at the same time, the one latest in key order.
	std::map< std::chrono::system_clock::time_point, CacheKey > candidates;
	for( const auto &entry : m_cache )
		candidates[ entry.second.lastUsed ] = entry.first;

	for( const auto &candidate : candidates )
	{
		KX_TRACE_MESSAGE( CoreAgentCache, KXTrace::LevelFull, "CoreAgentCache::garbageCollect", "%zu/%zu", used,
			m_memoryBudget );
		if( used < m_memoryBudget )
			break;
		const auto it = m_cache.find( candidate.second );
		KX_TRACE_MESSAGE(
			CoreAgentCache, KXTrace::LevelFull, "CoreAgentCache::garbageCollect", "%s", it->second.modelPath.c_str() );
		m_cache.erase( it );
		// Measured again after each eviction, because dropping an agent that a holder still shares
		// may free nothing.
		used = getCurrentlyUsedMemory();
	}
}

CoreAgentCache::HistoryKey CoreAgentCache::historyKeyGet( const CacheKey &key ) const
{
	return { m_allocator->deviceTypeFromName( key.runtimeAgent, key.deviceType ), key.deviceMask };
}

CoreAgentCache::HistoryValue CoreAgentCache::historyGet( const CacheKey &key ) const
{
	const auto it = m_history.find( historyKeyGet( key ) );
	return it != m_history.end() ? it->second : HistoryValue{};
}

void CoreAgentCache::historyUpdate( const CacheRequest &request )
{
	HistoryValue &history = m_history[ historyKeyGet( request.key ) ];
	// Grants to A, A, B, A give counts 1, 2, 1, 1: a change of key or requester starts a new run.
	if( history.grantCount > 0 && history.key == request.key && history.requester == request.requester )
		++history.grantCount;
	else
		history = HistoryValue{ request.key, 1, request.requester };
}

}  // namespace KX
