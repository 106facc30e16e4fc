#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/Serving/kx_data_stream_websocket.h"
#include "Core/ModelZoo/kx_model_zoo_keeper.h"
#include "Core/ModelZoo/kx_model_zoo_local.h"
#include "Core/Serving/kx_websocket_stream_session.h"
#include "server/kx_stream_errors.h"
#include "support/kx_test_support.h"

using namespace KX;
using namespace std::chrono_literals;

namespace
{

constexpr auto kWait = 20s;

// Records what a stream sends to its connection, which writes nothing until allWritten().
class FakePeer : public WebSocketPeerIf
{
public:
	struct Message
	{
		json value;
		bool binary;
	};

	// Binary messages are MessagePack, text messages JSON text.
	void messageSend( std::string &&bytes, bool binary, bool ) override
	{
		if( m_firstDelayed.exchange( false ) )
			std::this_thread::sleep_for( firstDelay );
		std::lock_guard< std::mutex > lock( m_mutex );
		if( m_closed )
			return;
		m_queued += bytes.size() + kMessageCost;
		m_messages.push_back( { binary ? json::from_msgpack( bytes ) : json::parse( bytes ), binary } );
		m_changed.notify_all();
	}

	size_t queuedBytes() override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return m_queued;
	}

	// The messages so far are written: nothing is queued.
	void allWritten()
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_queued = 0;
	}

	void inputDrained() override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_drained++;
	}

	// Recorded as a null message, behind those sent before; what follows is dropped.
	void closeAfterQueued() override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		if( std::exchange( m_closed, true ) )
			return;
		m_messages.push_back( { json(), true } );
		m_changed.notify_all();
	}

	// The messages once at least `count` arrived (fails the test after kWait).
	std::vector< Message > waitFor( size_t count )
	{
		std::unique_lock< std::mutex > lock( m_mutex );
		EXPECT_TRUE( m_changed.wait_for( lock, kWait, [ & ] { return m_messages.size() >= count; } ) ) << count;
		return m_messages;
	}

	std::vector< Message > messages()
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return m_messages;
	}

	int drained()
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return m_drained;
	}

	// How long the first message waits before it is queued, as if its thread were preempted there.
	std::chrono::milliseconds firstDelay{ 0 };

private:
	std::atomic< bool > m_firstDelayed{ true };
	std::mutex m_mutex;
	std::condition_variable m_changed;
	std::vector< Message > m_messages;
	int m_drained = 0;
	bool m_closed = false;
	size_t m_queued = 0;
};

// A zoo holding DUMMY models: "m", "slow" (100 ms a frame), "two" (two inputs), "nodev" (no device).
ModelZooKeeper::ModelZooLocalPtr zoo()
{
	const std::string dir = kxtest::tempDir( "wszoo" );
	const auto write = [ & ]( const std::string &name, const json &device, int inputs ) {
		json params = { { "ConfigVersion", 8 }, { "Checksum", "c1" }, { "DEVICE", { device } },
			{ "MODEL_PARAMETERS", { { { "ModelPath", "m.bin" } } } } };
		if( inputs > 1 )
			params[ "PRE_PROCESS" ] = json::array( { json::object(), json::object() } );
		kxtest::fileWrite( dir + "/" + name + "/" + name + ".json", params.dump() );
	};
	write( "m", { { "DeviceType", "DUMMY" } }, 1 );
	write( "slow", { { "DeviceType", "DUMMY" }, { "SimulateTime_ms", 100 }, { "ThreadPackSize", 1 } }, 1 );
	write( "two", { { "DeviceType", "DUMMY" } }, 2 );
	write( "nodev", { { "DeviceType", "DUMMY" }, { "DeviceMask", 8 } }, 1 );
	auto z = ModelZooKeeper::instance().localZooGet( dir );
	z->rescanModelZooDir();
	return z;
}

struct Fixture
{
	explicit Fixture( size_t write_limit = 1 << 20 ) : session{ peer, zoo(), cloud, true, 1 << 20, write_limit } {}

	std::shared_ptr< FakePeer > peer = std::make_shared< FakePeer >();
	ModelZooKeeper::ModelZooCloudPtr cloud = ModelZooKeeper::instance().cloudZooGet( 8779 );
	CoreWebSocketStreamSession session;

	// Sends a message as the connection would, configuring and finishing synchronously when asked.
	CoreWebSocketStreamSession::Next send( std::string message, bool binary )
	{
		return follow( session.messageHandle( message, binary ), message );
	}

	// A read that failed with `text`, as the connection tells it.
	CoreWebSocketStreamSession::Next readFail( const std::string &text )
	{
		return follow( session.readFail( std::make_exception_ptr( std::runtime_error( text ) ) ), "" );
	}

	CoreWebSocketStreamSession::Next follow( CoreWebSocketStreamSession::Next next, const std::string &message )
	{
		if( next == CoreWebSocketStreamSession::Next::Configure )
			session.configure( message );
		else if( next == CoreWebSocketStreamSession::Next::End )
			session.finish();
		return next;
	}
};

std::string msgOf( const FakePeer::Message &m )
{
	return m.value.value( "msg", std::string() );
}

const char *const kNotConfigured =
	"AI HTTP server: socket connection is not configured (JSON initial configuration message was not received)";
const char *const kAlreadyConfigured =
	"AI HTTP server: socket connection is already configured (JSON initial configuration message is received second "
	"time)";

// The runtime test plug-in's device type of this run (one device); its shared-memory objects are
// removed at the end.
const std::string &pluginType()
{
	static const std::string name = "WSSESSION" + std::to_string( getpid() );
	return name;
}

struct PluginObjectsRemoval
{
	~PluginObjectsRemoval()
	{
		const std::string name = "kx_mutex_" + pluginType() + "_0";
		shm_unlink( name.c_str() );
		shm_unlink( ( name + "_lock" ).c_str() );
	}
} s_pluginObjectsRemoval;

// A folder holding a copy of this program beside the runtime test plug-in, whose devices the
// allocator loads from the program's folder; made once.
const std::string &pluginProgram()
{
	static const std::string program = [] {
		const std::string dir = kxtest::tempDir( "wssession_plugin" );
		std::filesystem::copy_file( std::filesystem::read_symlink( "/proc/self/exe" ), dir + "/wssession_child" );
		std::filesystem::copy_file(
			std::string( KX_TEST_PLUGIN_DIR ) + "/kx_runtime_test_plugin.kxp", dir + "/kx_runtime_test_plugin.kxp" );
		return dir + "/wssession_child";
	}();
	return program;
}

}  // namespace

TEST( WebSocketStreamSession, ConfigurationRepliesTheFullParametersAndFramesComeBackInOrder )
{
	Fixture f;
	EXPECT_EQ( f.send( R"({"name": "m"})", false ), CoreWebSocketStreamSession::Next::Configure );
	auto got = f.peer->waitFor( 1 );
	ASSERT_EQ( got.size(), 1u );
	EXPECT_TRUE( got[ 0 ].binary );
	EXPECT_EQ( got[ 0 ].value.at( "success" ), true );
	EXPECT_EQ( got[ 0 ].value.at( "model_params" ).at( "DEVICE" )[ 0 ].at( "DeviceType" ), "DUMMY" );
	EXPECT_TRUE( f.session.configured() );

	for( int i = 0; i < 200; i++ )
		EXPECT_EQ( f.send( json{ { "i", i } }.dump(), true ), CoreWebSocketStreamSession::Next::Read );
	got = f.peer->waitFor( 201 );
	ASSERT_EQ( got.size(), 201u );
	for( int i = 0; i < 200; i++ )
		EXPECT_EQ( got[ i + 1 ].value, ( json{ { "i", i } } ) ) << i;
}

TEST( WebSocketStreamSession, RejectionsAreBinaryErrorObjectsAndLeaveTheSessionUsable )
{
	Fixture f;
	struct Case
	{
		std::string message;
		bool binary;
		std::string text;  // a line of the error text
	};
	// Before configuration.
	for( const Case &c : std::vector< Case >{ { "x", true, kNotConfigured },
			 { "", true, kNotConfigured },
			 { "{", false, "parse error" },
			 { R"({"name": "nope"})", false, "Cannot find the model in the model zoo with name = nope" },
			 { R"({"config": {}})", false, "Model name in not specified" },
			 { R"({"op": "end"})", false, "Model name in not specified" } } )
	{
		const size_t before = f.peer->messages().size();
		f.send( c.message, c.binary );
		const auto got = f.peer->waitFor( before + 1 );
		ASSERT_EQ( got.size(), before + 1 ) << c.message;
		EXPECT_TRUE( got.back().binary ) << c.message;
		EXPECT_EQ( got.back().value.at( "success" ), false );
		EXPECT_NE( msgOf( got.back() ).find( c.text ), std::string::npos ) << msgOf( got.back() );
		EXPECT_FALSE( f.session.configured() );
	}

	// A null "config" counts as none; afterwards text and empty messages are refused.
	f.send( R"({"name": "m", "config": null})", false );
	ASSERT_TRUE( f.session.configured() );
	f.send( R"({"name": "m"})", false );
	f.send( "", true );
	f.send( "[7]", true );
	const auto got = f.peer->waitFor( 10 );
	ASSERT_EQ( got.size(), 10u );
	EXPECT_EQ( got[ 6 ].value.at( "success" ), true );
	EXPECT_NE( msgOf( got[ 7 ] ).find( kAlreadyConfigured ), std::string::npos );
	EXPECT_NE( msgOf( got[ 8 ] ).find( "AI HTTP server: empty data is received: ignoring" ), std::string::npos );
	EXPECT_EQ( got[ 9 ].value, json::array( { 7 } ) ) << "the frame after the rejections takes frame number 0";
}

TEST( WebSocketStreamSession, RejectionsOfAConfiguredStreamComeAfterTheResultsOfTheFramesBefore )
{
	// One processor of 100 ms a frame: the rejections are made while the frames before them run.
	Fixture f;
	f.send( R"({"name": "slow"})", false );
	f.send( "0", true );
	f.send( "1", true );
	EXPECT_EQ( f.send( R"({"op": "end", "at": 2})", false ), CoreWebSocketStreamSession::Next::Read );
	f.send( "2", true );
	f.send( "", true );
	f.send( "3", true );
	const auto got = f.peer->waitFor( 7 );
	ASSERT_EQ( got.size(), 7u );
	EXPECT_EQ( got[ 0 ].value.at( "success" ), true );
	EXPECT_EQ( got[ 1 ].value, 0 );
	EXPECT_EQ( got[ 2 ].value, 1 );
	EXPECT_NE( msgOf( got[ 3 ] ).find( kAlreadyConfigured ), std::string::npos ) << got[ 3 ].value;
	EXPECT_EQ( got[ 4 ].value, 2 );
	EXPECT_NE( msgOf( got[ 5 ] ).find( "empty data is received" ), std::string::npos ) << got[ 5 ].value;
	EXPECT_EQ( got[ 6 ].value, 3 );
}

TEST( WebSocketStreamSession, RunnerThatCannotStartLeavesTheSessionUnconfigured )
{
	Fixture f;
	f.send( R"({"name": "nodev"})", false );
	auto got = f.peer->waitFor( 1 );
	std::this_thread::sleep_for( 100ms );
	got = f.peer->messages();
	ASSERT_EQ( got.size(), 1u ) << "one error, no success reply";
	EXPECT_EQ( got[ 0 ].value.at( "success" ), false );
	EXPECT_NE( msgOf( got[ 0 ] ).find( "does not refer to any device" ), std::string::npos ) << msgOf( got[ 0 ] );
	EXPECT_FALSE( f.session.configured() );

	f.send( "[1]", true );
	f.send( R"({"name": "m"})", false );
	f.send( "[2]", true );
	got = f.peer->waitFor( 4 );
	ASSERT_EQ( got.size(), 4u );
	EXPECT_NE( msgOf( got[ 1 ] ).find( kNotConfigured ), std::string::npos );
	EXPECT_EQ( got[ 2 ].value.at( "success" ), true );
	EXPECT_EQ( got[ 3 ].value, json::array( { 2 } ) );
}

// In a child with the plug-in's devices: a session of the zoo in the first argument configured by
// the second; the messages it sent by the close (or 20 s), one JSON line each.
KX_CHILD_SCENARIO( sessionConfigured )
{
	alarm( 60 );
	auto peer = std::make_shared< FakePeer >();
	peer->firstDelay = std::chrono::milliseconds( 300 );  // the reply's, while the processor fails
	auto local = ModelZooKeeper::instance().localZooGet( args.at( 0 ) );
	local->rescanModelZooDir();
	{
		CoreWebSocketStreamSession session(
			peer, local, ModelZooKeeper::instance().cloudZooGet( 8779 ), true, 1 << 20, 1 << 20 );
		session.configure( args.at( 1 ) );
		peer->waitFor( 3 );
	}
	for( const auto &m : peer->messages() )
		std::printf( "%s\n", json{ { "binary", m.binary }, { "value", m.value } }.dump().c_str() );
	return 0;
}

// A processor that fails as it starts (its post-processor cannot be made), told to a client that
// asked for marks: the reply comes first, then the failure as a text message, once, then the close.
TEST( WebSocketStreamSession, AFailureAsTheRunnerStartsFollowsTheReplyOnce )
{
	const std::string zoo = kxtest::tempDir( "wszoo-plugin" );
	const json params = { { "ConfigVersion", 8 }, { "Checksum", "c1" },
		{ "DEVICE", { { { "DeviceType", pluginType() }, { "RuntimeAgent", "T4Z" }, { "ThreadPackSize", 1 } } } },
		{ "MODEL_PARAMETERS",
			{ { { "ModelPath", "m.bin" }, { "ModelInputN", 1 }, { "ModelInputH", 1 }, { "ModelInputW", 1 },
				{ "ModelInputC", 4 } } } },
		{ "PRE_PROCESS", { { { "InputType", "Tensor" }, { "InputRawDataType", "KX_UINT8" } } } },
		{ "POST_PROCESS", { { { "OutputPostprocessType", "None" } } } } };  // no "PostProcessorInputs"
	kxtest::fileWrite( zoo + "/post/post.json", params.dump() );
	kxtest::Child child( "sessionConfigured", { zoo, R"({"name": "post", "failure_marks": true})" },
		{ pluginProgram(), "", { { "KX_TEST_PLUGIN_TYPES", "T4Z/" + pluginType() + "/1" } }, {} } );
	std::vector< json > got;
	for( std::string line = child.lineRead(); !line.empty(); line = child.lineRead() )
		if( line[ 0 ] == '{' )  // the child's own test output aside
			got.push_back( json::parse( line ) );
	EXPECT_EQ( child.wait(), 0 );
	ASSERT_EQ( got.size(), 3u ) << json( got ).dump();
	EXPECT_EQ( got[ 0 ][ "binary" ], true );
	EXPECT_EQ( got[ 0 ][ "value" ].value( "success", false ), true ) << "the reply first";
	EXPECT_EQ( got[ 1 ][ "binary" ], false ) << "marked";
	EXPECT_NE( got[ 1 ][ "value" ].value( "msg", "" ).find( "PostProcessorInputs" ), std::string::npos ) << got[ 1 ];
	EXPECT_TRUE( got[ 2 ][ "value" ].is_null() ) << "then the close alone";
}

TEST( WebSocketStreamSession, TwoInputsGroupMessagesInArrivalOrder )
{
	Fixture f;
	f.send( R"({"name": "two"})", false );
	for( int i = 0; i < 4; i++ )
		f.send( std::to_string( i ), true );
	const auto got = f.peer->waitFor( 3 );
	ASSERT_EQ( got.size(), 3u );
	EXPECT_EQ( got[ 1 ].value, json::array( { 0, 1 } ) );
	EXPECT_EQ( got[ 2 ].value, json::array( { 2, 3 } ) );
}

TEST( WebSocketStreamSession, EndFinishesQueuedFramesAbortDropsThem )
{
	for( const bool aborting : { false, true } )
	{
		Fixture f;
		f.send( R"({"name": "slow"})", false );
		for( int i = 0; i < 5; i++ )
			f.send( std::to_string( i ), true );
		const auto t0 = std::chrono::steady_clock::now();
		if( aborting )
			f.session.abort();
		f.session.end();
		const auto took = std::chrono::steady_clock::now() - t0;
		EXPECT_FALSE( f.session.configured() );
		const size_t results = f.peer->messages().size() - 1;
		if( aborting )
		{
			EXPECT_LT( took, 400ms );
			EXPECT_LE( results, 2u );
		}
		else
			EXPECT_EQ( results, 5u ) << "end waits for the queued frames";
		f.send( "[1]", true );
		EXPECT_NE( msgOf( f.peer->messages().back() ).find( kNotConfigured ), std::string::npos );
	}
}

// A client may set a frame's simulated time to weeks: an abort cuts it short. 30 s stands for it
// here, so that a session deaf to the abort fails the test without hanging.
TEST( WebSocketStreamSession, AbortCutsAFramesSimulatedTimeShort )
{
	Fixture f;
	f.send( R"({"name": "m", "config": {"DEVICE": [{"SimulateTime_ms": 30000}]}})", false );
	ASSERT_EQ( f.peer->waitFor( 1 ).at( 0 ).value.value( "success", false ), true );
	f.send( "1", true );
	std::this_thread::sleep_for( 200ms );
	const auto t0 = std::chrono::steady_clock::now();
	f.session.abort();
	f.session.end();
	EXPECT_LT( std::chrono::steady_clock::now() - t0, 10s );
	EXPECT_EQ( f.peer->messages().size(), 1u ) << "the frame gets no result";
}

// Clients of an earlier protocol end a run with the text {"op": "end"} (any spacing): the input
// ends there, the frames before it are answered, then the connection closes.
TEST( WebSocketStreamSession, TheEndTextEndsTheInputAfterTheResults )
{
	Fixture f;
	f.send( R"({"name": "slow"})", false );
	f.send( "0", true );
	EXPECT_EQ( f.send( R"({"op": "end"})", true ), CoreWebSocketStreamSession::Next::Read ) << "a frame like any";
	EXPECT_EQ( f.send( "{ \"op\" :\n\"end\" }", false ), CoreWebSocketStreamSession::Next::End );
	const auto got = f.peer->messages();
	ASSERT_EQ( got.size(), 4u );
	EXPECT_EQ( got[ 1 ].value, 0 );
	EXPECT_EQ( got[ 2 ].value, ( json{ { "op", "end" } } ) );
	EXPECT_TRUE( got[ 3 ].value.is_null() ) << "then the close";
	EXPECT_FALSE( f.session.configured() );
}

// A read that failed (a message over the cap) answers the frame that reaches it with its failure,
// after the frames before, and the connection closes: told once, as that frame's result alone,
// whether or not the client asked for marks. Before configuration it is refused.
TEST( WebSocketStreamSession, AFailedReadIsAnsweredOnceThenTheConnectionCloses )
{
	struct Case
	{
		const char *configuration;  // "" none
		std::vector< json > results;  // the frames' results, then the failure's copies
	};
	const json failure = "failure";
	for( const Case &c : std::vector< Case >{
			 { R"({"name": "slow", "failure_marks": true})", { 0, 1, failure } },
			 { R"({"name": "slow"})", { 0, 1, failure } },
			 { "", { failure } },
		 } )
	{
		Fixture f;
		size_t first = 0;
		if( *c.configuration != 0 )
		{
			f.send( c.configuration, false );
			f.send( "0", true );
			f.send( "1", true );
			first = 1;
		}
		EXPECT_EQ( f.readFail( "too long" ), CoreWebSocketStreamSession::Next::End );
		const auto got = f.peer->messages();
		ASSERT_EQ( got.size(), first + c.results.size() + 1 ) << c.configuration << ": " << [ & ] {
			json all = json::array();
			for( const auto &m : got )
				all.push_back( m.value );
			return all.dump();
		}();
		for( size_t i = 0; i < c.results.size(); i++ )
		{
			const auto &m = got[ first + i ];
			EXPECT_TRUE( m.binary ) << c.configuration << ": " << i;
			if( c.results[ i ] == failure )
				EXPECT_EQ( msgOf( m ).find( "too long" ), 0u ) << c.configuration << ": " << m.value;
			else
				EXPECT_EQ( m.value, c.results[ i ] ) << c.configuration << ": " << i;
		}
		EXPECT_TRUE( got.back().value.is_null() ) << c.configuration << ": then the close";
	}
}

// A peer that never reads: refusals count against the write limit, the replies held behind a
// frame not answered yet with those queued, and once they fill it the connection is asked to read
// no more; when the peer has read them there is room again.
TEST( WebSocketStreamSession, RefusalsFillTheWriteLimitThenReadingWaitsForWrites )
{
	constexpr size_t kLimit = 16 << 10;
	struct Case
	{
		const char *name;
		const char *configuration;  // "" none
		const char *before;         // a frame sent first, "" none
		std::string refused;
		bool binary;
	};
	for( const Case &c : std::vector< Case >{
			 { "binaries before configuration", "", "", "x", true },
			 { "texts after it", R"({"name": "m"})", "", "{}", false },
			 { "empty binaries after it", R"({"name": "m"})", "", "", true },
			 { "texts behind a frame in flight", R"({"name": "m", "config": {"DEVICE": [{"SimulateTime_ms": 1000}]}})",
				 "0", "{}", false },
		 } )
	{
		Fixture f( kLimit );
		if( *c.configuration != 0 )
			f.send( c.configuration, false );
		if( *c.before != 0 )
			f.send( c.before, true );
		const size_t first = f.peer->messages().size();
		// A refusal costs more than 100 bytes: the limit takes fewer than kLimit / 100.
		size_t refused = 0;
		auto next = CoreWebSocketStreamSession::Next::Read;
		while( next == CoreWebSocketStreamSession::Next::Read && refused < kLimit / 100 )
		{
			refused++;
			next = f.send( c.refused, c.binary );
		}
		EXPECT_EQ( next, CoreWebSocketStreamSession::Next::WaitWrites ) << c.name << ": " << refused;
		EXPECT_FALSE( f.session.writeRoom() ) << c.name;

		// Every refusal reaches the peer, those held after the frame's result.
		const auto got = f.peer->waitFor( first + refused + ( *c.before != 0 ? 1 : 0 ) );
		ASSERT_EQ( got.size(), first + refused + ( *c.before != 0 ? 1 : 0 ) ) << c.name;
		EXPECT_EQ( got.back().value.value( "success", true ), false ) << c.name;
		EXPECT_FALSE( f.session.writeRoom() ) << c.name;
		f.peer->allWritten();
		EXPECT_TRUE( f.session.writeRoom() ) << c.name;
	}
}

TEST( DataStreamWebSocket, QueuedInputAboveTheLimitPausesUntilDrained )
{
	auto peer = std::make_shared< FakePeer >();
	DataStreamWebSocket stream( peer, 10 );
	EXPECT_TRUE( stream.frameWrite( std::string( 6, 'a' ) ) );
	EXPECT_FALSE( stream.frameWrite( std::string( 6, 'b' ) ) ) << "12 bytes queued";
	std::vector< BasicTensor > inputs( 1 );
	int frame = -1;
	ASSERT_TRUE( stream.frameRead( inputs, &frame ) );
	EXPECT_EQ( frame, 0 );
	EXPECT_EQ( std::string( static_cast< const char * >( inputs[ 0 ].data() ), inputs[ 0 ].byte_size() ), "aaaaaa" );
	EXPECT_EQ( peer->drained(), 1 );
	EXPECT_EQ( stream.queuedBytes(), 6u );

	stream.frameWrite( std::string() );
	ASSERT_TRUE( stream.frameRead( inputs, &frame ) );
	EXPECT_FALSE( stream.frameRead( inputs, &frame ) ) << "the empty message ends the input";
	EXPECT_EQ( frame, 2 );

	stream.frameWrite( "x" );
	stream.abort();
	EXPECT_FALSE( stream.frameRead( inputs, nullptr ) );
	EXPECT_TRUE( stream.frameWrite( "y" ) ) << "dropped once aborted";
	EXPECT_EQ( stream.queuedBytes(), 1u );
}

TEST( DataStreamWebSocket, RepliesWaitForTheResultsOfTheFramesQueuedBeforeThem )
{
	auto peer = std::make_shared< FakePeer >();
	DataStreamWebSocket stream( peer, 1 << 20 );
	stream.release();
	const auto values = [ & ] {
		std::vector< json > got;
		for( const auto &m : peer->messages() )
			got.push_back( m.value );
		return got;
	};
	const json r0 = { { "r", 0 } }, r1 = { { "r", 1 } };
	const json early = { { "reply", "early" } }, late = { { "reply", "late" } };
	stream.replyInOrder( early );
	EXPECT_EQ( values(), std::vector< json >{ early } ) << "no frame before it: at once";

	// Two inputs a frame: the reply follows message "c", which the second frame reads.
	std::vector< BasicTensor > inputs( 2 );
	int frame = -1;
	for( const char *m : { "a", "b", "c" } )
		stream.frameWrite( m );
	stream.replyInOrder( late );
	ASSERT_TRUE( stream.frameRead( inputs, &frame ) );
	stream.resultWrite( json( r0 ), frame );
	EXPECT_EQ( values(), ( std::vector< json >{ early, r0 } ) ) << "its frame is not read whole yet";
	stream.frameWrite( "d" );
	ASSERT_TRUE( stream.frameRead( inputs, &frame ) );
	stream.replyInOrder( early );
	stream.resultWrite( json( r1 ), frame );
	EXPECT_EQ( values(), ( std::vector< json >{ early, r0, r1, late, early } ) ) << "in the order asked";
	stream.replyInOrder( late );
	EXPECT_EQ( values().back(), late ) << "every frame answered: at once";
}

// A failure is told once: marked (a text message) at once to a client that asked, and the cycle's
// end adds only the close; other peers get it as an unmarked result at the end, then the close.
TEST( DataStreamWebSocket, FailuresAreToldOnceAndTheCycleFailureCloses )
{
	for( const bool marked : { false, true } )
	{
		auto peer = std::make_shared< FakePeer >();
		DataStreamWebSocket stream( peer, 1 << 20 );
		stream.release();
		if( marked )
			stream.errorsMark();
		const json error = { { "success", false }, { "msg", "broken" } };
		stream.failureReport( json( error ) );
		auto got = peer->messages();
		ASSERT_EQ( got.size(), marked ? 1u : 0u ) << "told at once, to a client that asked only";
		if( marked )
		{
			EXPECT_FALSE( got[ 0 ].binary ) << "marked by the framing";
			EXPECT_EQ( got[ 0 ].value, error ) << "nothing added to the error";
		}
		stream.cycleFailureReport( json( error ) );
		got = peer->messages();
		ASSERT_EQ( got.size(), 2u ) << marked;
		if( !marked )
		{
			EXPECT_TRUE( got[ 0 ].binary );
			EXPECT_EQ( got[ 0 ].value, error ) << "unmarked, as the first frame's result may be";
		}
		EXPECT_TRUE( got.back().value.is_null() ) << "then the close";
	}
}

// Until the session releases the stream (after the configuration's reply), everything it would
// send waits, in order, the close too.
TEST( DataStreamWebSocket, WhatItSendsWaitsForTheRelease )
{
	auto peer = std::make_shared< FakePeer >();
	DataStreamWebSocket stream( peer, 1 << 20 );
	stream.errorsMark();
	const json error = { { "success", false }, { "msg", "broken" } };
	stream.failureReport( json( error ) );
	stream.resultWrite( json( error ), -1 );
	stream.replyInOrder( json{ { "reply", 1 } } );
	stream.cycleFailureReport( json( error ) );
	EXPECT_TRUE( peer->messages().empty() );

	peer->messageSend( JsonHelper::jsonSerializeStr( json{ { "success", true } } ), true, false );
	stream.release();
	const auto got = peer->messages();
	ASSERT_EQ( got.size(), 5u );
	EXPECT_EQ( got[ 0 ].value, ( json{ { "success", true } } ) ) << "the reply first";
	EXPECT_FALSE( got[ 1 ].binary );
	EXPECT_EQ( got[ 1 ].value, error );
	EXPECT_TRUE( got[ 2 ].binary );
	EXPECT_EQ( got[ 2 ].value, error );
	EXPECT_EQ( got[ 3 ].value, ( json{ { "reply", 1 } } ) );
	EXPECT_TRUE( got[ 4 ].value.is_null() ) << "the close, held in its place";
}

// A failed read raises its failure in the frame that reaches it, once; the input ends there.
TEST( DataStreamWebSocket, AFailedReadRaisesOnceAndEndsTheInput )
{
	auto peer = std::make_shared< FakePeer >();
	DataStreamWebSocket stream( peer, 1 << 20 );
	stream.frameWrite( "a" );
	stream.readFail( std::make_exception_ptr( std::runtime_error( "too long" ) ) );
	stream.frameWrite( "b" );
	std::vector< BasicTensor > inputs( 1 );
	int frame = -1;
	ASSERT_TRUE( stream.frameRead( inputs, &frame ) );
	EXPECT_EQ( kxtest::whatOf< std::runtime_error >( [ & ] { stream.frameRead( inputs, &frame ); } ), "too long" );
	EXPECT_EQ( frame, 1 ) << "numbered before it raised";
	EXPECT_FALSE( stream.frameRead( inputs, &frame ) );
	EXPECT_FALSE( stream.frameRead( inputs, &frame ) );
}
