#include "Utilities/kx_fork_guard.h"

#include <pthread.h>

#include <atomic>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_file_logger.h"
#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_trace_clock.h"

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

// Appended under s_tableMutex, published by s_count, which a fork reads before it takes the
// table's mutex: a thread may register while it holds a registered mutex.
Entry s_entries[ ForkGuard::kCapacity ];
std::atomic< int > s_count{ 0 };
void ( *s_makers[ ForkGuard::kCapacity ] )() = {};  // under s_tableMutex, published by s_makerCount
std::atomic< int > s_makerCount{ 0 };
std::mutex s_tableMutex;
pthread_once_t s_installOnce = PTHREAD_ONCE_INIT;
bool s_installed = false;          // set once, under s_installOnce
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

void entriesHold( int count )
{
	for( int rank = 0; rank < ForkGuard::RankCount; rank++ )
		for( int i = 0; i < count; i++ )
			if( s_entries[ i ].hold && s_entries[ i ].rank == rank )
				s_entries[ i ].hold( s_entries[ i ].object );
}

void entriesRelease( int count )
{
	for( int i = count; i-- > 0; )
		if( s_entries[ i ].hold )
			s_entries[ i ].release( s_entries[ i ].object );
}

// The registered mutexes, then the table's: a registration made while the others were taken (its
// thread may hold the new mutex by now) has the fork take them all again with it, so the child
// has no registered mutex that was not held across the fork. The table's mutex comes last since
// its holder waits for nothing, which a registered mutex's holder may do for the table's.
void prepare()
{
	for( ;; )
	{
		const int count = s_count.load( std::memory_order_acquire );
		entriesHold( count );
		s_tableMutex.lock();
		if( s_count.load( std::memory_order_relaxed ) == count )
		{
			s_heldCount = count;
			return;
		}
		s_tableMutex.unlock();
		entriesRelease( count );
	}
}

void parent()
{
	s_tableMutex.unlock();
	entriesRelease( s_heldCount );
}

void child()
{
	ForkGuard::renew( s_tableMutex );
	for( int i = 0; i < s_heldCount; i++ )
		if( s_entries[ i ].hold )
			s_entries[ i ].child( s_entries[ i ].object );
	for( int i = 0; i < s_heldCount; i++ )
		if( !s_entries[ i ].hold )
			s_entries[ i ].child( s_entries[ i ].object );
}

// Never under s_tableMutex: glibc holds its lock of the fork handlers while it runs prepare(),
// which takes that mutex.
bool handlersInstall()
{
	pthread_once( &s_installOnce, [] { s_installed = pthread_atfork( &prepare, &parent, &child ) == 0; } );
	return s_installed;
}

// At load, before any thread can fork around the installation (a child whose parent forked
// while it was under way would install the handlers a second time).
[[maybe_unused]] const bool s_installedAtLoad = handlersInstall();

bool entryAdd( const Entry &entry )
{
	// Raised without the table's mutex: the error's report may register the logger.
	const char *failure = nullptr;
	if( !handlersInstall() )
		failure = "Fork guard: fork handlers not installed";
	else
	{
		std::lock_guard< std::mutex > lock( s_tableMutex );
		const int count = s_count.load( std::memory_order_relaxed );
		if( count >= ForkGuard::kCapacity )
			failure = "Fork guard: registration beyond the table's capacity";
		else
		{
			s_entries[ count ] = entry;
			s_count.store( count + 1, std::memory_order_release );
		}
	}
	if( failure )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, failure );
	return true;
}

// Runs a maker; what it could not make is made on first use instead, as without it.
void makeOrLeave( void ( *make )() )
{
	try
	{
		make();
	}
	KX_FORCED_UNWIND_PASS
	catch( ... )
	{
	}
}

// The objects of this library whose units register no maker.
void utilitiesMake()
{
	makeOrLeave( [] { ErrorHandling::get_error_collection(); } );
	makeOrLeave( [] { FileLogger::get_FileLogger(); } );
	makeOrLeave( [] { KXTrace::TraceClock::stamp(); } );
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

bool ForkGuard::objectMaker( void ( *make )() )
{
	bool full = false;
	{
		std::lock_guard< std::mutex > lock( s_tableMutex );
		const int count = s_makerCount.load( std::memory_order_relaxed );
		full = count >= kCapacity;
		if( !full )
		{
			s_makers[ count ] = make;
			s_makerCount.store( count + 1, std::memory_order_release );
		}
	}
	if( full )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			"Fork guard: object maker beyond the table's capacity" );
	return true;
}

void ForkGuard::objectsMake()
{
	utilitiesMake();
	const int count = s_makerCount.load( std::memory_order_acquire );
	for( int i = 0; i < count; i++ )
		makeOrLeave( s_makers[ i ] );
}

}  // namespace KX
