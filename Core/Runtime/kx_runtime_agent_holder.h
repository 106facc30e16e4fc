// The runtime agent a pipeline processor holds while it runs one frame; destroying the holder
// hands the agent back to the agent cache and unlocks its device group.
#pragma once

#include <memory>

#include "Core/Runtime/kx_agent_cache.h"

namespace KX
{

struct RuntimeAgentHolder
{
	std::shared_ptr< RuntimeAgentIf > agent;  // as granted by the cache
	CoreAgentCache::CacheKey key;             // the key it was acquired under

	// Takes an agent granted by `cache` (null: the singleton) for `key` on this thread.
	RuntimeAgentHolder( std::shared_ptr< RuntimeAgentIf > agent, const CoreAgentCache::CacheKey &key,
		CoreAgentCache *cache = nullptr );

	// Releases the key with its agent (device group unlocked even when the entry was cleared or
	// evicted meanwhile; an entry made anew for the key stays with its user), then drops the
	// agent; must run on the acquiring thread. Nothing when no agent is held.
	~RuntimeAgentHolder();

	RuntimeAgentHolder( const RuntimeAgentHolder & ) = delete;
	RuntimeAgentHolder &operator=( const RuntimeAgentHolder & ) = delete;

private:
	CoreAgentCache *m_cache;
};

}  // namespace KX
