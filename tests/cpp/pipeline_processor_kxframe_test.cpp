// The frame processor on the runtime test plug-in's echo agent. The allocator loads plug-ins from
// the folder of the program, so each case runs in a child: a copy of this program beside the
// plug-in, whose device types come from the environment; the device type is unique to the run
// and its shared-memory objects are removed at the end.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Core/Runtime/kx_pipeline_processor_factory.h"
#include "Core/Runtime/kx_pipeline_processor_kxframe.h"
#include "Core/Runtime/kx_resource_allocator.h"
#include "Core/Runtime/kx_task_runner.h"
#include "support/kx_frame_stream.h"
#include "support/kx_test_support.h"

using namespace KX;
namespace fs = std::filesystem;

namespace
{

constexpr int kDevices = 3;

const std::string &deviceType()
{
	static const std::string name = "KXFRAME" + std::to_string( getpid() );
	return name;
}

// A folder holding a copy of this program and the runtime test plug-in, made once.
const std::string &pluginProgram()
{
	static const std::string program = [] {
		const std::string dir = kxtest::tempDir( "kxframe_plugin" );
		const std::string copy = dir + "/kxframe_child";
		fs::copy_file( fs::read_symlink( "/proc/self/exe" ), copy );
		fs::copy_file( std::string( KX_TEST_PLUGIN_DIR ) + "/kx_runtime_test_plugin.kxp", dir + "/kx_runtime_test_plugin.kxp" );
		return copy;
	}();
	return program;
}

// Removes the device mutexes of the run's device type when the program ends.
struct DeviceObjectsRemoval
{
	~DeviceObjectsRemoval()
	{
		for( int i = 0; i < kDevices; i++ )
		{
			const std::string name = "kx_mutex_" + deviceType() + "_" + std::to_string( i );
			shm_unlink( name.c_str() );
			shm_unlink( ( name + "_lock" ).c_str() );
		}
	}
} s_deviceObjectsRemoval;

// A model of one 4-byte tensor input on the plug-in's echo agent; post-processing "None".
json echoModel( const std::string &modelFile, const json &device = json::object(), const json &top = json::object() )
{
	json p = { { "ConfigVersion", 8 },
		{ "MODEL_PARAMETERS", json::array( { { { "ModelPath", "/models/" + modelFile }, { "ModelInputN", 1 },
								  { "ModelInputH", 1 }, { "ModelInputW", 1 }, { "ModelInputC", 4 } } } ) },
		{ "PRE_PROCESS",
			json::array( { { { "InputType", "Tensor" }, { "InputRawDataType", "KX_UINT8" }, { "InputQuantEn", true } } } ) },
		{ "POST_PROCESS", json::array( { { { "OutputPostprocessType", "None" }, { "PostProcessorInputs", { 0 } } } } ) },
		{ "DEVICE", json::array( { { { "DeviceType", deviceType() }, { "RuntimeAgent", "T4Z" } } } ) } };
	p[ "DEVICE" ][ 0 ].update( device );
	p.update( top );
	return p;
}

// Frame texts "0000", "0001", ...
std::vector< std::string > frameTexts( int count )
{
	std::vector< std::string > texts;
	char text[ 16 ];
	for( int i = 0; i < count; i++ )
	{
		std::snprintf( text, sizeof( text ), "%04d", i % 10000 );
		texts.push_back( text );
	}
	return texts;
}

// What a child reports: per record its frame number and a summary (the echoed bytes of a
// result, or "error: " + msg), then the plug-in's device status.
struct ChildReport
{
	int exitCode = -1;
	std::vector< std::pair< int, json > > records;
	json status;
};

ChildReport childRun( const std::string &scenario, const json &params, int frames )
{
	kxtest::Child child( scenario, { params.dump(), std::to_string( frames ), deviceType() },
		{ pluginProgram(), "", { { "KX_TEST_PLUGIN_TYPES", "T4Z/" + deviceType() + "/" + std::to_string( kDevices ) } }, {} } );
	ChildReport report;
	for( std::string line = child.lineRead(); !line.empty(); line = child.lineRead() )
	{
		const json j = json::parse( line );
		if( j.contains( "status" ) )
			report.status = j[ "status" ];
		else
			report.records.emplace_back( j[ "frame" ].get< int >(), j[ "value" ] );
	}
	report.exitCode = child.wait();
	return report;
}

// One line per record: the first output tensor's bytes as text for a result, the error object
// as it is, anything else as it is.
json recordSummary( const json &value )
{
	if( value.is_array() && !value.empty() && value[ 0 ].is_object() && value[ 0 ].contains( "data" ) )
	{
		const auto &bytes = value[ 0 ][ "data" ].get_binary();
		json summary = { { "echo", std::string( bytes.begin(), bytes.end() ) } };
		if( value[ 0 ].contains( "Timing" ) )
			summary[ "Timing" ] = value[ 0 ][ "Timing" ];
		return summary;
	}
	return value;
}

void reportWrite( kxtest::FrameStream &stream, const std::string &type )
{
	for( const auto &r : stream.records() )
		std::printf( "%s\n", json( { { "frame", r.frame }, { "value", recordSummary( r.value ) } } ).dump().c_str() );
	const json info = CoreResourceAllocator::instance().systemInfo();
	std::printf( "%s\n", json( { { "status", info[ "Devices" ].value( "T4Z/" + type, json() ) } } ).dump().c_str() );
	std::fflush( stdout );
}

}  // namespace

// Runs a cycle of the model (thread pack from its "ThreadPackSize") over the frame texts.
KX_CHILD_SCENARIO( runnerCycle )
{
	alarm( 120 );
	auto stream = std::make_shared< kxtest::FrameStream >( frameTexts( std::stoi( args.at( 1 ) ) ) );
	{
		CoreTaskRunner runner( stream, json::parse( args.at( 0 ) ), CoreTaskRunner::NoThread, 1 );
		runner.Run();
	}
	reportWrite( *stream, args.at( 2 ) );
	return 0;
}

// Runs one frame processor on group 1 over the frame texts, aborting it when frame 2 is read;
// its status is the first record.
KX_CHILD_SCENARIO( processorRun )
{
	alarm( 120 );
	const json params = json::parse( args.at( 0 ) );
	auto processor = CorePipelineProcessorFactory::createProcessor( params, 1 );
	auto stream = std::make_shared< kxtest::FrameStream >( frameTexts( std::stoi( args.at( 1 ) ) ), [ & ]( int frame ) {
		if( frame == 2 && params.value( "AbortAtFrame2", false ) )
			processor->abort();
	} );
	processor->setup( stream, 1 );
	const int status = processor->run();
	std::printf( "%s\n", json( { { "frame", -2 }, { "value", status } } ).dump().c_str() );
	reportWrite( *stream, args.at( 2 ) );
	return 0;
}

TEST( CorePipelineProcessorKXFrame, FactoryMakesItForPluginTypesOnly )
{
	// In this process no plug-in is loaded: the plug-in's type is unknown here.
	EXPECT_FALSE( CorePipelineProcessorFactory::createProcessor( echoModel( "m.bin" ), 1 ) );
	json dummy = echoModel( "m.bin" );
	dummy[ "DEVICE" ][ 0 ][ "DeviceType" ] = "DUMMY";
	EXPECT_FALSE( std::dynamic_pointer_cast< CorePipelineProcessorKXFrame >(
		CorePipelineProcessorFactory::createProcessor( dummy, 1 ) ) );
}

TEST( CorePipelineProcessorKXFrame, DeviceNeeded )
{
	CorePipelineProcessorKXFrame processor( echoModel( "m.bin" ), 1 );
	DeviceTypeIndex type{ 0 };
	size_t group = 0, most = 0;
	processor.deviceNeeded( &type, &group, &most );
	EXPECT_FALSE( CoreResourceAllocator::instance().deviceTypeValid( type ) );
	EXPECT_EQ( group, 1u );
	EXPECT_EQ( most, std::numeric_limits< size_t >::max() );
	processor.deviceNeeded( nullptr, nullptr, nullptr );
}

TEST( CorePipelineProcessorKXFrame, ThreeGroupsOfThreeEchoEveryFrameInOrderOneUserPerDevice )
{
	const ChildReport r = childRun( "runnerCycle", echoModel( "delay_2.bin", { { "ThreadPackSize", 3 } } ), 300 );
	ASSERT_EQ( r.exitCode, 0 );
	const auto texts = frameTexts( 300 );
	ASSERT_EQ( r.records.size(), 300u );
	for( size_t i = 0; i < r.records.size(); i++ )
	{
		EXPECT_EQ( r.records[ i ].first, int( i ) );
		EXPECT_EQ( r.records[ i ].second, json( { { "echo", texts[ i ] } } ) ) << i;
	}
	EXPECT_EQ( r.status[ "agents_created" ], 3 ) << r.status;
	ASSERT_EQ( r.status[ "devices" ].size(), size_t( kDevices ) ) << r.status;
	for( const json &device : r.status[ "devices" ] )
		EXPECT_EQ( device[ "forward_peak" ], 1 ) << r.status;
}

TEST( CorePipelineProcessorKXFrame, TimingIsEmbeddedOnlyWhenMeasured )
{
	const ChildReport measured = childRun( "processorRun", echoModel( "m.bin", json::object(), { { "MeasureTime", true } } ), 2 );
	ASSERT_EQ( measured.records.size(), 3u );
	EXPECT_EQ( measured.records[ 0 ].second, CorePipelineProcessorIf::InputEnded );
	for( size_t i = 1; i < 3; i++ )
	{
		const json &timing = measured.records[ i ].second.at( "Timing" );
		EXPECT_EQ( timing[ "CoreInputFrameSize_bytes" ], 4 );
		for( const char *key : { "CorePreprocessDuration_ms", "CoreInferenceDuration_ms", "CoreLoadResultDuration_ms",
				 "CorePostprocessDuration_ms" } )
			EXPECT_GE( timing.at( key ).get< double >(), 0 ) << key;
	}
	const ChildReport plain = childRun( "processorRun", echoModel( "m.bin" ), 1 );
	ASSERT_EQ( plain.records.size(), 2u );
	EXPECT_EQ( plain.records[ 1 ].second, json( { { "echo", "0000" } } ) );
}

TEST( CorePipelineProcessorKXFrame, FailedFramesAndAbort )
{
	struct Case
	{
		json params;
		int frames;
		int status;
		std::vector< std::string > messages;  // per frame: the error line, "" for a result
	};
	json abortAt2 = echoModel( "m.bin" );
	abortAt2[ "AbortAtFrame2" ] = true;
	for( const Case &c : std::vector< Case >{
			 { echoModel( "forward_throw.bin" ), 2, CorePipelineProcessorIf::Failed,
				 { "test plug-in: Forward failed", "test plug-in: Forward failed" } },
			 { echoModel( "create_throw.bin" ), 2, CorePipelineProcessorIf::Failed,
				 { "test plug-in: agent creation failed", "test plug-in: agent creation failed" } },
			 { abortAt2, 4, CorePipelineProcessorIf::Aborted, { "", "" } },
		 } )
	{
		const ChildReport r = childRun( "processorRun", c.params, c.frames );
		ASSERT_EQ( r.records.size(), c.messages.size() + 1 ) << c.params;
		EXPECT_EQ( r.records[ 0 ].second, c.status );
		for( size_t i = 0; i < c.messages.size(); i++ )
		{
			const json &v = r.records[ i + 1 ].second;
			EXPECT_EQ( r.records[ i + 1 ].first, int( i ) );
			if( c.messages[ i ].empty() )
				EXPECT_TRUE( v.contains( "echo" ) ) << v;
			else
			{
				EXPECT_EQ( v[ "success" ], false );
				const std::string msg = v.value( "msg", "" );
				EXPECT_EQ( msg.rfind( c.messages[ i ], 0 ), 0u ) << msg;
				const std::string model =
					fs::path( c.params[ "MODEL_PARAMETERS" ][ 0 ][ "ModelPath" ].get< std::string >() ).stem().string();
				EXPECT_TRUE( std::regex_search( msg, std::regex( "\nWhen running model '" + model + "'$" ) ) ) << msg;
			}
		}
	}
}
