#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Runtime/kx_data_stream_file.h"
#include "Core/Runtime/kx_data_stream_ordered.h"
#include "Core/Runtime/kx_task_runner.h"
#include "support/kx_device_holder.h"
#include "support/kx_frame_stream.h"
#include "support/kx_start_refusal.h"
#include "support/kx_success_cases.h"
#include "support/kx_test_support.h"

using namespace KX;
using kxtest::FrameStream;

namespace
{

json model( const json &device = json::object() )
{
	json p = { { "ConfigVersion", 8 }, { "DEVICE", json::array( { { { "DeviceType", "DUMMY" } } } ) },
		{ "MODEL_PARAMETERS", json::array( { { { "ModelPath", "m1.bin" } } } ) } };
	p[ "DEVICE" ][ 0 ].update( device );
	return p;
}

std::vector< std::string > numbers( int count )
{
	std::vector< std::string > texts;
	for( int i = 0; i < count; i++ )
		texts.push_back( std::to_string( i ) );
	return texts;
}

// The message line of an error result's text (after its tag and identifier line).
std::string messageOf( const json &error )
{
	const std::string msg = error.value( "msg", std::string() );
	const auto nl = msg.find( '\n' );
	return nl == std::string::npos ? msg : msg.substr( nl + 1, msg.find( '\n', nl + 1 ) - nl - 1 );
}

}  // namespace

TEST( CoreTaskRunner, DeviceGroupsAreWholeRequestedWindowsLowestFirst )
{
	struct Case
	{
		size_t devices, group;
		uint64_t requested;
		std::vector< uint64_t > groups;
	};
	for( const Case &c : std::vector< Case >{
			 { 4, 2, 0b1111, { 0b0011, 0b1100 } },
			 { 4, 2, 0b0110, { 0b0110 } },
			 { 3, 1, 0b101, { 0b001, 0b100 } },
			 { 4, 2, 0b1011, { 0b0011 } },
			 { 5, 2, 0b11110, { 0b00110, 0b11000 } },
			 { 3, 3, 0b111, { 0b111 } },
			 { 3, 4, 0b111, {} },
			 { 3, 0, 0b111, {} },
			 { 3, 1, 0, {} },
			 { 0, 1, ~0ull, {} },
			 { 64, 64, ~0ull, { ~0ull } },
			 { 64, 32, ~0ull, { 0xffffffffull, 0xffffffff00000000ull } },
			 { 64, 1, 1ull << 63, { 1ull << 63 } },
			 { 100, 1, 1ull << 63, { 1ull << 63 } },
			 { 64, 65, ~0ull, {} },
		 } )
		EXPECT_EQ( CoreTaskRunner::deviceGroupsGet( c.devices, c.group, c.requested ), c.groups )
			<< c.devices << " devices, groups of " << c.group << ", requested " << c.requested;
}

TEST( CoreTaskRunner, SetUpErrorsReachTheStreamAsOneErrorAndStartReturnsFalse )
{
	struct Case
	{
		json params;
		std::string message;
	};
	json cpu = model();
	cpu[ "DEVICE" ][ 0 ].erase( "DeviceType" );
	for( const Case &c : std::vector< Case >{
			 { model( { { "DeviceMask", 8 } } ),
				 "Requested inference device mask 0 does not refer to any device found in the system" },
			 { model( { { "DeviceType", "XPU" } } ),
				 "Requested inference device type 'XPU' for runtime agent 'Default' is unrecognized" },
			 { cpu, "Requested inference device type 'CPU' for runtime agent 'Default' is unrecognized" },
			 { model( { { "MinDeviceCount", 0 } } ),
				 "Requested inference device mask 7 does not refer to any device found in the system" },
			 { model( { { "MinDeviceCount", 4 } } ),
				 "Requested inference device mask 7 does not refer to any device found in the system" },
			 { model( { { "ThreadPackSize", 0 } } ),
				 "Requested inference device mask 7 does not refer to any device found in the system" },
			 { model( { { "DeviceMask", 2 }, { "MinDeviceCount", 2 } } ),
				 "Requested inference device mask 2 does not refer to any device found in the system" },
			 { model( { { "ThreadPackSize", 65 } } ), "Requested thread pack size 65 exceeds the limit of 64" },
			 { model( { { "ThreadPackSize", -1 } } ),
				 "Requested thread pack size 18446744073709551615 exceeds the limit of 64" },
		 } )
	{
		auto stream = std::make_shared< FrameStream >( numbers( 3 ) );
		CoreTaskRunner runner( stream, c.params, CoreTaskRunner::NoThread, 2 );
		EXPECT_FALSE( runner.Run() );
		EXPECT_TRUE( runner.isRunning() );
		runner.complete();
		EXPECT_FALSE( runner.isRunning() );
		EXPECT_EQ( runner.statusGet(), CorePipelineProcessorIf::NotRun );
		const auto records = stream->records();
		ASSERT_EQ( records.size(), 1u ) << c.params;
		EXPECT_EQ( records[ 0 ].frame, -1 );
		EXPECT_EQ( messageOf( records[ 0 ].value ), c.message );
		EXPECT_TRUE( std::regex_search( records[ 0 ].value[ "msg" ].get< std::string >(),
			std::regex( "\n" + kxtest::locationPattern( "kx_task_runner.cpp", "KX::CoreTaskRunner::cycleStart" ) +
				"\nWhen running model 'm1'$" ) ) )
			<< records[ 0 ].value;
	}
}

// A model without inputs is refused before any processor runs. The stream ends after a number of
// reads, so that a cycle which ran such a model, each read an empty frame at once, would end.
TEST( CoreTaskRunner, AModelWithoutInputsIsRefusedAtSetUp )
{
	struct FewReads : FrameStream
	{
		using FrameStream::FrameStream;
		std::atomic< int > reads{ 0 };
		bool frameRead( std::vector< BasicTensor > &inputs, int *frame_number ) override
		{
			return ++reads <= 100 && FrameStream::frameRead( inputs, frame_number );
		}
	};
	for( const json &section : { json::array(), json() } )
	{
		json params = model();
		params[ "PRE_PROCESS" ] = section;
		auto stream = std::make_shared< FewReads >( numbers( 3 ) );
		{
			CoreTaskRunner runner( stream, params, CoreTaskRunner::NoThread, 2 );
			EXPECT_FALSE( runner.Run() ) << section;
		}
		EXPECT_EQ( stream->reads, 0 ) << section;
		const auto records = stream->records();
		ASSERT_EQ( records.size(), 1u ) << section;
		EXPECT_EQ( records[ 0 ].frame, -1 );
		EXPECT_EQ( kxtest::lineAfter(
					   records[ 0 ].value.value( "msg", std::string() ), "[ERROR]Incorrect value of parameter\n" ),
			"Model 'm1' has no inputs" );
	}
}

TEST( CoreTaskRunner, ConstructionChecksTheVersion )
{
	json old = model();
	old[ "ConfigVersion" ] = 9;
	EXPECT_THROW( CoreTaskRunner( std::make_shared< FrameStream >( numbers( 1 ) ), old, CoreTaskRunner::NoThread, 1 ),
		KXException );
}

TEST( CoreTaskRunner, NoThreadRunStartsOnceAndTheDestructorWaits )
{
	auto stream = std::make_shared< FrameStream >( numbers( 12 ) );
	{
		CoreTaskRunner runner( stream, model( { { "SimulateTime_ms", 2 } } ), CoreTaskRunner::NoThread, 2 );
		EXPECT_TRUE( runner.Run() );
		const std::string what = kxtest::whatOf< KXException >( [ & ] { runner.start(); } );
		EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Functionality is not supported\n" ),
			"Another processing cycle is started when there is pending processing cycle" );
	}
	std::vector< json > expected;
	for( int i = 0; i < 12; i++ )
		expected.push_back( i );
	EXPECT_EQ( stream->values(), expected );

	// After complete() a new cycle may start.
	auto again = std::make_shared< FrameStream >( numbers( 2 ) );
	CoreTaskRunner runner( again, model(), CoreTaskRunner::NoThread, 1 );
	EXPECT_TRUE( runner.start() );
	runner.complete();
	EXPECT_EQ( runner.statusGet(), CorePipelineProcessorIf::InputEnded );
	EXPECT_TRUE( runner.start() );
	runner.complete();
}

TEST( CoreTaskRunner, OwnThreadRunsOneCycleAndRefusesRun )
{
	auto stream = std::make_shared< FrameStream >( numbers( 4 ) );
	CoreTaskRunner runner( std::make_shared< CoreDataStreamOrdered >( stream ), model( { { "SimulateFail", 1 } } ),
		CoreTaskRunner::OwnThread, 3 );
	const std::string what = kxtest::whatOf< KXException >( [ & ] { runner.Run(); } );
	EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Functionality is not supported\n" ),
		"RunMode::NoThread mode is required to execute CoreTaskRunner::Run() method" );
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 60 );
	while( runner.isRunning() && std::chrono::steady_clock::now() < deadline )
		std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
	EXPECT_FALSE( runner.isRunning() );
	EXPECT_EQ( runner.statusGet(), CorePipelineProcessorIf::Failed );
	EXPECT_EQ( stream->records().size(), 4u );
}

TEST( CoreTaskRunner, ProcessorsServeTheRequestedDevicesOnly )
{
	// 3 devices, DeviceMask 5, pack 2: two processors on each of groups 0x1 and 0x4. Device 2 is
	// held here, so frames that reach group 0x4 fail after the 20 ms time-out naming it, about as
	// long as a frame of group 0x1 takes; there a frame is answered or, when it finds the device
	// busy for longer (the pack's other processor, another process, a slow host), fails naming it.
	auto stream = std::make_shared< FrameStream >( numbers( 12 ) );
	{
		const kxtest::DummyDevicesHeld held( 4 );
		CoreTaskRunner runner( stream,
			model( { { "DeviceMask", 5 }, { "SimulateTime_ms", 20 }, { "DeviceTimeout_ms", 20 } } ), CoreTaskRunner::NoThread,
			2 );
		EXPECT_TRUE( runner.Run() );
	}

	std::map< std::string, size_t > outcomes;
	const auto values = stream->values();
	ASSERT_EQ( values.size(), 12u );
	for( const json &v : values )
		outcomes[ v.is_object() ? messageOf( v ) : "ok" ]++;
	const std::string group1 = "Fail to lock dummy device group 0x1 during 20 ms";
	const std::string group4 = "Fail to lock dummy device group 0x4 during 20 ms";
	EXPECT_GT( outcomes[ "ok" ] + outcomes[ group1 ], 0u );
	EXPECT_GT( outcomes[ group4 ], 0u );
	for( const std::string &served : { std::string( "ok" ), group1, group4 } )
		outcomes.erase( served );
	EXPECT_TRUE( outcomes.empty() ) << outcomes.begin()->first;
}

TEST( CoreTaskRunner, RunInferenceReturnsResultsInFileOrderOrRaisesTheFirstError )
{
	const std::string dir = kxtest::tempDir( "run_inference" );
	std::vector< std::string > files;
	for( int i = 0; i < 5; i++ )
	{
		files.push_back( dir + "/f" + std::to_string( i ) );
		kxtest::fileWrite( files.back(), "[" + std::to_string( i ) + "]" );
	}
	const auto results = CoreTaskRunner::runInference( model().dump(), files, 3 );
	ASSERT_EQ( results.size(), 5u );
	for( int i = 0; i < 5; i++ )
		EXPECT_EQ( results[ i ], json::array( { i } ) );

	const std::string failed = kxtest::whatOf< KXException >(
		[ & ] { CoreTaskRunner::runInference( model( { { "SimulateFail", 1 } } ).dump(), files, 2 ); } );
	EXPECT_EQ( failed.rfind( "[ERROR]Operation failed\nKX Core: error detected during inference. Error text:\n: "
							 "[ERROR]Functionality is not implemented\nSimulated error\n",
				   0 ),
		0u )
		<< failed;

	const std::string aborted = kxtest::whatOf< KXException >(
		[ & ] { CoreTaskRunner::runInference( model( { { "SimulateAbort", true } } ).dump(), files, 2 ); } );
	EXPECT_NE( aborted.find( "Error text:\n: Processing cycle was aborted before every frame had its result\n" ),
		std::string::npos )
		<< aborted;

	const std::string unparsable =
		kxtest::whatOf< KXException >( [ & ] { CoreTaskRunner::runInference( "{", files, 2 ); } );
	EXPECT_EQ( unparsable.rfind( "[ERROR]Parsing error\n", 0 ), 0u ) << unparsable;
}

// A file's result whose "success" is not the boolean false is data, returned as it came.
TEST( CoreTaskRunner, RunInferenceRaisesOnlyForABooleanFalseSuccess )
{
	const std::string dir = kxtest::tempDir( "run_inference_success" );
	for( const kxtest::SuccessCase &c : kxtest::successCases() )
	{
		const std::vector< std::string > files = { dir + "/f" };
		kxtest::fileWrite( files[ 0 ], c.frame );
		if( c.error.empty() )
		{
			const auto results = CoreTaskRunner::runInference( model().dump(), files, 1 );
			EXPECT_EQ( results, std::vector< json >{ json::parse( c.frame ) } ) << c.frame;
			continue;
		}
		const std::string failed =
			kxtest::whatOf< KXException >( [ & ] { CoreTaskRunner::runInference( model().dump(), files, 1 ); } );
		EXPECT_NE( failed.find( "Error text:\n: " + c.error + "\n" ), std::string::npos ) << failed;
	}
}

// A cycle whose k-th thread cannot start fails as a whole, whichever k: the threads started are
// stopped before any processor reads a frame, the stream holds the reason alone, and the next
// start serves every frame.
TEST( CoreTaskRunner, ACycleWhoseThreadCannotStartFailsAsAWhole )
{
	constexpr int kThreads = 4;  // two devices, two processors each
	for( int k = 0; k < kThreads; k++ )
	{
		std::atomic< int > reads{ 0 };
		auto stream = std::make_shared< FrameStream >( numbers( 6 ), [ &reads ]( int ) { reads++; } );
		CoreTaskRunner runner( stream, model( { { "DeviceMask", 3 } } ), CoreTaskRunner::NoThread, 2 );
		{
			const kxtest::StartRefusalAfter refusal( k, kxtest::StartRefusalAfter::Asked::Here );
			EXPECT_FALSE( runner.Run() ) << k;
			EXPECT_TRUE( refusal.refused() ) << k;
		}
		runner.complete();
		EXPECT_EQ( runner.statusGet(), CorePipelineProcessorIf::NotRun ) << k;
		EXPECT_EQ( reads, 0 ) << k;
		auto records = stream->records();
		ASSERT_EQ( records.size(), 1u ) << k;
		EXPECT_EQ( records[ 0 ].frame, -1 );
		EXPECT_NE( records[ 0 ].value.value( "msg", "" ).find( kxtest::kStartRefused ), std::string::npos )
			<< records[ 0 ].value;

		EXPECT_TRUE( runner.start() ) << k;
		runner.complete();
		EXPECT_EQ( runner.statusGet(), CorePipelineProcessorIf::InputEnded ) << k;
		records = stream->records();
		ASSERT_EQ( records.size(), 7u ) << k;
		for( int i = 0; i < 6; i++ )
			EXPECT_EQ( records[ i + 1 ].value, i ) << k;
	}
}

// A processor that fails as a whole while the others answer, whichever frame it meets (the first,
// one in between, the last) and however it fails: the frame it took, if any, has its error in its
// own place, every other frame its result, and the failure reaches the stream once, after them
// all; when every processor failed, the stream gets that one error alone.
TEST( CoreTaskRunner, AProcessorThatFailsAsAWholeIsReportedOnceAfterTheAnsweredFrames )
{
	enum How
	{
		ReadRaisesFirst,  // the read raises before it takes a frame (as a failed preparation does)
		ReadTakesAndRaises,  // the read numbers its frame and raises (as a file that cannot be read)
		ThrowsOnItsFrame  // the processor throws, not a std::exception, while on its frame
	};
	// `at` is the read call (ReadRaisesFirst) or the frame (the others) that fails, up to `last`.
	struct FailingStream : FrameStream
	{
		FailingStream( How how, int at, int last ) : FrameStream( numbers( 6 ) ), how( how ), at( at ), last( last ) {}
		bool frameRead( std::vector< BasicTensor > &inputs, int *frame_number ) override
		{
			const int call = calls++;
			if( how == ReadRaisesFirst && call >= at && call <= last )
				throw std::runtime_error( "read failed" );
			int frame = -1;
			const bool read = FrameStream::frameRead( inputs, &frame );
			*frame_number = frame;
			if( how == ReadTakesAndRaises && frame >= at && frame <= last )
				throw std::runtime_error( "read failed" );
			std::lock_guard< std::mutex > lock( mutex );
			frames[ std::this_thread::get_id() ] = frame;
			return read;
		}
		bool abortableWait( std::chrono::milliseconds duration ) override
		{
			int frame = -1;
			{
				std::lock_guard< std::mutex > lock( mutex );
				frame = frames[ std::this_thread::get_id() ];
			}
			if( how == ThrowsOnItsFrame && frame >= at && frame <= last )
				throw 7;
			return FrameStream::abortableWait( duration );
		}
		const How how;
		const int at, last;
		std::atomic< int > calls{ 0 };
		std::mutex mutex;
		std::map< std::thread::id, int > frames;  // the frame each thread read last
	};
	struct Case
	{
		How how;
		int at, last;
		std::vector< int > frames;  // the records' frame numbers
		int failed;  // the frame whose result is the error; -1 none
	};
	const std::vector< int > answered = { 0, 1, 2, 3, 4, 5, -1 };
	for( const Case &c : std::vector< Case >{
			 { ReadRaisesFirst, 0, 0, answered, -1 },
			 { ReadRaisesFirst, 2, 2, answered, -1 },
			 { ReadRaisesFirst, 6, 6, answered, -1 },
			 { ReadRaisesFirst, 0, INT_MAX, { -1 }, -1 },
			 { ReadTakesAndRaises, 0, 0, answered, 0 },
			 { ReadTakesAndRaises, 2, 2, answered, 2 },
			 { ReadTakesAndRaises, 5, 5, answered, 5 },
			 { ThrowsOnItsFrame, 0, 0, answered, 0 },
			 { ThrowsOnItsFrame, 2, 2, answered, 2 },
			 { ThrowsOnItsFrame, 5, 5, answered, 5 },
		 } )
	{
		const std::string text = c.how == ThrowsOnItsFrame ? "Unhandled exception" : "read failed";
		auto stream = std::make_shared< FailingStream >( c.how, c.at, c.last );
		CoreTaskRunner runner(
			stream, model( { { "DeviceMask", 1 }, { "SimulateTime_ms", 1 } } ), CoreTaskRunner::NoThread, 3 );
		EXPECT_TRUE( runner.start() );
		runner.complete();
		EXPECT_EQ( runner.statusGet(), CorePipelineProcessorIf::Failed ) << c.how << " at " << c.at;
		EXPECT_NE( runner.processorFailureWait( std::chrono::steady_clock::now() ).find( text ), std::string::npos );
		std::vector< int > frames;
		for( const auto &record : stream->records() )
		{
			frames.push_back( record.frame );
			if( record.frame == -1 || record.frame == c.failed )
				EXPECT_EQ( record.value.value( "msg", "" ), text + "\nWhen running model 'm1'" ) << record.value;
			else
				EXPECT_EQ( record.value, record.frame );
		}
		EXPECT_EQ( frames, c.frames ) << c.how << " at " << c.at;
	}
}

// A file that cannot be read (missing, a folder), first, in between or last, with one to three
// processors per device: its frame's result is the read error, every other frame has its result
// in its own place, the error follows them all once, and runInference raises it.
TEST( CoreTaskRunner, AnUnreadableFileAnswersItsFrameAndTheCycleReportsItOnce )
{
	const std::string dir = kxtest::tempDir( "unreadable_file" );
	for( const std::string &unreadable : { dir + "/missing", dir } )
		for( const std::vector< std::string > &order :
			std::vector< std::vector< std::string > >{ { "a", "x" }, { "x", "a", "b" }, { "a", "x", "b", "c", "d" } } )
			for( size_t threads = 1; threads <= 3; threads++ )
			{
				std::vector< std::string > files;
				std::vector< json > expected;
				size_t failed = 0;
				for( size_t i = 0; i < order.size(); i++ )
				{
					if( order[ i ] == "x" )
					{
						files.push_back( unreadable );
						failed = i;
					}
					else
					{
						files.push_back( dir + "/" + order[ i ] );
						kxtest::fileWrite( files.back(), "\"" + order[ i ] + "\"" );
					}
					expected.push_back( order[ i ] );
				}
				const std::string text = "Error reading file " + unreadable;
				const std::string where = unreadable + ", order of " + std::to_string( order.size() ) + ", " +
					std::to_string( threads ) + " threads";

				auto stream = std::make_shared< CoreDataStreamFile >();
				stream->fileSet( files, "", 1, 1 );
				{
					CoreTaskRunner runner( stream, model(), CoreTaskRunner::NoThread, threads );
					EXPECT_TRUE( runner.Run() ) << where;
				}
				const std::vector< json > &results = stream->resultsGet();
				ASSERT_EQ( results.size(), order.size() + 1 ) << where;
				for( size_t i = 0; i < order.size(); i++ )
					if( i == failed )
						EXPECT_EQ( messageOf( results[ i ] ), text ) << where;
					else
						EXPECT_EQ( results[ i ], expected[ i ] ) << where;
				EXPECT_EQ( messageOf( results.back() ), text ) << where;

				const std::string raised =
					kxtest::whatOf< KXException >( [ & ] { CoreTaskRunner::runInference( model().dump(), files, threads ); } );
				EXPECT_EQ( raised.rfind( "[ERROR]Operation failed\nKX Core: error detected during inference", 0 ), 0u )
					<< where << ": " << raised;
				EXPECT_NE( raised.find( "\n" + text + "\n" ), std::string::npos ) << where << ": " << raised;
			}
}
