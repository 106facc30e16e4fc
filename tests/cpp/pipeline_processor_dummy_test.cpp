#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Runtime/kx_abort_signal.h"
#include "Core/Runtime/kx_device_turns.h"
#include "Core/Runtime/kx_pipeline_processor_dummy.h"
#include "Core/Runtime/kx_pipeline_processor_factory.h"
#include "Core/Runtime/kx_resource_allocator.h"
#include "support/kx_device_holder.h"
#include "support/kx_frame_stream.h"
#include "support/kx_test_support.h"
#include "support/kx_trace_test_support.h"

using namespace KX;
using kxtest::FrameStream;

namespace
{

json model( const json &device = json::object(), const json &top = json::object() )
{
	json p = { { "ConfigVersion", 8 }, { "DEVICE", json::array( { device } ) },
		{ "MODEL_PARAMETERS", json::array( { { { "ModelPath", "m1.bin" } } } ) } };
	p[ "DEVICE" ][ 0 ][ "DeviceType" ] = "DUMMY";
	p.update( top );
	return p;
}

struct RunOutcome
{
	CorePipelineProcessorIf::EXEC_STATUS status;
	std::vector< FrameStream::Record > records;
};

// Runs a simulated-device processor on group `mask` over the frames.
RunOutcome runOver( const json &params, std::vector< std::string > texts, uint64_t mask = 1,
	std::function< void( CorePipelineProcessorDummy &, int ) > onRead = {} )
{
	auto processor = std::make_shared< CorePipelineProcessorDummy >( params, 1 );
	auto stream = std::make_shared< FrameStream >( std::move( texts ), [ &, p = processor.get() ]( int frame ) {
		if( onRead )
			onRead( *p, frame );
	} );
	processor->setup( stream, mask );
	const auto status = processor->run();
	return { status, stream->records() };
}

std::string msgOf( const FrameStream::Record &r )
{
	return r.value.value( "msg", std::string( "<no error>" ) );
}

// A stream that records the simulated times spent in it and cuts them short once `aborted` is
// raised.
struct WaitingStream : FrameStream
{
	struct Wait
	{
		long long ms;
		bool whole;  // false: cut short
		bool operator==( const Wait &o ) const { return ms == o.ms && whole == o.whole; }
	};

	using FrameStream::FrameStream;

	bool abortableWait( std::chrono::milliseconds duration ) override
	{
		const bool whole = aborted.waitFor( duration );
		std::lock_guard< std::mutex > lock( m_waitsMutex );
		m_waits.push_back( { duration.count(), whole } );
		return whole;
	}

	std::vector< Wait > waits()
	{
		std::lock_guard< std::mutex > lock( m_waitsMutex );
		return m_waits;
	}

	AbortSignal aborted;

private:
	std::mutex m_waitsMutex;  // guards m_waits
	std::vector< Wait > m_waits;
};

void PrintTo( const WaitingStream::Wait &w, std::ostream *os )
{
	*os << w.ms << " ms" << ( w.whole ? "" : " cut short" );
}

}  // namespace

TEST( CorePipelineProcessorDummy, FactoryMakesItForDummyWhateverTheAgent )
{
	for( const char *agent : { "Default", "T4Z", "Other", "" } )
	{
		json params = model();
		params[ "DEVICE" ][ 0 ][ "RuntimeAgent" ] = agent;
		const auto processor = CorePipelineProcessorFactory::createProcessor( params, 3 );
		EXPECT_TRUE( std::dynamic_pointer_cast< CorePipelineProcessorDummy >( processor ) ) << agent;
	}
	json xpu = model();
	xpu[ "DEVICE" ][ 0 ][ "DeviceType" ] = "XPU";
	EXPECT_FALSE( CorePipelineProcessorFactory::createProcessor( xpu, 3 ) );
}

TEST( CorePipelineProcessorDummy, DeviceNeeded )
{
	CorePipelineProcessorDummy processor( model( { { "MinDeviceCount", 2 } } ), 1 );
	DeviceTypeIndex type{ 99 };
	size_t group = 0, most = 0;
	processor.deviceNeeded( &type, &group, &most );
	EXPECT_EQ( type, CoreResourceAllocator::instance().deviceTypeFromName( "Default", "DUMMY" ) );
	EXPECT_EQ( group, 2u );
	EXPECT_EQ( most, std::numeric_limits< size_t >::max() );
	processor.deviceNeeded( nullptr, nullptr, nullptr );

	CorePipelineProcessorDummy byDefault( model(), 1 );
	byDefault.deviceNeeded( nullptr, &group, nullptr );
	EXPECT_EQ( group, 1u );
}

TEST( CorePipelineProcessorDummy, ResultsEchoTheInputsReadAsJson )
{
	struct Case
	{
		json params;
		std::vector< std::string > texts;
		std::vector< json > results;
	};
	json twoInputs = model();
	twoInputs[ "PRE_PROCESS" ] = json::array( { json::object(), json::object() } );
	json noInputs = model();
	noInputs[ "PRE_PROCESS" ] = nullptr;
	const json measured = model( json::object(), { { "MeasureTime", true } } );
	for( const Case &c : std::vector< Case >{
			 { model(), { "[1, 2]", "{\"x\": 1}", "\"s\"" }, { json::array( { 1, 2 } ), { { "x", 1 } }, "s" } },
			 { twoInputs, { "1", "[2]", "3" }, { json::array( { 1, json::array( { 2 } ) } ) } },
			 { measured, { "[1, 2]" }, { json::array( { 1, 2 } ) } },
		 } )
	{
		const RunOutcome r = runOver( c.params, c.texts );
		EXPECT_EQ( r.status, CorePipelineProcessorIf::InputEnded );
		ASSERT_EQ( r.records.size(), c.results.size() ) << c.params;
		for( size_t i = 0; i < r.records.size(); i++ )
		{
			EXPECT_EQ( r.records[ i ].frame, int( i ) );
			EXPECT_EQ( r.records[ i ].value, c.results[ i ] );
		}
	}

	// No inputs: every read gives a frame, so the stream must end by itself; one frame is enough.
	auto processor = std::make_shared< CorePipelineProcessorDummy >( noInputs, 1 );
	int reads = 0;
	auto stream = std::make_shared< FrameStream >( std::vector< std::string >{}, [ & ]( int ) {
		if( ++reads > 1 )
			processor->abort();
	} );
	processor->setup( stream, 1 );
	EXPECT_EQ( processor->run(), CorePipelineProcessorIf::Aborted );
	ASSERT_EQ( stream->records().size(), 1u );
	EXPECT_EQ( stream->records()[ 0 ].value, json::array() );
}

TEST( CorePipelineProcessorDummy, ParametersAndTimingInResults )
{
	const json params = model( { { "SimulateParams", true } } );
	EXPECT_EQ( runOver( params, { "not json" } ).records.at( 0 ).value, params );

	const RunOutcome timed = runOver( model( json::object(), { { "MeasureTime", true } } ), { "[]", "{}" } );
	ASSERT_EQ( timed.records.size(), 2u );
	const json &first = timed.records[ 0 ].value;
	ASSERT_TRUE( first.is_array() && first.size() == 1 );
	EXPECT_GE( first[ 0 ].at( "Timing" ).at( "CoreInferenceDuration_ms" ).get< double >(), 0 );
	EXPECT_EQ( first[ 0 ].size(), 1u );
	EXPECT_TRUE( timed.records[ 1 ].value.at( "Timing" ).contains( "CoreInferenceDuration_ms" ) );
}

TEST( CorePipelineProcessorDummy, FailedFramesCarryTheErrorAndTheLoopGoesOn )
{
	struct Case
	{
		json params;
		std::vector< std::string > texts;
		std::string head;     // tag and identifier line of every failed frame
		std::string message;  // the line after it
		std::vector< bool > failed;
	};
	for( const Case &c : std::vector< Case >{
			 { model( { { "SimulateFail", 1 } } ), { "1", "2" }, "[ERROR]Functionality is not implemented", "Simulated error",
				 { true, true } },
			 { model( { { "SimulateFail", 2 } } ), { "1" }, "[CRITICAL]Functionality is not implemented",
				 "Simulated critical error", { true } },
			 { model( { { "SimulateFail", 3 } } ), { "1" }, "", "", { false } },
			 { model(), { "1", "", "[1,", "2" }, "[ERROR]Parsing error", "", { false, true, true, false } },
		 } )
	{
		const RunOutcome r = runOver( c.params, c.texts );
		EXPECT_EQ( r.status, c.head.empty() ? CorePipelineProcessorIf::InputEnded : CorePipelineProcessorIf::Failed );
		ASSERT_EQ( r.records.size(), c.failed.size() ) << c.params;
		for( size_t i = 0; i < r.records.size(); i++ )
		{
			EXPECT_EQ( r.records[ i ].frame, int( i ) );
			if( !c.failed[ i ] )
			{
				EXPECT_FALSE( r.records[ i ].value.contains( "success" ) );
				continue;
			}
			const std::string msg = msgOf( r.records[ i ] );
			EXPECT_EQ( r.records[ i ].value[ "success" ], false );
			if( !c.message.empty() )
				EXPECT_EQ( kxtest::lineAfter( msg, c.head + "\n" ), c.message ) << msg;
			else
				EXPECT_EQ( msg.rfind( c.head + "\n[json.exception.parse_error.101]", 0 ), 0u ) << msg;
			EXPECT_TRUE( std::regex_search( msg,
				std::regex( "\n" + kxtest::locationPattern( "kx_pipeline_processor_dummy.cpp",
											 "KX::CorePipelineProcessorDummy::frameProcess" ) +
					"\nWhen running model 'm1'$" ) ) )
				<< msg;
		}
	}
}

TEST( CorePipelineProcessorDummy, AbortEndsTheLoopAtTheNextFrameWithoutItsResult )
{
	const RunOutcome aborted = runOver( model(), { "0", "1", "2", "3" }, 1, []( CorePipelineProcessorDummy &p, int frame ) {
		if( frame == 1 )
			p.abort();
	} );
	EXPECT_EQ( aborted.status, CorePipelineProcessorIf::Aborted );
	ASSERT_EQ( aborted.records.size(), 1u );
	EXPECT_EQ( aborted.records[ 0 ].value, 0 );

	const RunOutcome simulated = runOver( model( { { "SimulateAbort", true } } ), { "0", "1" } );
	EXPECT_EQ( simulated.status, CorePipelineProcessorIf::Aborted );
	EXPECT_TRUE( simulated.records.empty() );

	// Abort wins over earlier failures.
	const RunOutcome both = runOver( model( { { "SimulateFail", 1 } } ), { "0", "1", "2" }, 1,
		[]( CorePipelineProcessorDummy &p, int frame ) {
			if( frame == 1 )
				p.abort();
		} );
	EXPECT_EQ( both.status, CorePipelineProcessorIf::Aborted );
	EXPECT_EQ( both.records.size(), 1u );

	// An abort before run() has no effect.
	auto processor = std::make_shared< CorePipelineProcessorDummy >( model(), 1 );
	auto stream = std::make_shared< FrameStream >( std::vector< std::string >{ "1" } );
	processor->setup( stream, 1 );
	processor->abort();
	EXPECT_EQ( processor->run(), CorePipelineProcessorIf::InputEnded );
}

// The simulated time is spent in the stream's abortable wait: SimulateTime_ms truncated, else a
// hundredth of a device time-out over 100 ms, else none.
TEST( CorePipelineProcessorDummy, SimulatedTimeFollowsTheParameters )
{
	struct Case
	{
		json device;
		std::vector< long long > waitsMs;
	};
	for( const Case &c : std::vector< Case >{
			 { { { "SimulateTime_ms", 50 } }, { 50 } },
			 { { { "SimulateTime_ms", 3.7 }, { "DeviceTimeout_ms", 1000 } }, { 3 } },
			 { { { "SimulateTime_ms", 0.5 } }, {} },
			 { { { "DeviceTimeout_ms", 1000 } }, { 10 } },
			 { { { "DeviceTimeout_ms", 100 } }, {} },
			 { { { "SimulateTime_ms", -5 } }, {} },
		 } )
	{
		auto processor = std::make_shared< CorePipelineProcessorDummy >( model( c.device, { { "MeasureTime", true } } ), 1 );
		auto stream = std::make_shared< WaitingStream >( std::vector< std::string >{ "{}" } );
		processor->setup( stream, 1 );
		EXPECT_EQ( processor->run(), CorePipelineProcessorIf::InputEnded ) << c.device;
		std::vector< WaitingStream::Wait > expected;
		for( const long long ms : c.waitsMs )
			expected.push_back( { ms, true } );
		EXPECT_EQ( stream->waits(), expected ) << c.device;
		const auto records = stream->records();
		ASSERT_EQ( records.size(), 1u );
		// The inference time measured covers the simulated time.
		const double ms = records[ 0 ].value.at( "Timing" ).at( "CoreInferenceDuration_ms" ).get< double >();
		EXPECT_GE( ms, c.waitsMs.empty() ? 0 : double( c.waitsMs[ 0 ] ) ) << c.device;
	}
}

// A client may set the simulated time to weeks, outright or as a hundredth of the device
// time-out: an abort of the stream cuts it short, the frame gets no result and the group is
// unlocked. 30 s stands for it here, so that a processor deaf to the abort fails without hanging.
TEST( CorePipelineProcessorDummy, AnAbortOfTheStreamCutsTheSimulatedTimeShort )
{
	for( const json &device : { json{ { "SimulateTime_ms", 30000 } }, json{ { "DeviceTimeout_ms", 3000000 } } } )
	{
		auto processor = std::make_shared< CorePipelineProcessorDummy >( model( device ), 1 );
		auto stream = std::make_shared< WaitingStream >( std::vector< std::string >{ "1" } );
		processor->setup( stream, 1 );
		auto run = std::async( std::launch::async, [ &processor ] { return processor->run(); } );
		std::this_thread::sleep_for( std::chrono::milliseconds( 200 ) );
		stream->aborted.raise();
		EXPECT_EQ( run.get(), CorePipelineProcessorIf::Aborted ) << device;
		// The whole simulated time was spent in the stream's wait, which the abort ended.
		EXPECT_EQ( stream->waits(), ( std::vector< WaitingStream::Wait >{ { 30000, false } } ) ) << device;
		EXPECT_TRUE( stream->records().empty() ) << device;
	}
	auto &allocator = CoreResourceAllocator::instance();
	const DeviceTypeIndex dummy = allocator.deviceTypeFromName( "", "DUMMY" );
	ASSERT_TRUE( allocator.deviceLock( dummy, 1, 10000 ) );
	allocator.deviceUnlock( dummy, 1 );
}

TEST( CorePipelineProcessorDummy, BusyGroupFailsTheFrameAndLeavesNothingLocked )
{
	std::optional< kxtest::DummyDevicesHeld > held( 2 );
	const RunOutcome r = runOver( model( { { "DeviceTimeout_ms", 0 } } ), { "1" }, 3 );
	const RunOutcome timed = runOver( model( { { "DeviceTimeout_ms", 20 } } ), { "1" }, 2 );
	held.reset();

	EXPECT_EQ( r.status, CorePipelineProcessorIf::Failed );
	EXPECT_EQ( kxtest::lineAfter( msgOf( r.records.at( 0 ) ), "[ERROR]Timeout detected\n" ),
		"Fail to lock dummy device group 0x3 during 0 ms" );
	EXPECT_EQ( kxtest::lineAfter( msgOf( timed.records.at( 0 ) ), "[ERROR]Timeout detected\n" ),
		"Fail to lock dummy device group 0x2 during 20 ms" );
	// Device 0 was taken and given back: the group is free again, but for the other processes of
	// the host that may use it a while.
	auto &allocator = CoreResourceAllocator::instance();
	const DeviceTypeIndex dummy = allocator.deviceTypeFromName( "", "DUMMY" );
	ASSERT_TRUE( allocator.deviceLock( dummy, 3, 10000 ) );
	allocator.deviceUnlock( dummy, 3 );
}

// The time-out covers the wait for the turn and the device lock together: a frame whose turn
// comes late fails when its time is up, with the lock's text, and leaves no place in line.
TEST( CorePipelineProcessorDummy, TheTimeOutCoversTheTurnAndTheLockTogether )
{
	auto &allocator = CoreResourceAllocator::instance();
	auto &turns = DeviceTurns::instance();
	const DeviceTypeIndex dummy = allocator.deviceTypeFromName( "", "DUMMY" );
	const DeviceTurns::Key group{ dummy.index, 2 };

	// The turn held by another thread of the process for the whole time.
	ASSERT_TRUE( turns.take( group, -1 ) );
	const RunOutcome waited = runOver( model( { { "DeviceTimeout_ms", 20 } } ), { "1" }, 2 );
	EXPECT_EQ( kxtest::lineAfter( msgOf( waited.records.at( 0 ) ), "[ERROR]Timeout detected\n" ),
		"Fail to lock dummy device group 0x2 during 20 ms" );
	EXPECT_EQ( turns.waitingCount( group ), 0u );

	// The turn given after 1800 ms of 2000, the device held by another user throughout: the lock
	// gets what is left. A fresh 2000 ms for it would end 2000 ms after the give at the soonest.
	std::optional< kxtest::DummyDevicesHeld > held( 2 );
	std::chrono::steady_clock::time_point given;
	auto giver = std::async( std::launch::async, [ & ] {
		std::this_thread::sleep_for( std::chrono::milliseconds( 1800 ) );
		given = std::chrono::steady_clock::now();
		turns.give( group );
	} );
	const auto t0 = std::chrono::steady_clock::now();
	const RunOutcome late = runOver( model( { { "DeviceTimeout_ms", 2000 } } ), { "1" }, 2 );
	const auto ended = std::chrono::steady_clock::now();
	giver.get();
	held.reset();
	EXPECT_EQ( kxtest::lineAfter( msgOf( late.records.at( 0 ) ), "[ERROR]Timeout detected\n" ),
		"Fail to lock dummy device group 0x2 during 2000 ms" );
	EXPECT_GE( ended - t0, std::chrono::milliseconds( 2000 ) );
	EXPECT_LT( ended - given, std::chrono::milliseconds( 2000 ) );
	EXPECT_EQ( turns.waitingCount( group ), 0u );
	ASSERT_TRUE( turns.take( group, 0 ) );
	turns.give( group );
	ASSERT_TRUE( allocator.deviceLock( dummy, 2, 10000 ) );
	allocator.deviceUnlock( dummy, 2 );
}

// Two processors of a thread pack share one device: a frame read by one is not left waiting while
// the other goes through frame after frame (its result would hold back every later one in the
// ordered stream). Each turn here begins its simulated time once the other processor waits in
// line, and lasts longer than the turns' bound: the turns must then alternate, however fast the
// host.
TEST( CorePipelineProcessorDummy, AThreadPackSharesItsGroupInTurn )
{
	constexpr int kTurnMs = 2;
	static_assert( DeviceTurns::kBound < std::chrono::milliseconds( kTurnMs ) );
	struct TurnsStream : FrameStream
	{
		using FrameStream::FrameStream;

		// Called with the group held.
		bool abortableWait( std::chrono::milliseconds duration ) override
		{
			auto &turns = DeviceTurns::instance();
			const DeviceTurns::Key key{ CoreResourceAllocator::instance().deviceTypeFromName( "", "DUMMY" ).index, 1 };
			// Until the other processor waits in line, unless it is done; never, when the device
			// is locked without a turn (the other then waits for the device, not in line).
			if( !gaveUp && !kxtest::waitUntil( [ & ] { return turns.waitingCount( key ) > 0 || running < 2; },
							   std::chrono::seconds( 10 ) ) )
				gaveUp = true;
			{
				std::lock_guard< std::mutex > lock( holdersMutex );
				holders.push_back( std::this_thread::get_id() );
			}
			std::this_thread::sleep_for( duration );
			return true;
		}

		std::atomic< int > running{ 2 };  // processors not done
		std::atomic< bool > gaveUp{ false };
		std::mutex holdersMutex;
		std::vector< std::thread::id > holders;  // of the turns in order; guarded by holdersMutex
	};

	std::vector< std::string > texts;
	for( int i = 0; i < 40; i++ )
		texts.push_back( std::to_string( i ) );
	auto stream = std::make_shared< TurnsStream >( texts );
	std::vector< std::future< CorePipelineProcessorIf::EXEC_STATUS > > runs;
	for( int i = 0; i < 2; i++ )
	{
		auto processor = std::make_shared< CorePipelineProcessorDummy >( model( { { "SimulateTime_ms", kTurnMs } } ), 1 );
		processor->setup( stream, 1 );
		runs.push_back( std::async( std::launch::async, [ processor, stream ] {
			const auto status = processor->run();
			stream->running--;
			return status;
		} ) );
	}
	for( auto &run : runs )
		EXPECT_EQ( run.get(), CorePipelineProcessorIf::InputEnded );

	EXPECT_EQ( stream->records().size(), texts.size() );
	EXPECT_FALSE( stream->gaveUp ) << "a processor never waited in line";
	const auto &holders = stream->holders;
	ASSERT_EQ( holders.size(), texts.size() );
	const auto repeat = std::adjacent_find( holders.begin(), holders.end() );
	EXPECT_TRUE( repeat == holders.end() ) << "turn " << ( repeat - holders.begin() + 1 ) << " of " << holders.size()
										   << " went to the processor of the turn before";
}
