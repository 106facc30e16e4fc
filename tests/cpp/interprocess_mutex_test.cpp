#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "Utilities/kx_interprocess_mutex.h"
#include "support/kx_test_support.h"

using namespace KX;

namespace
{

// A name of this test run; its shared-memory object is removed when the test ends.
class ShmName
{
public:
	explicit ShmName( const std::string &tag ) : m_name( "/kxtest_" + std::to_string( getpid() ) + "_" + tag ) {}
	~ShmName() { ::shm_unlink( m_name.c_str() ); }
	ShmName( const ShmName & ) = delete;
	const std::string &str() const { return m_name; }

private:
	std::string m_name;
};

std::string runtimeErrorOf( const std::function< void() > &fn )
{
	return kxtest::whatOf< std::runtime_error >( fn );
}

// Locks with a generous deadline, so that a mutex that is not robust fails the test instead of
// hanging it.
int lockWithin( pthread_mutex_t *m, int seconds = 60 )
{
	timespec deadline;
	clock_gettime( CLOCK_REALTIME, &deadline );
	deadline.tv_sec += seconds;
	return pthread_mutex_timedlock( m, &deadline );
}

// Locks as the users of the mutex do: an owner-died lock is made consistent and counts as acquired.
int lockTaking( pthread_mutex_t *m )
{
	const int rc = lockWithin( m );
	if( rc == EOWNERDEAD )
		pthread_mutex_consistent( m );
	return rc;
}

}  // namespace

// Opens the mutex named by the first argument, locks it, says "locked" and holds it until its
// input ends or it is killed.
KX_CHILD_SCENARIO( mutexHold )
{
	InterprocessMutex mutex( args.at( 0 ) );
	const int rc = lockTaking( mutex.mutexGet() );
	std::cout << ( rc == 0 || rc == EOWNERDEAD ? "locked" : "failed" ) << std::endl;
	std::string line;
	std::getline( std::cin, line );
	pthread_mutex_unlock( mutex.mutexGet() );
	return 0;
}

// Waits for "go", opens the mutex and increments the number in a file `rounds` times under it.
KX_CHILD_SCENARIO( mutexCount )
{
	std::string line;
	std::getline( std::cin, line );
	InterprocessMutex mutex( args.at( 0 ) );
	const int fd = ::open( args.at( 1 ).c_str(), O_RDWR | O_CLOEXEC );
	const int rounds = std::stoi( args.at( 2 ) );
	for( int i = 0; i < rounds; i++ )
	{
		if( lockTaking( mutex.mutexGet() ) != 0 )
			return 3;
		long value = 0;
		if( ::pread( fd, &value, sizeof( value ), 0 ) != sizeof( value ) )
			return 4;
		sched_yield();
		value++;
		if( ::pwrite( fd, &value, sizeof( value ), 0 ) != sizeof( value ) )
			return 5;
		pthread_mutex_unlock( mutex.mutexGet() );
	}
	::close( fd );
	return 0;
}

TEST( InterprocessMutex, CreatedWithModeForEveryUser )
{
	ShmName name( "mode" );
	const mode_t saved = ::umask( 077 );
	{
		InterprocessMutex mutex( name.str() );
		::umask( saved );
		ASSERT_NE( mutex.mutexGet(), nullptr );
		EXPECT_EQ( pthread_mutex_lock( mutex.mutexGet() ), 0 );
		EXPECT_EQ( pthread_mutex_unlock( mutex.mutexGet() ), 0 );
	}
	::umask( saved );
	struct stat st;
	ASSERT_EQ( ::stat( ( "/dev/shm" + name.str() ).c_str(), &st ), 0 );
	EXPECT_EQ( st.st_mode & 0777, 0666u );
	EXPECT_EQ( static_cast< size_t >( st.st_size ), sizeof( pthread_mutex_t ) );
}

TEST( InterprocessMutex, ProcessesCreatingAtOnceShareOneMutex )
{
	ShmName name( "creators" );
	const std::string counter = kxtest::tempDir( "counter" ) + "/n";
	kxtest::fileWrite( counter, std::string( sizeof( long ), '\0' ) );
	const int processes = 3, rounds = 300;
	std::vector< std::unique_ptr< kxtest::Child > > children;
	for( int i = 0; i < processes; i++ )
		children.push_back( std::make_unique< kxtest::Child >(
			"mutexCount", std::vector< std::string >{ name.str(), counter, std::to_string( rounds ) } ) );
	for( auto &c : children )
		c->inputWrite( "go\n" );
	for( auto &c : children )
		EXPECT_EQ( c->wait(), 0 );
	long value = 0;
	std::memcpy( &value, kxtest::fileRead( counter ).data(), sizeof( value ) );
	EXPECT_EQ( value, processes * rounds );
}

TEST( InterprocessMutex, HolderKilledWhileHolding )
{
	ShmName name( "killed" );
	kxtest::Child holder( "mutexHold", { name.str() } );
	ASSERT_EQ( holder.lineRead(), "locked" );

	// A later object opens the existing mutex and does not reinitialise it.
	InterprocessMutex mutex( name.str() );
	EXPECT_EQ( pthread_mutex_trylock( mutex.mutexGet() ), EBUSY );

	::kill( holder.pid(), SIGKILL );
	EXPECT_EQ( holder.wait(), 128 + SIGKILL );
	EXPECT_EQ( lockWithin( mutex.mutexGet() ), EOWNERDEAD );
	EXPECT_EQ( pthread_mutex_consistent( mutex.mutexGet() ), 0 );
	EXPECT_EQ( pthread_mutex_unlock( mutex.mutexGet() ), 0 );

	// Later lockers, in this process and in another, see an ordinary mutex.
	EXPECT_EQ( pthread_mutex_lock( mutex.mutexGet() ), 0 );
	EXPECT_EQ( pthread_mutex_unlock( mutex.mutexGet() ), 0 );
	kxtest::Child next( "mutexHold", { name.str() } );
	EXPECT_EQ( next.lineRead(), "locked" );
	EXPECT_EQ( next.wait(), 0 );
}

TEST( InterprocessMutex, ObjectOutlivesItsLastUser )
{
	ShmName name( "outlive" );
	{
		InterprocessMutex mutex( name.str() );
		ASSERT_EQ( pthread_mutex_lock( mutex.mutexGet() ), 0 );
	}
	// Still locked: the object stayed and was not initialised again.
	InterprocessMutex again( name.str() );
	EXPECT_EQ( pthread_mutex_trylock( again.mutexGet() ), EBUSY );
	EXPECT_EQ( pthread_mutex_unlock( again.mutexGet() ), 0 );
}

TEST( InterprocessMutex, UnfinishedObjectIsCompleted )
{
	// A creator that died half-way: an object shorter than a mutex, or one never initialised.
	for( const size_t size : { size_t( 0 ), size_t( 8 ), sizeof( pthread_mutex_t ) } )
	{
		SCOPED_TRACE( size );
		ShmName name( "unfinished" + std::to_string( size ) );
		const int fd = ::shm_open( name.str().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600 );
		ASSERT_GE( fd, 0 );
		ASSERT_EQ( ::ftruncate( fd, static_cast< off_t >( size ) ), 0 );
		::close( fd );

		InterprocessMutex mutex( name.str() );
		struct stat st;
		ASSERT_EQ( ::stat( ( "/dev/shm" + name.str() ).c_str(), &st ), 0 );
		EXPECT_EQ( static_cast< size_t >( st.st_size ), sizeof( pthread_mutex_t ) );
		// Process-shared and robust: a holder that dies leaves it owner-dead.
		kxtest::Child holder( "mutexHold", { name.str() } );
		ASSERT_EQ( holder.lineRead(), "locked" );
		::kill( holder.pid(), SIGKILL );
		holder.wait();
		EXPECT_EQ( lockWithin( mutex.mutexGet() ), EOWNERDEAD );
		pthread_mutex_consistent( mutex.mutexGet() );
		pthread_mutex_unlock( mutex.mutexGet() );
	}
}

TEST( InterprocessMutex, Spinlock )
{
	const std::string lockName = "kxtest_" + std::to_string( getpid() ) + "_spin";
	{
		InterprocessMutex::InterprocessSpinlock held( lockName, 100 );
		EXPECT_EQ( runtimeErrorOf( [&] { InterprocessMutex::InterprocessSpinlock( lockName, 50 ); } ),
			"Timeout while acquiring spinlock '" + lockName + "': " + std::strerror( EADDRINUSE ) );
	}
	// Released with its holder.
	EXPECT_NO_THROW( InterprocessMutex::InterprocessSpinlock( lockName, 50 ) );
}

TEST( InterprocessMutex, LongNamesShareTheirCreationLock )
{
	// Lock names ("<name>_lock") agreeing in their first 106 bytes share one abstract address.
	const std::string prefix = "/kxtest_" + std::to_string( getpid() ) + "_";
	const std::string common = prefix + std::string( 106 - prefix.size(), 'n' );
	ShmName a( std::string( 106 - prefix.size(), 'n' ) + "a" );
	ShmName b( std::string( 106 - prefix.size(), 'n' ) + "b" );
	ShmName c( std::string( 105 - prefix.size(), 'n' ) + "c" );
	ASSERT_EQ( a.str().compare( 0, 106, common ), 0 );

	InterprocessMutex::InterprocessSpinlock held( a.str() + "_lock", 100 );
	EXPECT_EQ( runtimeErrorOf( [&] { InterprocessMutex mutex( b.str() ); } ),
		"Timeout while acquiring spinlock '" + b.str() + "_lock': " + std::strerror( EADDRINUSE ) );
	EXPECT_NO_THROW( InterprocessMutex mutex( c.str() ) );
}

TEST( InterprocessMutex, DestructorWithoutTheCreationLockDoesNotThrow )
{
	ShmName name( "dtor" );
	auto mutex = std::make_unique< InterprocessMutex >( name.str() );
	InterprocessMutex::InterprocessSpinlock held( name.str() + "_lock", 100 );
	EXPECT_NO_THROW( mutex.reset() );
}

TEST( InterprocessMutex, BadNames )
{
	// Names the system rejects; the system's text follows the name.
	const std::string tooLong = "/" + std::string( 300, 'n' );
	for( const std::string &name : { std::string( "/kxtest/inner" ), tooLong } )
	{
		const std::string what = runtimeErrorOf( [&] { InterprocessMutex mutex( name ); } );
		const std::string head = "Fail to open shared memory object '" + name + "': ";
		EXPECT_EQ( what.rfind( head, 0 ), 0u ) << what;
		EXPECT_GT( what.size(), head.size() ) << what;
	}
	EXPECT_EQ( runtimeErrorOf( [&] { InterprocessMutex mutex( "/kxtest/inner" ); } ),
		"Fail to open shared memory object '/kxtest/inner': " + std::string( std::strerror( EINVAL ) ) );
}

TEST( InterprocessMutex, MovedObjectsKeepTheirMapping )
{
	ShmName name( "move" );
	std::vector< InterprocessMutex > mutexes;
	for( int i = 0; i < 5; i++ )
		mutexes.emplace_back( name.str() );  // the vector grows and moves its objects
	ASSERT_EQ( pthread_mutex_lock( mutexes.front().mutexGet() ), 0 );
	EXPECT_EQ( pthread_mutex_trylock( mutexes.back().mutexGet() ), EBUSY );
	InterprocessMutex moved( std::move( mutexes.back() ) );
	EXPECT_EQ( mutexes.back().mutexGet(), nullptr );
	EXPECT_EQ( pthread_mutex_unlock( moved.mutexGet() ), 0 );
	mutexes.back() = std::move( moved );
	EXPECT_EQ( pthread_mutex_trylock( mutexes.back().mutexGet() ), 0 );
	EXPECT_EQ( pthread_mutex_unlock( mutexes.back().mutexGet() ), 0 );
}
