#include "Utilities/kx_host_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// A host's starter stand-in: takes every run and starts it on a thread of its own, noted; or
// declines, or fails with s_answer.
std::vector< std::thread > s_hostThreads;
std::atomic< int > s_started{ 0 };
int s_answer = KX::HostThread::kStarted;
const char *s_refusal = "";  // the host's own reason given with a failing answer, if not empty

int hostStarter( std::function< void() > &run )
{
	if( *s_refusal != '\0' )
		KX::HostThread::refusalReasonSet( s_refusal );
	if( s_answer != KX::HostThread::kStarted )
		return s_answer;
	s_started++;
	s_hostThreads.emplace_back( std::move( run ) );
	return KX::HostThread::kStarted;
}

class HostThreadTest : public ::testing::TestWithParam< bool >
{
protected:
	void SetUp() override
	{
		s_answer = KX::HostThread::kStarted;
		s_started = 0;
		KX::HostThread::starterSet( GetParam() ? &hostStarter : nullptr );
	}
	void TearDown() override
	{
		KX::HostThread::starterSet( nullptr );
		for( std::thread &t : s_hostThreads )
			t.join();
		s_hostThreads.clear();
	}
};

TEST_P( HostThreadTest, JoinWaitsForTheBodyAndItsCaptures )
{
	std::promise< void > go;
	auto released = go.get_future().share();
	auto captured = std::make_shared< int >( 1 );
	std::weak_ptr< int > watch = captured;
	KX::HostThread thread( [ released, captured = std::move( captured ) ] { released.wait(); }, KX::HostThread::Host::May );
	EXPECT_TRUE( thread.joinable() );
	EXPECT_FALSE( thread.waitFor( 0ms ) );
	EXPECT_FALSE( thread.waitFor( 20ms ) );
	go.set_value();
	thread.join();
	EXPECT_FALSE( thread.joinable() );
	EXPECT_TRUE( watch.expired() );
	EXPECT_EQ( s_started.load(), GetParam() ? 1 : 0 );
}

TEST_P( HostThreadTest, GetRaisesWhatTheBodyThrew )
{
	KX::HostThread thread( [] { throw std::runtime_error( "body failed" ); }, KX::HostThread::Host::May );
	EXPECT_TRUE( thread.waitFor( 10s ) );
	EXPECT_TRUE( thread.waitFor( 0ms ) );
	try
	{
		thread.get();
		FAIL() << "get() returned";
	}
	catch( const std::runtime_error &e )
	{
		EXPECT_STREQ( e.what(), "body failed" );
	}
	EXPECT_FALSE( thread.joinable() );
}

TEST_P( HostThreadTest, DetachedAndMovedThreadsRunToTheEnd )
{
	std::promise< void > ran;
	auto over = ran.get_future();
	{
		KX::HostThread first( [ &ran ] { ran.set_value(); }, KX::HostThread::Host::May );
		KX::HostThread second;
		second = std::move( first );
		EXPECT_FALSE( first.joinable() );
		EXPECT_TRUE( second.joinable() );
	}  // detached by its destructor
	EXPECT_EQ( over.wait_for( 10s ), std::future_status::ready );
}

INSTANTIATE_TEST_SUITE_P( Starter, HostThreadTest, ::testing::Values( false, true ),
	[]( const ::testing::TestParamInfo< bool > &info ) { return info.param ? "Host" : "Plain"; } );

// Whether the starter saw a thread: only one that may enter the host, and only when it takes it.
TEST( HostThread, AThreadGoesToTheStarterOnlyWhenItMayEnterTheHostAndIsTaken )
{
	struct Case
	{
		KX::HostThread::Host host;
		int answer;
		int started;
	};
	const Case cases[] = {
		{ KX::HostThread::Host::May, KX::HostThread::kStarted, 1 },
		{ KX::HostThread::Host::May, KX::HostThread::kDeclined, 0 },
		{ KX::HostThread::Host::Never, KX::HostThread::kStarted, 0 },
	};
	for( const Case &c : cases )
	{
		s_answer = c.answer;
		s_started = 0;
		KX::HostThread::starterSet( &hostStarter );
		std::atomic< bool > ran{ false };
		KX::HostThread thread( [ &ran ] { ran = true; }, c.host );
		thread.join();
		KX::HostThread::starterSet( nullptr );
		for( std::thread &t : s_hostThreads )
			t.join();
		s_hostThreads.clear();
		EXPECT_TRUE( ran.load() );
		EXPECT_EQ( s_started.load(), c.started );
	}
	s_answer = KX::HostThread::kStarted;
}

// A failed start raises the system's reason, or the host's own where its starter gives one; a
// reason left on the thread by an earlier start is not taken for the next one's.
TEST( HostThread, AStartThatFailsRaisesTheReasonAndLetsTheBodyGo )
{
	struct Case
	{
		int answer;
		const char *refusal;
		const char *stale;  // set on the thread before the start
		const char *text;
	};
	const Case cases[] = {
		{ EAGAIN, "", "", "cannot start a thread: Resource temporarily unavailable" },
		{ ENOMEM, "", "", "cannot start a thread: Cannot allocate memory" },
		{ EAGAIN, "can't create new thread at interpreter shutdown", "",
			"cannot start a thread: can't create new thread at interpreter shutdown" },
		{ EAGAIN, "", "an earlier refusal", "cannot start a thread: Resource temporarily unavailable" },
	};
	KX::HostThread::starterSet( &hostStarter );
	for( const Case &c : cases )
	{
		s_answer = c.answer;
		s_refusal = c.refusal;
		if( *c.stale != '\0' )
			KX::HostThread::refusalReasonSet( c.stale );
		auto captured = std::make_shared< int >( 1 );
		std::weak_ptr< int > watch = captured;
		bool ran = false;
		try
		{
			KX::HostThread thread( [ &ran, captured = std::move( captured ) ] { ran = true; }, KX::HostThread::Host::May );
			ADD_FAILURE() << "the thread started";
			thread.join();
		}
		catch( const std::system_error &e )
		{
			EXPECT_EQ( e.code().value(), c.answer );
			EXPECT_STREQ( e.what(), c.text );
		}
		EXPECT_FALSE( ran );
		EXPECT_TRUE( watch.expired() );
		EXPECT_EQ( KX::HostThread::refusalReasonTake(), "" ) << "a reason left behind";
	}
	KX::HostThread::starterSet( nullptr );
	s_answer = KX::HostThread::kStarted;
	s_refusal = "";
}

// The start check fails plain and host starts alike with its errno, before the starter sees them.
TEST( HostThread, AStartCheckRefusesEveryKindOfStart )
{
	s_answer = KX::HostThread::kStarted;
	s_started = 0;
	KX::HostThread::starterSet( &hostStarter );
	KX::HostThread::startCheckSet( []( KX::HostThread::Host ) { return EAGAIN; } );
	for( const auto host : { KX::HostThread::Host::Never, KX::HostThread::Host::May } )
	{
		bool ran = false;
		try
		{
			KX::HostThread thread( [ &ran ] { ran = true; }, host );
			ADD_FAILURE() << "the thread started";
			thread.join();
		}
		catch( const std::system_error &e )
		{
			EXPECT_EQ( e.code().value(), EAGAIN );
		}
		EXPECT_FALSE( ran );
	}
	KX::HostThread::startCheckSet( nullptr );
	KX::HostThread::starterSet( nullptr );
	EXPECT_EQ( s_started.load(), 0 );
}

}  // namespace
