#include "Core/Runtime/kx_runtime_agent_holder.h"

#include <utility>

namespace KX
{

RuntimeAgentHolder::RuntimeAgentHolder(
	std::shared_ptr< RuntimeAgentIf > agent_, const CoreAgentCache::CacheKey &key_, CoreAgentCache *cache ) :
	agent( std::move( agent_ ) ),
	key( key_ ), m_cache( cache )
{}

RuntimeAgentHolder::~RuntimeAgentHolder()
{
	if( !agent )
		return;
	try
	{
		( m_cache ? *m_cache : CoreAgentCache::instance() ).agentRelease( key, agent.get() );
	}
	catch( ... )
	{
		// A destructor cannot report; the release's error is already in the error log.
	}
}

}  // namespace KX
