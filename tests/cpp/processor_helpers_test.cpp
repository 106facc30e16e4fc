/*
 * Exercises the functions of CoreProcessorHelper that turn a model's JSON into an agent key, a
 * device type, a display name and result or error JSON. Most tests walk a table of cases, and a
 * failing case prints its own input. The last two tests pass the key from keyParamsDeduce() on to
 * runtimeAgentAcquire(); a RuntimeAgentHolder built from the agent and the same key keeps that
 * agent taken until it goes out of scope.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <regex>
#include <string>
#include <thread>

#include "Core/Runtime/kx_agent_cache.h"
#include "Core/Runtime/kx_pipeline_processor_helpers.h"
#include "Core/Runtime/kx_runtime_agent_holder.h"
#include "Core/Runtime/kx_runtime_agent_if.h"
#include "Utilities/kx_base_path.h"
#include "support/kx_test_support.h"

using namespace KX;

namespace
{

// Both sections are forced to be arrays with json::array, since a bare brace list of string-led
// pairs would be turned into an object.
json model( const json &device, const std::string &modelPath = "models/m1.bin" )
{
	return json{ { "ConfigVersion", 8 }, { "DEVICE", json::array( { device } ) },
		{ "MODEL_PARAMETERS", json::array( { { { "ModelPath", modelPath } } } ) } };
}

}  // namespace

TEST( CoreProcessorHelper, KeyCoversAgentTypeMaskAndModelParametersOnly )
{
	// With no RuntimeAgent given the key falls back to T4Z, so naming T4Z outright gives an equal
	// key.
	const auto byDefault = CoreProcessorHelper::keyParamsDeduce( model( { { "DeviceType", "GPU" } } ), 1 );
	const auto byName =
		CoreProcessorHelper::keyParamsDeduce( model( { { "DeviceType", "GPU" }, { "RuntimeAgent", "T4Z" } } ), 1 );
	EXPECT_EQ( byDefault, byName );
	EXPECT_EQ( byDefault.runtimeAgent, "T4Z" );
	EXPECT_EQ( byDefault.deviceType, "GPU" );

	json other = model( { { "DeviceType", "GPU" }, { "DeviceMask", 6 } } );
	other[ "PRE_PROCESS" ] = json::array( { { { "InputType", "Tensor" } } } );
	// The key takes its mask from the second argument, 4, not from DeviceMask 6, and neither that
	// entry nor PRE_PROCESS changes the model hash.
	const auto onGroup4 = CoreProcessorHelper::keyParamsDeduce( other, 4 );
	EXPECT_EQ( onGroup4.modelHash, byDefault.modelHash );
	EXPECT_EQ( onGroup4.deviceMask, 4u );
	EXPECT_NE( onGroup4, byDefault );

	EXPECT_NE( CoreProcessorHelper::keyParamsDeduce( model( { { "DeviceType", "GPU" } }, "m2.bin" ), 1 ).modelHash,
		byDefault.modelHash );

	for( const json &broken : { json{ { "ConfigVersion", 8 } }, json{ { "MODEL_PARAMETERS", json::array() } },
			 json{ { "MODEL_PARAMETERS", json::object() } } } )
		EXPECT_THROW( CoreProcessorHelper::keyParamsDeduce( broken, 1 ), std::exception ) << broken;
}

TEST( CoreProcessorHelper, ErrorResultNamesTheModel )
{
	// The name loses its folder and its last extension only: m1.tar.bin gives m1.tar.
	const json named = model( json::object(), "/some/folder/m1.tar.bin" );
	struct Case
	{
		std::string msg;
		const json *params;
		std::string text;
	};
	// A newline is added before the model line unless the message already ends with one, even when
	// the message is empty. Null params leave the message as it is.
	for( const Case &c : std::vector< Case >{
			 { "failed", &named, "failed\nWhen running model 'm1.tar'" },
			 { "failed\n", &named, "failed\nWhen running model 'm1.tar'" },
			 { "", &named, "\nWhen running model 'm1.tar'" },
			 { "failed", nullptr, "failed" },
		 } )
		EXPECT_EQ( CoreProcessorHelper::errorCreate( c.msg, c.params ), ( json{ { "success", false }, { "msg", c.text } } ) )
			<< c.msg;
}

TEST( CoreProcessorHelper, ModelNameNeverThrows )
{
	json cloud = model( json::object(), "m1.bin" );
	cloud[ "CloudModelName" ] = "org/zoo/cloudy";
	json emptyCloud = model( json::object(), "a/b/m2.json" );
	emptyCloud[ "CloudModelName" ] = "";
	struct Case
	{
		json params;
		std::string name;
	};
	// A non-empty cloud name wins over the path and keeps its slashes; wrong types and null give
	// an empty name instead of an exception.
	for( const Case &c : std::vector< Case >{
			 { cloud, "org/zoo/cloudy" },
			 { emptyCloud, "m2" },
			 { model( json::object(), "" ), "" },
			 { json{ { "MODEL_PARAMETERS", json::array( { { { "ModelPath", 5 } } } ) } }, "" },
			 { json{ { "CloudModelName", 5 } }, "" },
			 { json{ { "MODEL_PARAMETERS", "text" } }, "" },
			 { json::array(), "" },
			 { json(), "" },
		 } )
		EXPECT_EQ( CoreProcessorHelper::modelNameDeduce( c.params ), c.name ) << c.params;
}

TEST( CoreProcessorHelper, TimingGoesWhereTheResultCanHoldIt )
{
	const json timing = { { "CoreInferenceDuration_ms", 1.5 } };
	struct Case
	{
		json result;
		json expected;
	};
	// An object gets a Timing key, an empty array gains an object that holds it, and an array led
	// by an object has it put in that first element. Other values come back unchanged.
	for( const Case &c : std::vector< Case >{
			 { json{ { "x", 1 } }, json{ { "x", 1 }, { "Timing", timing } } },
			 { json::array(), json::array( { { { "Timing", timing } } } ) },
			 { json::array( { { { "a", 1 } }, 2 } ), json::array( { { { "a", 1 }, { "Timing", timing } }, 2 } ) },
			 { json::array( { 1, 2 } ), json::array( { 1, 2 } ) },
			 { json(), json() },
			 { json( 3 ), json( 3 ) },
			 { json( "text" ), json( "text" ) },
		 } )
	{
		json result = c.result;
		CoreProcessorHelper::timingDataEmbed( timing, result );
		EXPECT_EQ( result, c.expected ) << c.result;
	}
}

TEST( CoreProcessorHelper, NumbersInTextsUseTheDefaultStreamFormat )
{
	// A default stream shows six significant digits, so 1e6 switches to exponent form while 1500
	// stays plain.
	EXPECT_EQ( CoreProcessorHelper::numberText( -1 ), "-1" );
	EXPECT_EQ( CoreProcessorHelper::numberText( 1500 ), "1500" );
	EXPECT_EQ( CoreProcessorHelper::numberText( 1e6 ), "1e+06" );
	EXPECT_EQ( CoreProcessorHelper::numberText( 0.5 ), "0.5" );
	EXPECT_EQ( CoreProcessorHelper::hexText( 0xAB ), "ab" );
	EXPECT_EQ( CoreProcessorHelper::hexText( 0 ), "0" );
}

TEST( CoreProcessorHelper, DeviceTypeOfTheModel )
{
	std::string name;
	const DeviceTypeIndex dummy = CoreProcessorHelper::deviceTypeGet( model( { { "DeviceType", "DUMMY" } } ), &name );
	EXPECT_EQ( name, "DUMMY" );
	EXPECT_TRUE( CoreResourceAllocator::instance().deviceTypeValid( dummy ) );
	const DeviceTypeIndex unknown = CoreProcessorHelper::deviceTypeGet( model( json::object() ), &name );
	EXPECT_EQ( name, "CPU" );
	EXPECT_FALSE( CoreResourceAllocator::instance().deviceTypeValid( unknown ) );
}

// DUMMY devices: the built-in type's agents report the model path they were made for.
TEST( CoreProcessorHelper, AgentAcquiredForTheModelPathBelowTheBaseFolder )
{
	struct Case
	{
		std::string modelPath;
		std::string agentPath;
		uint64_t mask;
	};
	// A relative path is put below the base folder before the agent is made, while an absolute one
	// passes through unchanged.
	for( const Case &c : std::vector< Case >{
			 { "m1.bin", BasePath::basePathGet() + "m1.bin", 1 },
			 { "sub/m1.bin", BasePath::basePathGet() + "sub/m1.bin", 2 },
			 { "/abs/m1.bin", "/abs/m1.bin", 4 },
		 } )
	{
		const json params = model( { { "DeviceType", "DUMMY" } }, c.modelPath );
		const auto key = CoreProcessorHelper::keyParamsDeduce( params, c.mask );
		const RuntimeAgentHolder holder( CoreProcessorHelper::runtimeAgentAcquire( 1, key, params ), key );
		ASSERT_TRUE( holder.agent );
		EXPECT_EQ( holder.agent->getModelName(), c.agentPath );
	}
}

TEST( CoreProcessorHelper, AgentNotGrantedInTimeRaisesTimeout )
{
	// The same key; the holder waits for its grant, the other requester does not.
	const json waiting = model( { { "DeviceType", "DUMMY" } }, "/tmp/q\"uote/m1.bin" );
	json params = waiting;
	params[ "DEVICE" ][ 0 ][ "DeviceTimeout_ms" ] = 0;
	const auto key = CoreProcessorHelper::keyParamsDeduce( params, 1 );
	std::promise< void > held, done;
	// The agent must stay taken until the main thread has its exception, so the thread signals
	// held after the acquire and then waits for done, for 30 s at most.
	std::thread holderThread( [ & ] {
		const RuntimeAgentHolder holder( CoreProcessorHelper::runtimeAgentAcquire( 7, key, waiting ), key );
		held.set_value();
		done.get_future().wait_for( std::chrono::seconds( 30 ) );
	} );
	// Without this wait the main thread could ask first and be granted the agent, and no timeout
	// would be raised.
	held.get_future().wait();
	const std::string what =
		kxtest::whatOf< KXException >( [ & ] { CoreProcessorHelper::runtimeAgentAcquire( 8, key, params ); } );
	done.set_value();
	holderThread.join();

	// The model path is shown as JSON text, so it has quotes of its own and the quote inside it is
	// escaped.
	EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Timeout detected\n" ),
		"Fail to acquire runtime agent for model '\"/tmp/q\\\"uote/m1.bin\"' (agent type = T4Z, device type = DUMMY, "
		"device mask = 1, timeout, ms = 0)" )
		<< what;
	EXPECT_TRUE( std::regex_search( what,
		std::regex( "\n" +
			kxtest::locationPattern( "kx_pipeline_processor_helpers.cpp", "KX::CoreProcessorHelper::runtimeAgentAcquire" ) +
			"\n$" ) ) )
		<< what;
}
