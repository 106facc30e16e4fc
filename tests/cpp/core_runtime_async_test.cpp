#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Serving/kx_core_runtime_async.h"
#include "support/kx_start_refusal.h"
#include "support/kx_success_cases.h"
#include "support/kx_test_support.h"

using namespace KX;

namespace
{

std::string model( const json &device = json::object() )
{
	json p = { { "ConfigVersion", 8 }, { "DEVICE", json::array( { { { "DeviceType", "DUMMY" } } } ) },
		{ "MODEL_PARAMETERS", json::array( { { { "ModelPath", "m1.bin" } } } ) } };
	p[ "DEVICE" ][ 0 ].update( device );
	return p.dump();
}

// One input tensor holding the text.
BasicTensorVector frame( const std::string &text )
{
	BasicTensor t( 0, "", { text.size() }, KX_INT8 );
	std::copy( text.begin(), text.end(), static_cast< char * >( t.data() ) );
	BasicTensorVector v;
	v.push_back( std::move( t ) );
	return v;
}

// Keeps every delivered result with its frame information.
struct Collector
{
	std::mutex mutex;
	std::vector< std::pair< json, std::string > > calls;

	CoreRuntimeAsync::callback_t callback()
	{
		return [ this ]( json &&result, const std::string &info ) {
			std::lock_guard< std::mutex > lock( mutex );
			calls.emplace_back( std::move( result ), info );
		};
	}
	size_t size()
	{
		std::lock_guard< std::mutex > lock( mutex );
		return calls.size();
	}
};

// A Collector whose deliveries wait until release().
struct HeldCollector : Collector
{
	std::promise< void > released;
	std::shared_future< void > go = released.get_future().share();

	CoreRuntimeAsync::callback_t callback()
	{
		return [ this, collect = Collector::callback() ]( json &&result, const std::string &info ) {
			go.wait();
			collect( std::move( result ), info );
		};
	}
	void release() { released.set_value(); }
};

bool post( CoreRuntimeAsync &rt, const std::string &text, const std::string &info = "" )
{
	BasicTensorVector f = frame( text );
	return rt.predict( f, info );
}

// Whether the exception text of `fn` contains `text`.
template< typename Fn >
bool throwsWith( Fn &&fn, const std::string &text )
{
	return kxtest::whatOf< std::exception >( fn ).find( text ) != std::string::npos;
}

}  // namespace

TEST( CoreRuntimeAsync, ResultsArriveInOrderPairedWithTheirFrameInformation )
{
	Collector got;
	{
		CoreRuntimeAsync rt( model(), got.callback(), 4, false, 10000 );
		for( int i = 0; i < 200; i++ )
			ASSERT_TRUE( post( rt, std::to_string( i ), "f" + std::to_string( i ) ) );
		rt.wait();
		EXPECT_EQ( rt.outstandingResultsCountGet(), 0 );
		EXPECT_EQ( rt.lastError(), "" );
	}
	ASSERT_EQ( got.calls.size(), 200u );
	for( int i = 0; i < 200; i++ )
	{
		EXPECT_EQ( got.calls[ i ].first, i );
		EXPECT_EQ( got.calls[ i ].second, "f" + std::to_string( i ) );
	}
}

// A frame of another tensor count than the model's inputs is refused before anything is queued:
// accepted, it would leave a count of outstanding frames that no result ever settles, and pair
// later frames with the wrong tensors.
TEST( CoreRuntimeAsync, FramesOfAnotherTensorCountAreRefused )
{
	struct Case
	{
		size_t inputs, tensors;
	};
	for( const Case &c : std::vector< Case >{ { 1, 0 }, { 1, 2 }, { 2, 1 }, { 2, 3 } } )
	{
		json params = json::parse( model() );
		params[ "PRE_PROCESS" ] = json::array();
		for( size_t i = 0; i < c.inputs; i++ )
			params[ "PRE_PROCESS" ].push_back( json::object() );
		Collector got;
		auto rt = std::make_unique< CoreRuntimeAsync >( params.dump(), got.callback(), 8, false, 10000 );
		const auto tensors = [ & ]( size_t count ) {
			BasicTensorVector f;
			for( size_t i = 0; i < count; i++ )
				f.push_back( std::move( frame( std::to_string( i ) )[ 0 ] ) );
			return f;
		};
		BasicTensorVector wrong = tensors( c.tensors );
		const std::string what = kxtest::whatOf< KXException >( [ & ] { rt->predict( wrong, "refused" ); } );
		if( what == "<no exception>" )
		{
			ADD_FAILURE() << c.tensors << " tensors taken for " << c.inputs << " inputs";
			rt.release();  // its count can never settle: destroying it would wait for good
			continue;
		}
		EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Incorrect value of parameter\n" ),
			"predict: frame holds " + std::to_string( c.tensors ) + " tensors, model 'm1' takes " +
				std::to_string( c.inputs ) + " inputs" );
		EXPECT_EQ( rt->outstandingResultsCountGet(), 0 );

		BasicTensorVector right = tensors( c.inputs );
		EXPECT_TRUE( rt->predict( right, "taken" ) );
		rt->wait();
		rt.reset();
		ASSERT_EQ( got.calls.size(), 1u );
		EXPECT_EQ( got.calls[ 0 ].first, c.inputs == 1 ? json( 0 ) : json::array( { 0, 1 } ) );
		EXPECT_EQ( got.calls[ 0 ].second, "taken" );
	}
}

TEST( CoreRuntimeAsync, PredictWithoutCallbackRaises )
{
	CoreRuntimeAsync rt( model(), nullptr, 8, false, 1000 );
	EXPECT_TRUE( throwsWith( [ & ] { post( rt, "1" ); }, "Cannot do asynchronous inference: result callback is not set" ) );
	EXPECT_EQ( rt.outstandingResultsCountGet(), 0 );
}

TEST( CoreRuntimeAsync, FailedFrameStopsTheRuntime )
{
	Collector got;
	CoreRuntimeAsync rt( model( { { "SimulateFail", 1 } } ), got.callback(), 8, false, 10000 );
	EXPECT_TRUE( post( rt, "1" ) );
	try
	{
		rt.wait();
		FAIL() << "wait did not throw";
	}
	catch( const std::runtime_error &e )
	{
		EXPECT_NE( std::string( e.what() ).find( "Simulated error" ), std::string::npos );
		EXPECT_EQ( rt.lastError(), e.what() );
	}
	// Refused with the failure's text, and nothing queued.
	EXPECT_EQ( kxtest::whatOf< std::runtime_error >( [ & ] { post( rt, "2" ); } ), rt.lastError() );
	EXPECT_EQ( rt.outstandingResultsCountGet(), 0 );
	EXPECT_EQ( got.size(), 1u );
}

// The frames in flight when a frame fails are delivered, each with its own result; every frame
// posted once the failure is recorded raises its text instead of being taken.
TEST( CoreRuntimeAsync, FramesInFlightAfterAFailedOneAreDelivered )
{
	Collector got;
	CoreRuntimeAsync rt( model( { { "SimulateTime_ms", 20 } } ), got.callback(), 16, false, 10000 );
	// Ten frames of 20 ms each: all are queued before the failed one is answered.
	for( int i = 0; i < 10; i++ )
		ASSERT_TRUE( post( rt, i == 3 ? "not json" : std::to_string( i ), std::to_string( i ) ) );
	const std::string what = kxtest::whatOf< std::runtime_error >( [ & ] { rt.wait(); } );
	EXPECT_NE( what.find( "parse error" ), std::string::npos ) << what;
	EXPECT_EQ( rt.lastError(), what );
	ASSERT_EQ( got.size(), 10u );
	for( int i = 0; i < 10; i++ )
	{
		EXPECT_EQ( got.calls[ i ].second, std::to_string( i ) );
		if( i == 3 )
			EXPECT_EQ( got.calls[ i ].first.value( "msg", "" ), what );
		else
			EXPECT_EQ( got.calls[ i ].first, i );
	}
	EXPECT_EQ( kxtest::whatOf< std::runtime_error >( [ & ] { post( rt, "10", "10" ); } ), what );
	EXPECT_EQ( rt.outstandingResultsCountGet(), 0 );
	EXPECT_EQ( got.size(), 10u );
}

// A cycle that ended (it could not start: no device in the mask) answers no frame: the first
// one gets the cycle's error, and the others posted meanwhile an error result each, so none is
// left without a callback; wait raises the cycle's error.
TEST( CoreRuntimeAsync, FramesACycleNeverTookGetErrorResults )
{
	HeldCollector got;
	{
		// The first delivery waits until all three frames are queued.
		CoreRuntimeAsync rt( model( { { "DeviceMask", 8 } } ), got.callback(), 8, false, 10000 );
		for( int i = 0; i < 3; i++ )
			EXPECT_TRUE( post( rt, std::to_string( i ), std::to_string( i ) ) );
		got.release();
		const std::string what = kxtest::whatOf< std::runtime_error >( [ & ] { rt.wait(); } );
		EXPECT_NE( what.find( "does not refer to any device" ), std::string::npos ) << what;
		EXPECT_EQ( rt.outstandingResultsCountGet(), 0 );
		EXPECT_EQ( kxtest::whatOf< std::runtime_error >( [ & ] { post( rt, "3" ); } ), what );
	}
	ASSERT_EQ( got.size(), 3u );
	for( int i = 0; i < 3; i++ )
	{
		EXPECT_EQ( got.calls[ i ].second, std::to_string( i ) );
		EXPECT_FALSE( got.calls[ i ].first.value( "success", true ) );
	}
	EXPECT_NE( got.calls[ 2 ].first.value( "msg", "" ).find( "Inference process is terminated unexpectedly having 2 frames" ),
		std::string::npos );
}

// A cycle whose k-th processor thread cannot start runs no processor: the frames posted get the
// start's error and then error results, each with its own frame information, whichever k.
TEST( CoreRuntimeAsync, ACycleWhoseThreadCannotStartAnswersEveryFrameWithItsOwnInformation )
{
	constexpr int kThreads = 4;  // two devices, two processors each
	for( int k = 0; k < kThreads; k++ )
	{
		HeldCollector got;
		{
			// Processor threads are started on the runner's thread, the others on this one.
			const kxtest::StartRefusalAfter refusal( k, kxtest::StartRefusalAfter::Asked::Elsewhere );
			CoreRuntimeAsync rt( model( { { "DeviceMask", 3 } } ), got.callback(), 8, false, 10000 );
			for( int i = 0; i < 4; i++ )
				EXPECT_TRUE( post( rt, std::to_string( i ), std::to_string( i ) ) );
			got.release();
			const std::string what = kxtest::whatOf< std::runtime_error >( [ & ] { rt.wait(); } );
			EXPECT_NE( what.find( kxtest::kStartRefused ), std::string::npos ) << k << ": " << what;
			EXPECT_TRUE( refusal.refused() ) << k;
		}
		ASSERT_EQ( got.size(), 4u ) << k;
		for( int i = 0; i < 4; i++ )
		{
			EXPECT_EQ( got.calls[ i ].second, std::to_string( i ) );
			EXPECT_FALSE( got.calls[ i ].first.value( "success", true ) ) << k << ": " << got.calls[ i ].first;
		}
	}
}

TEST( CoreRuntimeAsync, FullQueueTimesOutAndDepthZeroNeverWaits )
{
	Collector got;
	{
		CoreRuntimeAsync rt( model( { { "SimulateTime_ms", 300 } } ), got.callback(), 2, false, 50 );
		EXPECT_TRUE( post( rt, "1" ) );
		EXPECT_TRUE( post( rt, "2" ) );
		EXPECT_TRUE( throwsWith( [ & ] { post( rt, "3" ); }, "Timeout waiting for space in inference queue" ) );
	}
	{
		// A time-out of 0 allows no wait at all: any wait for room would raise.
		CoreRuntimeAsync rt( model( { { "SimulateTime_ms", 20 } } ), got.callback(), 0, false, 0 );
		for( int i = 0; i < 20; i++ )
			EXPECT_TRUE( post( rt, "1" ) );
	}
}

TEST( CoreRuntimeAsync, DestructionDeliversEveryOutstandingResult )
{
	Collector got;
	{
		CoreRuntimeAsync rt( model( { { "SimulateTime_ms", 5 } } ), got.callback(), 32, false, 10000 );
		for( int i = 0; i < 20; i++ )
			post( rt, std::to_string( i ) );
	}
	EXPECT_EQ( got.calls.size(), 20u );
}

TEST( CoreRuntimeAsync, FramesDroppedGetErrorResultsAndTheEndWaitsForNoneOfThem )
{
	Collector got;
	std::chrono::steady_clock::duration posting{};
	{
		// One processor: it takes a frame at most every 100 ms until the drop.
		const auto start = std::chrono::steady_clock::now();
		CoreRuntimeAsync rt( model( { { "SimulateTime_ms", 100 }, { "DeviceMask", 1 }, { "ThreadPackSize", 1 } } ),
			got.callback(), 64, false, 10000 );
		for( int i = 0; i < 40; i++ )
			ASSERT_TRUE( post( rt, json{ { "frame", i } }.dump(), std::to_string( i ) ) );
		rt.framesDrop();
		posting = std::chrono::steady_clock::now() - start;
	}
	// Every frame has its result in order, processed (its own object back) or dropped; the frames
	// the processor could not have taken before the drop were all dropped, however long the
	// posting took.
	ASSERT_EQ( got.calls.size(), 40u );
	size_t dropped = 0;
	for( size_t i = 0; i < got.calls.size(); i++ )
	{
		const json &result = got.calls[ i ].first;
		EXPECT_EQ( got.calls[ i ].second, std::to_string( i ) );
		ASSERT_TRUE( result.is_object() ) << result;
		if( !result.value( "success", true ) )
			dropped++;
		else
		{
			EXPECT_EQ( result, ( json{ { "frame", i } } ) );
			EXPECT_EQ( dropped, 0u ) << "a frame processed after one dropped";
		}
	}
	const size_t taken = 2 + size_t( posting / std::chrono::milliseconds( 100 ) );
	EXPECT_GE( dropped + std::min< size_t >( taken, 40 ), 40u ) << "posting took " << posting.count();
}

// A cycle that cannot start delivers its error before any frame information was queued; the
// destructor must not leave the result thread waiting for one.
TEST( CoreRuntimeAsync, CycleErrorWithoutFrameDoesNotHoldTheDestructor )
{
	Collector got;
	std::chrono::steady_clock::time_point start;
	{
		// A time-out far beyond the bound below: a destructor that waited for it fails too. The
		// error waits for a frame information on the result thread by the end of the sleep.
		CoreRuntimeAsync rt( model( { { "DeviceMask", 8 } } ), got.callback(), 8, false, 300000 );
		std::this_thread::sleep_for( std::chrono::milliseconds( 200 ) );
		start = std::chrono::steady_clock::now();
	}
	EXPECT_LT( std::chrono::steady_clock::now() - start, std::chrono::seconds( 30 ) );
	ASSERT_EQ( got.calls.size(), 1u );
	EXPECT_FALSE( got.calls[ 0 ].first.value( "success", true ) );
}

TEST( CoreRuntimeAsync, ErrorResultWithoutMessageIsUnspecified )
{
	Collector got;
	CoreRuntimeAsync rt( model(), got.callback(), 8, false, 10000 );
	// The simulated device returns the frame's JSON as its result.
	post( rt, R"({"success": false})" );
	EXPECT_TRUE( throwsWith( [ & ] { rt.wait(); }, "unspecified error" ) );
	EXPECT_EQ( rt.lastError(), "unspecified error" );
}

// A result is the runtime's failure only when its "success" is the boolean false.
TEST( CoreRuntimeAsync, OnlyABooleanFalseSuccessFailsTheRuntime )
{
	for( const kxtest::SuccessCase &c : kxtest::successCases() )
	{
		Collector got;
		CoreRuntimeAsync rt( model(), got.callback(), 8, false, 10000 );
		std::vector< std::pair< json, std::string > > expected = { { json::array( { 1 } ), "first" },
			{ json::parse( c.frame ), "second" } };
		ASSERT_TRUE( post( rt, "[1]", "first" ) );
		ASSERT_TRUE( post( rt, c.frame, "second" ) );
		if( c.error.empty() )
		{
			// A failure would refuse this frame.
			ASSERT_TRUE( post( rt, "[3]", "third" ) ) << c.frame;
			expected.emplace_back( json::array( { 3 } ), "third" );
			rt.wait();
			EXPECT_EQ( rt.lastError(), "" ) << c.frame;
		}
		else
		{
			EXPECT_TRUE( throwsWith( [ & ] { rt.wait(); }, c.error ) ) << c.frame;
			EXPECT_EQ( rt.lastError(), c.error );
		}
		EXPECT_EQ( got.calls, expected ) << c.frame;
	}
}

TEST( CoreRuntimeAsync, SetCallbackWhileResultsFlow )
{
	std::atomic< int > delivered{ 0 };
	std::atomic< bool > done{ false };
	CoreRuntimeAsync rt( model(), nullptr, 16, false, 10000 );
	// A callback that owns state of its own: a stale copy must stay valid while it runs.
	auto make = [ & ]( int tag ) {
		auto state = std::make_shared< std::vector< int > >( 64, tag );
		return [ &delivered, state ]( json &&, const std::string & ) {
			int sum = 0;
			for( int v : *state )
				sum += v;
			( void )sum;
			delivered++;
		};
	};
	rt.setCallback( make( 0 ) );
	std::thread replacer( [ & ] {
		for( int i = 1; i <= 1000; i++ )
			rt.setCallback( make( i ) );
		done = true;
	} );
	int posted = 0;
	while( !done || posted < 100 )
	{
		ASSERT_TRUE( post( rt, std::to_string( posted ) ) );
		posted++;
	}
	replacer.join();
	rt.wait();
	EXPECT_EQ( delivered.load(), posted );
}

// The callback drops the last reference to its own runtime: the destructor runs on the result
// thread, which it cannot join. The process lives on, results still outstanding are dropped, and
// the thread ends by itself without touching the destroyed object.
TEST( CoreRuntimeAsync, LastReferenceDroppedByItsOwnCallback )
{
	for( int frames : { 1, 6 } )
	{
		std::mutex holderMutex;
		std::shared_ptr< CoreRuntimeAsync > holder;
		std::promise< void > go, destroyed;
		std::shared_future< void > goFuture = go.get_future().share();
		std::atomic< int > calls{ 0 };
		auto callback = [ & ]( json &&, const std::string & ) {
			if( calls++ != 0 )
				return;
			goFuture.wait();
			std::shared_ptr< CoreRuntimeAsync > last;
			{
				std::lock_guard< std::mutex > lock( holderMutex );
				last = std::move( holder );
			}
			last.reset();
			destroyed.set_value();
		};
		auto rt = std::make_shared< CoreRuntimeAsync >(
			model( { { "SimulateTime_ms", 10 } } ), callback, 8, false, 10000 );
		const std::weak_ptr< CoreRuntimeAsync > weak = rt;
		for( int i = 0; i < frames; i++ )
			ASSERT_TRUE( post( *rt, std::to_string( i ) ) );
		{
			std::lock_guard< std::mutex > lock( holderMutex );
			holder = std::move( rt );
		}
		go.set_value();
		ASSERT_EQ( destroyed.get_future().wait_for( std::chrono::seconds( 10 ) ), std::future_status::ready )
			<< frames << " frames";
		EXPECT_TRUE( weak.expired() );
		std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );
		EXPECT_EQ( calls.load(), 1 ) << frames << " frames: results delivered after the destruction";
	}
}

// From the callback, a wait for the results and a post into a full queue would wait for the very
// thread that runs the callback: both raise at once, and the runtime goes on.
TEST( CoreRuntimeAsync, CallsFromTheCallbackThatWouldWaitForItRaiseAtOnce )
{
	struct Attempt
	{
		std::string text;
		std::chrono::steady_clock::duration took;
	};
	std::vector< Attempt > attempts;
	std::promise< void > posted;
	std::shared_future< void > postedFuture = posted.get_future().share();
	CoreRuntimeAsync *self = nullptr;
	std::atomic< int > calls{ 0 };
	Collector got;
	auto collect = got.callback();
	// Depth 1: while the callback runs for the first frame, the second one fills the queue.
	// A time-out far beyond the bound below: a call that waited for it fails.
	CoreRuntimeAsync rt( model(), nullptr, 1, false, 300000 );
	self = &rt;
	rt.setCallback( [ & ]( json &&result, const std::string &info ) {
		if( calls++ == 0 )
		{
			postedFuture.wait();
			const std::vector< std::function< void() > > tries = { [ & ] { self->wait(); },
				[ & ] { post( *self, "9", "from the callback" ); } };
			for( const auto &attempt : tries )
			{
				const auto begin = std::chrono::steady_clock::now();
				const std::string text = kxtest::whatOf< std::exception >( attempt );
				attempts.push_back( { text, std::chrono::steady_clock::now() - begin } );
			}
		}
		collect( std::move( result ), info );
	} );
	ASSERT_TRUE( post( rt, "1", "a" ) );
	ASSERT_TRUE( post( rt, "2", "b" ) );
	posted.set_value();
	rt.wait();
	ASSERT_EQ( attempts.size(), 2u );
	const char *const expected[] = { "Cannot wait for inference completion: called from the result callback",
		"Cannot wait for space in inference queue: called from the result callback" };
	for( size_t i = 0; i < attempts.size(); i++ )
	{
		EXPECT_NE( attempts[ i ].text.find( expected[ i ] ), std::string::npos ) << attempts[ i ].text;
		EXPECT_LT( attempts[ i ].took, std::chrono::seconds( 30 ) ) << expected[ i ];
	}
	ASSERT_EQ( got.size(), 2u );
	EXPECT_EQ( got.calls[ 1 ].second, "b" );
	EXPECT_EQ( rt.lastError(), "" );
}

// Threads posting into a full queue while the callback posts too: every frame is queued whole
// (its information with its tensors), and a callback's post into the full queue is refused
// instead of waiting for its own thread.
TEST( CoreRuntimeAsync, FramesOfSeveralThreadsAndTheCallbackStayPaired )
{
	std::atomic< int > mismatched{ 0 }, refused{ 0 }, chained{ 0 }, failedPosts{ 0 };
	CoreRuntimeAsync *self = nullptr;
	CoreRuntimeAsync rt( model(), nullptr, 2, false, 5000 );
	self = &rt;
	rt.setCallback( [ & ]( json &&result, const std::string &info ) {
		if( !result.is_string() || result.get< std::string >() != info )
			mismatched++;
		if( info.rfind( "chained", 0 ) == 0 )
			return;
		try
		{
			if( post( *self, "\"chained" + info + "\"", "chained" + info ) )
				chained++;
		}
		catch( const std::exception & )
		{
			refused++;
		}
	} );
	std::vector< std::thread > threads;
	for( int t = 0; t < 3; t++ )
		threads.emplace_back( [ &, t ] {
			for( int i = 0; i < 100; i++ )
			{
				const std::string info = std::to_string( t ) + "-" + std::to_string( i );
				try
				{
					post( rt, "\"" + info + "\"", info );
				}
				catch( const std::exception & )
				{
					failedPosts++;
				}
			}
		} );
	for( std::thread &thread : threads )
		thread.join();
	rt.wait();
	EXPECT_EQ( failedPosts.load(), 0 );
	EXPECT_EQ( mismatched.load(), 0 );
	EXPECT_EQ( chained.load() + refused.load(), 300 );
	EXPECT_EQ( rt.outstandingResultsCountGet(), 0 );
}

// With drop-oldest a full queue refuses the new frame whole: the frames in flight keep their own
// frame information, every accepted frame is answered, and the queue takes frames again once
// there is room.
TEST( CoreRuntimeAsync, DropOldestRefusesAFrameOfAFullQueueWhole )
{
	Collector got;
	std::vector< bool > accepted;
	{
		CoreRuntimeAsync rt( model( { { "SimulateTime_ms", 300 } } ), got.callback(), 2, true, 10000 );
		for( int i = 0; i < 6; i++ )
			accepted.push_back( post( rt, std::to_string( i ), "f" + std::to_string( i ) ) );
		rt.wait();
		EXPECT_EQ( rt.outstandingResultsCountGet(), 0 );
		accepted.push_back( post( rt, "6", "f6" ) );
		rt.wait();
		EXPECT_EQ( rt.lastError(), "" );
	}
	// The first result arrives long after the burst: the third post met a full queue.
	ASSERT_EQ( accepted.size(), 7u );
	EXPECT_TRUE( accepted[ 0 ] && accepted[ 1 ] );
	EXPECT_FALSE( accepted[ 2 ] );
	EXPECT_TRUE( accepted[ 6 ] ) << "room again once the queue drained";
	std::vector< int > expected;
	for( int i = 0; i < 7; i++ )
		if( accepted[ i ] )
			expected.push_back( i );
	ASSERT_EQ( got.calls.size(), expected.size() );
	for( size_t k = 0; k < expected.size(); k++ )
	{
		EXPECT_EQ( got.calls[ k ].first, expected[ k ] );
		EXPECT_EQ( got.calls[ k ].second, "f" + std::to_string( expected[ k ] ) ) << "result " << got.calls[ k ].first;
	}
}
