#include "Utilities/Python/kx_python_registry.h"

#include <new>

namespace KXPython
{

namespace Registered
{

namespace
{

std::atomic< Registry * > s_registry{ nullptr };

void threadCountsFree( void *counts )
{
	delete static_cast< ThreadCounts * >( counts );
}

// A forked child has only the forking thread: its parent's starter, idle host threads, worker, ends
// and queues are not there. It makes them afresh, started at its first need, and leaves the
// parent's copies alone (a thread of the parent may have held their mutexes). The forking thread is
// the child's main thread, whatever it was in the parent: no library thread, no worker, but marked
// forked when it was one, so that it ends once its call into Python returns (pythonCall); its gate
// entries and deliveries stay counted until its frames leave them.
void forkedChild()
{
	Registry *shared = s_registry.load();
	if( shared == nullptr )
		return;
	new( &shared->starter ) Starter();
	new( &shared->idle ) Idle();
	new( &shared->worker ) Worker();
	new( &shared->ends ) Ends();
	new( &shared->bodies ) std::deque< std::function< void() > >();
	shared->threadsUp.store( false );
	shared->threadsAsked.store( false );
	ThreadCounts &counts = threadCounts();
	counts.forked = counts.forked || counts.library;
	counts.library = false;
	counts.worker = false;
	shared->inside.store( counts.entries );
	shared->delivering.store( counts.delivering );
	shared->posting.store( 0 );
}

Registry *registryMake()
{
	auto *made = new Registry();  // never destroyed: library threads may use it to the end
	pthread_key_create( &made->threadKey, &threadCountsFree );
	s_registry.store( made );
	return made;
}

// The child handler is installed at load, before any thread can fork around it; it never waits.
[[maybe_unused]] const bool s_forkHandler = pthread_atfork( nullptr, nullptr, &forkedChild ) == 0;

}  // namespace

Registry &registry()
{
	Registry *shared = s_registry.load();
	if( shared != nullptr )
		return *shared;
	static std::once_flag once;
	std::call_once( once, [] {
		if( s_registry.load() == nullptr )
			registryMake();
	} );
	return *s_registry.load();
}

void registryAdopt( Registry *shared )
{
	s_registry.store( shared );
}

ThreadCounts &threadCounts()
{
	const pthread_key_t key = registry().threadKey;
	auto *counts = static_cast< ThreadCounts * >( pthread_getspecific( key ) );
	if( counts == nullptr )
	{
		counts = new ThreadCounts();
		pthread_setspecific( key, counts );
	}
	return *counts;
}

}  // namespace Registered

}  // namespace KXPython
