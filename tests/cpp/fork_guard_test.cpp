#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Core/Runtime/kx_device_turns.h"
#include "Utilities/kx_fork_guard.h"
#include "Utilities/kx_interprocess_mutex.h"
#include "support/kx_trace_test_support.h"

using namespace KX;
using namespace std::chrono_literals;

namespace
{

// Forks; the child runs `body` and leaves with its status at once. The child's exit status, or -1
// when it did not end within 10 s (it is killed then).
int forkedStatus( const std::function< int() > &body )
{
	const pid_t pid = fork();
	if( pid == 0 )
		_exit( body() );
	if( pid < 0 )
		return -1;
	int status = 0;
	const bool ended = kxtest::waitUntil( [ & ] { return waitpid( pid, &status, WNOHANG ) == pid; }, 10s );
	if( !ended )
	{
		kill( pid, SIGKILL );
		waitpid( pid, &status, 0 );
		return -1;
	}
	return WIFEXITED( status ) ? WEXITSTATUS( status ) : -1;
}

// A thread that holds what `take` takes from before the fork until `hold` has passed.
class Holder
{
public:
	Holder( std::function< void() > take, std::function< void() > give, std::chrono::milliseconds hold ) :
		m_thread( [ this, take, give, hold ] {
			take();
			m_taken = true;
			std::this_thread::sleep_for( hold );
			give();
		} )
	{
		while( !m_taken )
			std::this_thread::yield();
	}
	~Holder() { m_thread.join(); }

private:
	std::atomic< bool > m_taken{ false };
	std::thread m_thread;
};

std::mutex s_plain;
std::recursive_mutex s_recursive;
int s_childMark = 0;

void guardsInstall()
{
	static const bool installed = ( ForkGuard::mutexHold( s_plain, ForkGuard::RankLabelRegistry ),
		ForkGuard::mutexHold( s_recursive, ForkGuard::RankErrorRecords ),
		ForkGuard::childAction( []( void *mark ) { *static_cast< int * >( mark ) = 7; }, &s_childMark ), true );
	static_cast< void >( installed );
}

struct HeldCase
{
	const char *name;
	std::function< void() > take;
	std::function< void() > give;
	std::function< bool() > childFree;  // in the child: what was held can be taken
};

class ForkGuardHeld : public ::testing::TestWithParam< HeldCase >
{
};

}  // namespace

// A guarded mutex that another thread holds at the fork is free in the child, and the parent's
// holder still releases it.
TEST_P( ForkGuardHeld, ChildTakesWhatAnotherThreadHeldAtTheFork )
{
	guardsInstall();
	const HeldCase &c = GetParam();
	int status = -2;
	{
		Holder holder( c.take, c.give, 100ms );
		status = forkedStatus( [ & ] { return c.childFree() ? 0 : 1; } );
	}
	EXPECT_EQ( status, 0 );
	EXPECT_TRUE( c.childFree() );
}

static const DeviceTurns::Key kTurnKey{ 2000, 5 };

INSTANTIATE_TEST_SUITE_P( Cases, ForkGuardHeld,
	::testing::Values(
		HeldCase{ "plain", [] { s_plain.lock(); }, [] { s_plain.unlock(); },
			[] {
				const bool free = s_plain.try_lock();
				if( free )
					s_plain.unlock();
				return free;
			} },
		HeldCase{ "recursive",
			[] {
				s_recursive.lock();
				s_recursive.lock();
			},
			[] {
				s_recursive.unlock();
				s_recursive.unlock();
			},
			[] {
				const bool free = s_recursive.try_lock();
				if( free )
					s_recursive.unlock();
				return free;
			} },
		// A device turn of the process-wide turns taken by the parent's thread: not the child's.
		HeldCase{ "device_turn", [] { DeviceTurns::instance().take( kTurnKey, -1 ); },
			[] { DeviceTurns::instance().give( kTurnKey ); },
			[] {
				const bool free = DeviceTurns::instance().take( kTurnKey, 0 );
				if( free )
					DeviceTurns::instance().give( kTurnKey );
				return free;
			} } ),
	[]( const ::testing::TestParamInfo< HeldCase > &info ) { return std::string( info.param.name ); } );

TEST( ForkGuard, ChildActionRunsInTheChildOnly )
{
	guardsInstall();
	s_childMark = 0;
	EXPECT_EQ( forkedStatus( [] { return s_childMark; } ), 7 );
	EXPECT_EQ( s_childMark, 0 );
}

// A mutex that another thread registers while a fork is under way is either held across the fork
// or registered after it, in the parent only: the child can take every mutex it knows of. Each
// round's registrar registers its mutex, then holds it, while the fork waits for s_plain.
TEST( ForkGuard, RegistrationDuringAForkIsHeldAcrossItOrComesAfterIt )
{
	guardsInstall();
	constexpr int kRounds = 6;
	static std::mutex added[ kRounds ];
	std::atomic< int > registered{ 0 };  // rounds whose registration returned
	for( int round = 0; round < kRounds; round++ )
	{
		int status = -2;
		{
			Holder holder( [] { s_plain.lock(); }, [] { s_plain.unlock(); }, 60ms );
			std::thread registrar( [ & ] {
				std::this_thread::sleep_for( 20ms );
				ForkGuard::mutexHold( added[ round ], ForkGuard::RankDeviceTurns );
				std::lock_guard< std::mutex > lock( added[ round ] );
				registered = round + 1;
				std::this_thread::sleep_for( 80ms );
			} );
			status = forkedStatus( [ & ] {
				for( int i = 0; i < registered; i++ )
				{
					if( !added[ i ].try_lock() )
						return 1;
					added[ i ].unlock();
				}
				return 0;
			} );
			registrar.join();
		}
		EXPECT_EQ( status, 0 ) << "round " << round;
	}
}

// A creation lock that a thread of the parent holds at the fork is not kept by the living child.
TEST( ForkGuard, ChildDoesNotKeepTheParentsCreationLock )
{
	const std::string name = "kx_fork_guard_test_" + std::to_string( getpid() );
	int pipeFds[ 2 ];
	ASSERT_EQ( pipe( pipeFds ), 0 );
	pid_t pid = -1;
	{
		std::unique_ptr< InterprocessMutex::InterprocessSpinlock > lock;
		Holder holder( [ & ] { lock = std::make_unique< InterprocessMutex::InterprocessSpinlock >( name, 500 ); },
			[ & ] { lock.reset(); }, 100ms );
		pid = fork();
		if( pid == 0 )
		{
			// Lives until the parent closes the pipe.
			char byte;
			close( pipeFds[ 1 ] );
			_exit( read( pipeFds[ 0 ], &byte, 1 ) == 0 ? 0 : 1 );
		}
	}
	close( pipeFds[ 0 ] );
	ASSERT_GT( pid, 0 );
	EXPECT_NO_THROW( InterprocessMutex::InterprocessSpinlock( name, 500 ) );
	close( pipeFds[ 1 ] );
	int status = 0;
	if( !kxtest::waitUntil( [ & ] { return waitpid( pid, &status, WNOHANG ) == pid; }, 10s ) )
	{
		kill( pid, SIGKILL );
		waitpid( pid, &status, 0 );
		ADD_FAILURE() << "the child did not end";
	}
}
