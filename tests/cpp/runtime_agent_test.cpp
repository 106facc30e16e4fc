#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Runtime/kx_runtime_agent.h"
#include "support/kx_test_support.h"

using namespace KX;
using ::testing::Return;

namespace
{

BasicTensorVector someInputs()
{
	BasicTensorVector inputs;
	inputs.emplace_back( 3, "in", std::vector< size_t >{ 2, 2 }, KX_FLT );
	return inputs;
}

class MockAgent : public RuntimeAgentIf
{
public:
	MOCK_METHOD( void, Configure, ( const json & ), ( override ) );
	MOCK_METHOD( BasicTensorVector, Forward, ( const BasicTensorVector &, json * ), ( override ) );
	MOCK_METHOD( BasicTensorVector, Forward, ( const BasicTensorVector & ), ( override ) );
	MOCK_METHOD( size_t, GetOutputTensorCount, (), ( override ) );
	MOCK_METHOD( BasicTensor, GetOutputTensor, ( size_t ), ( override ) );
	MOCK_METHOD( std::string, getModelName, (), ( const, override ) );
	MOCK_METHOD( bool, IsNextInputDataAvailable, (), ( override ) );
	MOCK_METHOD( void, ForwardNextInputData, (), ( override ) );
	MOCK_METHOD( void, resetHiddenStates, (), ( override ) );
};

// What the plug-in's free function was handed.
std::vector< RuntimeAgentIf * > s_freed;

void recordingFree( RuntimeAgentIf *agent )
{
	s_freed.push_back( agent );
	delete agent;
}

// An interface implementation with only the operations that have no default.
class MinimalAgent : public RuntimeAgentIf
{
public:
	void Configure( const json & ) override {}
	BasicTensorVector Forward( const BasicTensorVector &inputs ) override
	{
		forwarded++;
		return inputs;
	}
	size_t GetOutputTensorCount() override { return 0; }
	BasicTensor GetOutputTensor( size_t ) override { return BasicTensor(); }
	std::string getModelName() const override { return "minimal"; }
	int forwarded = 0;
};

}  // namespace

TEST( RuntimeAgentIf, Defaults )
{
	MinimalAgent minimal;
	RuntimeAgentIf &agent = minimal;
	json timing = json::object();
	const auto outputs = agent.Forward( someInputs(), &timing );
	EXPECT_EQ( minimal.forwarded, 1 ) << "the timed form goes to the plain one";
	ASSERT_EQ( outputs.size(), 1u );
	EXPECT_EQ( outputs[ 0 ].name(), "in" );
	EXPECT_EQ( timing, json::object() );
	EXPECT_FALSE( agent.IsNextInputDataAvailable() );
	agent.ForwardNextInputData();
	agent.resetHiddenStates();
}

TEST( RuntimeAgentDummy, AnyPathButFailMakesAnAgent )
{
	for( const std::string path : { "fail", "Fail", "FAIL ", " FAIL", "", "models/net.kxm" } )
	{
		SCOPED_TRACE( "'" + path + "'" );
		RuntimeAgentDummy agent( path );
		EXPECT_EQ( agent.getModelName(), path );
		agent.Configure( json{ { "DEVICE", json::array() } } );
		EXPECT_TRUE( agent.Forward( someInputs() ).empty() );
		json timing = json::object();
		EXPECT_TRUE( agent.Forward( someInputs(), &timing ).empty() );
		EXPECT_TRUE( agent.Forward( someInputs(), nullptr ).empty() );
		EXPECT_EQ( agent.GetOutputTensorCount(), 0u );
		const BasicTensor out = agent.GetOutputTensor( 5 );
		EXPECT_TRUE( out.isEmpty() );
		EXPECT_EQ( out.id(), -1 );
		EXPECT_FALSE( agent.IsNextInputDataAvailable() );
	}
}

TEST( RuntimeAgentDummy, FailPathFailsCreation )
{
	const std::string what = kxtest::whatOf< KXException >( [] { RuntimeAgentDummy agent( "FAIL" ); } );
	EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Operation failed\n" ), "Simulated error" );
	EXPECT_TRUE( std::regex_search(
		what, std::regex( kxtest::locationPattern( "kx_runtime_agent.cpp", "KX::RuntimeAgentDummy::RuntimeAgentDummy" ) ) ) )
		<< what;
}

TEST( RuntimeAgentExternal, PassesEveryOperationOnUnchanged )
{
	s_freed.clear();
	auto *inner = new MockAgent;
	{
		RuntimeAgentExternal agent( recordingFree, inner );
		const json params{ { "DEVICE", { { { "DeviceType", "GPU" } } } } };
		json timing = json::object();
		BasicTensorVector two = someInputs();
		two.emplace_back( 4, "second", std::vector< size_t >{ 1 }, KX_INT8 );

		EXPECT_CALL( *inner, Configure( params ) );
		EXPECT_CALL( *inner, Forward( ::testing::_, &timing ) ).WillOnce( Return( two ) );
		EXPECT_CALL( *inner, Forward( ::testing::_ ) ).WillOnce( Return( BasicTensorVector{} ) );
		EXPECT_CALL( *inner, GetOutputTensorCount() ).WillOnce( Return( 7u ) );
		EXPECT_CALL( *inner, GetOutputTensor( 3u ) ).WillOnce( Return( BasicTensor( 9, "t", { 1 }, KX_UINT8 ) ) );
		EXPECT_CALL( *inner, getModelName() ).WillOnce( Return( "inner model" ) );
		EXPECT_CALL( *inner, IsNextInputDataAvailable() ).WillOnce( Return( true ) );
		EXPECT_CALL( *inner, ForwardNextInputData() );
		EXPECT_CALL( *inner, resetHiddenStates() );

		agent.Configure( params );
		const auto outputs = agent.Forward( someInputs(), &timing );
		ASSERT_EQ( outputs.size(), 2u );
		EXPECT_EQ( outputs[ 1 ].name(), "second" );
		EXPECT_TRUE( agent.Forward( someInputs() ).empty() );
		EXPECT_EQ( agent.GetOutputTensorCount(), 7u );
		EXPECT_EQ( agent.GetOutputTensor( 3 ).id(), 9 );
		EXPECT_EQ( agent.getModelName(), "inner model" );
		EXPECT_TRUE( agent.IsNextInputDataAvailable() );
		agent.ForwardNextInputData();
		agent.resetHiddenStates();
		EXPECT_TRUE( s_freed.empty() );
	}
	EXPECT_EQ( s_freed, std::vector< RuntimeAgentIf * >{ inner } ) << "freed once, through the plug-in";
}

TEST( RuntimeAgentExternal, ExceptionsPassThrough )
{
	s_freed.clear();
	auto *inner = new MockAgent;
	{
		RuntimeAgentExternal agent( recordingFree, inner );
		EXPECT_CALL( *inner, Configure( ::testing::_ ) ).WillOnce( ::testing::Throw( std::runtime_error( "bad config" ) ) );
		EXPECT_CALL( *inner, Forward( ::testing::_, nullptr ) )
			.WillOnce( ::testing::Throw( std::out_of_range( "bad forward" ) ) );
		EXPECT_EQ( kxtest::whatOf< std::runtime_error >( [ & ] { agent.Configure( json::object() ); } ), "bad config" );
		EXPECT_EQ( kxtest::whatOf< std::out_of_range >( [ & ] { agent.Forward( someInputs(), nullptr ); } ), "bad forward" );
	}
	EXPECT_EQ( s_freed.size(), 1u );
}
