// Waits that an installed poll may leave: the poll runs every slice without the waiter's lock, a
// refusal leaves with the lock held again, and without a poll the waits are the plain ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Utilities/kx_wait_poll.h"

using KX::WaitInterrupted;
using KX::WaitPoll;
using namespace std::chrono_literals;

namespace
{

std::mutex g_mutex;
std::condition_variable g_cv;
std::atomic< int > g_polls{ 0 };
std::atomic< int > g_leaveAfter{ 0 };  // the poll asks to leave from this call on (0: never)
std::atomic< bool > g_lockFree{ true };  // whether every poll found g_mutex free

bool pollCounting()
{
	if( g_mutex.try_lock() )
		g_mutex.unlock();
	else
		g_lockFree = false;
	const int n = ++g_polls;
	return g_leaveAfter == 0 || n < g_leaveAfter;
}

class WaitPollTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		g_polls = 0;
		g_leaveAfter = 0;
		g_lockFree = true;
	}
};

}  // namespace

TEST_F( WaitPollTest, APollThatRefusesLeavesTheWaitWithTheLockHeld )
{
	g_leaveAfter = 3;
	const WaitPoll poll( &pollCounting );
	std::unique_lock< std::mutex > lock( g_mutex );
	const auto begin = std::chrono::steady_clock::now();
	EXPECT_THROW( WaitPoll::wait( g_cv, lock, [] { return false; } ), WaitInterrupted );
	EXPECT_TRUE( lock.owns_lock() );
	EXPECT_EQ( g_polls, 3 );
	EXPECT_TRUE( g_lockFree ) << "the poll ran with the waiter's lock held";
	EXPECT_GE( std::chrono::steady_clock::now() - begin, 2 * WaitPoll::kSlice );
}

TEST_F( WaitPollTest, TheDeadlineStillEndsAPolledWait )
{
	const WaitPoll poll( &pollCounting );
	std::unique_lock< std::mutex > lock( g_mutex );
	const auto deadline = std::chrono::steady_clock::now() + 350ms;
	EXPECT_FALSE( WaitPoll::waitUntil( g_cv, lock, deadline, [] { return false; } ) );
	EXPECT_GE( std::chrono::steady_clock::now(), deadline );
	EXPECT_GE( g_polls, 2 );
	EXPECT_EQ( WaitPoll::waitOnce( g_cv, lock, deadline ), std::cv_status::timeout );
}

// A wait cut short by its condition looks at the poll once more before it returns, so that a
// request to leave made during the wait is not outrun by what it waited for; a wait that never
// waited does not look.
class WaitPollEndTest : public WaitPollTest, public ::testing::WithParamInterface< bool >
{
};

TEST_P( WaitPollEndTest, ANotifiedConditionEndsTheWaitBeforeThePollIsDueAfterOneLook )
{
	const bool leave = GetParam();
	g_leaveAfter = leave ? 1 : 0;
	const WaitPoll poll( &pollCounting );
	bool ready = false;
	std::thread notifier( [ & ] {
		std::this_thread::sleep_for( 20ms );
		{
			std::lock_guard< std::mutex > lock( g_mutex );
			ready = true;
		}
		g_cv.notify_all();
	} );
	{
		std::unique_lock< std::mutex > lock( g_mutex );
		const auto wait = [ & ] {
			return WaitPoll::waitUntil( g_cv, lock, WaitPoll::time_point::max(), [ & ] { return ready; } );
		};
		if( leave )
			EXPECT_THROW( wait(), WaitInterrupted );
		else
			EXPECT_TRUE( wait() );
		EXPECT_TRUE( lock.owns_lock() );
		EXPECT_EQ( g_polls, 1 );
		// Nothing to wait for: no look.
		EXPECT_TRUE( WaitPoll::waitUntil( g_cv, lock, WaitPoll::time_point::max(), [ & ] { return ready; } ) );
		EXPECT_EQ( g_polls, 1 );
	}
	notifier.join();
	EXPECT_TRUE( g_lockFree ) << "the poll ran with the waiter's lock held";
}

INSTANTIATE_TEST_SUITE_P( StayOrLeave, WaitPollEndTest, ::testing::Bool() );

TEST_F( WaitPollTest, WithoutAPollNothingRunsAndNothingLeaves )
{
	{
		const WaitPoll poll( &pollCounting );
	}  // the one before (none) comes back
	g_leaveAfter = 1;
	std::unique_lock< std::mutex > lock( g_mutex );
	EXPECT_FALSE( WaitPoll::waitUntil( g_cv, lock, std::chrono::steady_clock::now() + 250ms, [] { return false; } ) );
	EXPECT_NO_THROW( WaitPoll::check() );
	EXPECT_EQ( g_polls, 0 );
}

TEST_F( WaitPollTest, EachThreadHasItsOwnPoll )
{
	g_leaveAfter = 1;
	const WaitPoll poll( &pollCounting );
	std::thread other( [] {
		std::unique_lock< std::mutex > lock( g_mutex );
		EXPECT_FALSE( WaitPoll::waitUntil( g_cv, lock, std::chrono::steady_clock::now() + 250ms, [] { return false; } ) );
	} );
	other.join();
	EXPECT_EQ( g_polls, 0 );
	std::this_thread::sleep_for( WaitPoll::kSlice );
	EXPECT_THROW( WaitPoll::check(), WaitInterrupted );
}
