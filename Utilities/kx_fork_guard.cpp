#include "Utilities/kx_fork_guard.h"

#include <pthread.h>

#include <atomic>

#include "Utilities/kx_error_handling.h"

namespace KX
{

namespace
{

struct Entry
{
	void *object = nullptr;
	void ( *hold )( void * ) = nullptr;     // null: a child action only
	void ( *release )( void * ) = nullptr;  // in the parent
	void ( *child )( void * ) = nullptr;    // in the child: the mutex made anew, or the action
	int rank = 0;
};

// Appended under s_tableMutex, published by s_count: a fork reads the entries without the mutex,
// which a thread may hold while it holds a registered one.
Entry s_entries[ ForkGuard::kCapacity ];
std::atomic< int > s_count{ 0 };
std::mutex s_tableMutex;
bool s_installed = false;        // under s_tableMutex
thread_local int s_heldCount = 0;  // entries the forking thread took in prepare

template< typename M >
void mutexLock( void *m )
{
	static_cast< M * >( m )->lock();
}

template< typename M >
void mutexUnlock( void *m )
{
	static_cast< M * >( m )->unlock();
}

// The forking thread's tid differs in the child: a recursive mutex would refuse its unlock there.
template< typename M >
void mutexRenew( void *m )
{
	ForkGuard::renew( *static_cast< M * >( m ) );
}

void prepare()
{
	const int count = s_count.load( std::memory_order_acquire );
	s_heldCount = count;
	for( int rank = 0; rank < ForkGuard::RankCount; rank++ )
		for( int i = 0; i < count; i++ )
			if( s_entries[ i ].hold && s_entries[ i ].rank == rank )
				s_entries[ i ].hold( s_entries[ i ].object );
}

void parent()
{
	for( int i = s_heldCount; i-- > 0; )
		if( s_entries[ i ].hold )
			s_entries[ i ].release( s_entries[ i ].object );
}

void child()
{
	// A registration under way at the fork never published its entry.
	ForkGuard::renew( s_tableMutex );
	for( int i = 0; i < s_heldCount; i++ )
		if( s_entries[ i ].hold )
			s_entries[ i ].child( s_entries[ i ].object );
	for( int i = 0; i < s_heldCount; i++ )
		if( !s_entries[ i ].hold )
			s_entries[ i ].child( s_entries[ i ].object );
}

bool entryAdd( const Entry &entry )
{
	// Raised without the table's mutex: the error's report may register the logger.
	const char *failure = nullptr;
	{
		std::lock_guard< std::mutex > lock( s_tableMutex );
		const int count = s_count.load( std::memory_order_relaxed );
		if( count >= ForkGuard::kCapacity )
			failure = "Fork guard: registration beyond the table's capacity";
		else if( !s_installed && pthread_atfork( &prepare, &parent, &child ) != 0 )
			failure = "Fork guard: fork handlers not installed";
		else
		{
			s_installed = true;
			s_entries[ count ] = entry;
			s_count.store( count + 1, std::memory_order_release );
		}
	}
	if( failure )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, failure );
	return true;
}

}  // namespace

bool ForkGuard::mutexHold( std::mutex &mutex, Rank rank )
{
	return entryAdd( Entry{ &mutex, &mutexLock< std::mutex >, &mutexUnlock< std::mutex >, &mutexRenew< std::mutex >, rank } );
}

bool ForkGuard::mutexHold( std::recursive_mutex &mutex, Rank rank )
{
	return entryAdd( Entry{ &mutex, &mutexLock< std::recursive_mutex >, &mutexUnlock< std::recursive_mutex >,
		&mutexRenew< std::recursive_mutex >, rank } );
}

bool ForkGuard::childAction( void ( *action )( void * ), void *context )
{
	return entryAdd( Entry{ context, nullptr, nullptr, action, 0 } );
}

}  // namespace KX
