/*
 * Drives the TCP task server over real sockets, mostly in the test's own process, with models that
 * run on simulated DUMMY devices. A request is a frame, a 4-byte big-endian length and then its
 * payload; commands are JSON and get JSON replies, while a stream command turns the connection
 * into a run of input frames answered in MessagePack. An empty frame ends the connection. The
 * servers share one zoo folder, built on first use, so a test that changed its files would affect
 * the tests after it. Timing checks depend on the simulated times set in that zoo and on the
 * server's grace of about 5 s for open connections.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Core/ModelZoo/kx_model_zoo_keeper.h"
#include "Core/ModelZoo/kx_model_zoo_local.h"
#include "Core/Serving/kx_task_server.h"
#include "Core/Serving/kx_task_server_asio.h"
#include "server/kx_socket.h"
#include "support/kx_raw_client.h"
#include "support/kx_start_refusal.h"
#include "support/kx_test_server.h"
#include "support/kx_test_support.h"

using namespace KX;
using kxtest::RawClient;
using Clock = std::chrono::steady_clock;

namespace
{

// Builds a model's parameter file. `inputs` sets how many PRE_PROCESS entries there are, and with
// it how many frames make up one set for the model; `version` lets a test present a configuration
// the server refuses.
json package( const json &device, int inputs = 1, int version = 8 )
{
	json p = { { "ConfigVersion", version }, { "Checksum", "c" },
		{ "DEVICE", json::array( { { { "DeviceType", "DUMMY" } } } ) },
		{ "MODEL_PARAMETERS",
			json::array( { { { "ModelPath", "m.bin" }, { "ModelInputW", 1 }, { "ModelInputH", 1 }, { "ModelInputC", 1 },
				{ "ModelInputN", 1 } } } ) },
		{ "PRE_PROCESS", json::array() } };
	// A merge, not a replacement: { "SimulateTime_ms": 50 } joins the entry and "DeviceType":
	// "DUMMY" stays, so the model remains on the simulated device.
	p[ "DEVICE" ][ 0 ].update( device );
	for( int i = 0; i < inputs; i++ )
		p[ "PRE_PROCESS" ].push_back( { { "InputType", "Tensor" } } );
	return p;
}

// The zoo of simulated-device models the tests stream through.
std::string zooDir()
{
	// A function-local static, so the folder is written once per process however many servers ask
	// for it.
	static const std::string dir = [] {
		const std::string d = kxtest::tempDir( "server-zoo" );
		// The command test expects exactly six models in the zoo listing, so a model added here
		// changes that count too. "slow" leaves time to act while a frame is in flight, and
		// "newer" carries configuration version 99 so that its stream is refused.
		const std::vector< std::pair< std::string, json > > models = {
			{ "one", package( json::object() ) },
			{ "two", package( json::object(), 2 ) },
			{ "fail", package( { { "SimulateFail", 1 } } ) },
			{ "slow", package( { { "SimulateTime_ms", 50 } } ) },
			{ "three", package( { { "SimulateTime_ms", 200 }, { "ThreadPackSize", 1 } } ) },
			{ "newer", package( json::object(), 1, 99 ) },
		};
		// The file and its folder both bear the model's name, as in one/one.json.
		for( const auto &m : models )
			kxtest::fileWrite( d + "/" + m.first + "/" + m.first + ".json", m.second.dump() );
		return d;
	}();
	return dir;
}

// The TCP server over the zoo above.
class Server : public kxtest::TestServer
{
public:
	Server() : kxtest::TestServer( zooDir() ) {}
};

// Builds a command with protocol version 4. `extra` is merged last, so a key it shares with the
// header wins.
json cmd( const std::string &op, const json &extra = json::object() )
{
	json m = { { "op", op }, { "VERSION", 4 } };
	m.update( extra );
	return m;
}

// A reply object without "msg" gives an empty string, so a text check on it fails with a readable
// mismatch instead of an exception.
std::string msgOf( const json &reply )
{
	return reply.value( "msg", std::string() );
}

double msSince( Clock::time_point t0 )
{
	return std::chrono::duration< double, std::milli >( Clock::now() - t0 ).count();
}

}  // namespace

TEST( CoreTaskServer, FactoryAndRemoteRule )
{
	EXPECT_EQ( CoreTaskServer::create( ServerType( 3 ), 0, false, zooDir() ), nullptr );
	EXPECT_NE( CoreTaskServer::create( ServerTypeHttp, 0, false, "" ), nullptr );
	EXPECT_FALSE( CoreTaskServer::sendToServer( ServerTypeHttp, "", nullptr, "127.0.0.1", 1 ) );
	EXPECT_FALSE( CoreTaskServer::sendToServer( ServerType( 0 ), "", nullptr, "127.0.0.1", 1 ) );

	for( const char *local : { "127.0.0.1", "127.0.0.15", "::ffff:127.0.0.1" } )
		EXPECT_NO_THROW( CoreTaskServer::checkRemote( local, "shutdown" ) ) << local;
	for( const char *remote : { "192.168.1.20", "127.0.0.2", "::1" } )
		EXPECT_EQ( kxtest::lineAfter( kxtest::whatOf< KXException >( [ & ] { CoreTaskServer::checkRemote( remote, "shutdown" ); } ),
					   "[ERROR]Functionality is not supported\n" ),
			"Server shutdown from remote client is prohibited" )
			<< remote;
}

// A port out of range is refused before anything listens or connects, never wrapped to 16 bits:
// a command to a running server's port plus 65536 does not reach it.
TEST( CoreTaskServer, PortsOutOfRangeRefused )
{
	// The server has to be running for the wrap case to mean something: with port 40000, 40000 +
	// 65536 = 105536, which cut to 16 bits is 40000 again and would reach it.
	Server s;
	for( const int port : { -1, 65536, s.port() + 65536, INT_MAX, INT_MIN } )
	{
		const std::string expected = "AI server port " + std::to_string( port ) + " is out of range 0 to 65535";
		// Takes the line after the error heading, so the whole message is compared and not just a
		// part of it.
		const auto refusal = [ & ]( const std::function< void() > &call ) {
			return kxtest::lineAfter( kxtest::whatOf< KXException >( call ), "[ERROR]Incorrect value of parameter\n" );
		};
		for( const ServerType type : { ServerTypeAsio, ServerTypeHttp } )
			EXPECT_EQ( refusal( [ & ] { CoreTaskServer::create( type, port, false, zooDir() ); } ), expected ) << port;
		EXPECT_EQ( refusal( [ & ] { CoreTaskServer::sendToServer( ServerTypeAsio, cmd( "modelzoo" ).dump(), nullptr, "127.0.0.1", port ); } ),
			expected )
			<< port;
	}
}

TEST( CoreTaskServer, CommandsAndTheirFailuresShareOneConnection )
{
	Server s;
	RawClient c( s.port() );
	// The three keys are success, VERSION and one named after the op, which holds the result.
	const json zoo = c.command( cmd( "modelzoo" ) );
	EXPECT_EQ( zoo.at( "success" ), true ) << zoo;
	EXPECT_EQ( zoo.at( "VERSION" ), 4 );
	EXPECT_EQ( zoo.size(), 3u );
	EXPECT_EQ( zoo.at( "modelzoo" ).size(), 6u );

	struct Case
	{
		std::string payload;
		std::string msg;
	};
	// Each msg is a part of the expected text, looked up with find(). The rows cover a missing,
	// older and newer version, a header that is not an object, a missing, unknown or wrongly typed
	// op, text that is not JSON, and a bad argument.
	const std::vector< Case > cases = {
		{ R"({"op":"modelzoo"})", "AI server: Protocol version data is missing in the client message header." },
		{ R"({"op":"modelzoo","VERSION":3})", "'3' is older than server-supported version range [4, 4]" },
		{ R"({"op":"modelzoo","VERSION":5})", "is newer than server-supported version range [4, 4]" },
		{ "[1,2]", "AI server: Message header from client '127.0.0.1' is incorrect" },
		{ R"({"VERSION":4})", "AI server: Message header from client '127.0.0.1' does not contain op" },
		{ R"({"op":"ping","VERSION":4})", "AI server: Unsupported op 'ping' requested from client '127.0.0.1'." },
		{ R"({"op":"stream2","VERSION":4})", "Unsupported op 'stream2'" },
		{ R"({"op":7,"VERSION":4})", "type must be string" },
		{ "not json", "[ERROR]Parsing error" },
		{ R"({"op":"sleep","VERSION":4,"sleep_time_ms":"x"})", "type must be number" },
	};
	for( const Case &cs : cases )
	{
		ASSERT_TRUE( c.sendFrame( cs.payload ) );
		const json reply = c.readJson();
		EXPECT_EQ( reply.at( "success" ), false ) << cs.payload;
		EXPECT_EQ( reply.at( "VERSION" ), 4 );
		EXPECT_EQ( reply.size(), 3u );
		EXPECT_NE( msgOf( reply ).find( cs.msg ), std::string::npos ) << cs.payload << ": " << msgOf( reply );
		// A good command after each failure shows that the connection is still open and in step: a
		// reply too many or too few would surface here.
		EXPECT_EQ( c.command( cmd( "modelzoo" ) ).at( "success" ), true ) << "after " << cs.payload;
	}

	const json info = c.command( cmd( "system_info" ) );
	EXPECT_EQ( info.at( "success" ), true );
	EXPECT_TRUE( info.at( "system_info" ).is_object() );
	const json labels = c.command( cmd( "label_dictionary", { { "name", "one" } } ) );
	EXPECT_EQ( labels, ( json{ { "VERSION", 4 }, { "label_dictionary", json::object() }, { "success", true } } ) );
	EXPECT_EQ( c.command( cmd( "zoo_manage", { { "args", { { "rescan", true } } } } ) ),
		( json{ { "VERSION", 4 }, { "success", true }, { "zoo_manage", nullptr } } ) );
	// No args key is sent here, unlike in the rescan above.
	EXPECT_EQ( c.command( cmd( "zoo_manage" ) ).at( "success" ), true ) << "a missing args passes null";
	const json trace = c.command( cmd( "trace_manage" ) );
	EXPECT_EQ( trace, ( json{ { "VERSION", 4 }, { "success", true }, { "trace_manage", nullptr } } ) );

	// The empty frame ends the connection without a reply.
	c.sendFrame( "" );
	std::string payload;
	EXPECT_EQ( c.readFrame( payload ), RawClient::Read::Closed );
}

TEST( CoreTaskServer, SleepWaitsItsTimeAndStopWakesIt )
{
	Server s;
	RawClient c( s.port() );
	auto t0 = Clock::now();
	EXPECT_EQ( c.command( cmd( "sleep", { { "sleep_time_ms", 250.0 } } ) ), ( json{ { "VERSION", 4 }, { "success", true } } ) );
	EXPECT_GE( msSince( t0 ), 250.0 );
	// Times that round to nothing, are zero or are negative return at once; a negative one must
	// not turn into a long wait. The 200 ms limit is loose to allow for a busy machine.
	for( const json &t : { json( 0.0004 ), json( 0 ), json( -5 ) } )
	{
		t0 = Clock::now();
		EXPECT_EQ( c.command( cmd( "sleep", { { "sleep_time_ms", t } } ) ).at( "success" ), true );
		EXPECT_LT( msSince( t0 ), 200.0 ) << t;
	}
	// 1e300 ms is far beyond what a 64-bit tick count can hold, so the reply is expected from the
	// stop and not from the time running out.
	ASSERT_TRUE( c.sendJson( cmd( "sleep", { { "sleep_time_ms", 1e300 } } ) ) );
	// Gives the command time to reach its sleep, so that the stop has something to wake.
	std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
	t0 = Clock::now();
	s.server().stop();
	EXPECT_EQ( c.readJson().at( "success" ), true ) << "woken by the stop";
	EXPECT_LT( msSince( t0 ), 1000.0 );
	// An open connection would hold the stop for its grace of about 5 s, past the 2 s allowed
	// below.
	c.close();
	EXPECT_TRUE( s.ended( std::chrono::seconds( 2 ) ) );
}

TEST( CoreTaskServer, StreamsReturnResultsInOrderWithoutVersion )
{
	Server s;
	{
		RawClient c( s.port() );
		ASSERT_TRUE( c.sendJson( cmd( "stream", { { "name", "one" } } ) ) );
		// The client keeps 8 frames outstanding.
		const int frames = 1000;
		int sent = 0;
		// Eight frames go out first, then one for each result: result 0 releases frame 8 and
		// result 991 releases frame 999, after which the last eight results are only read.
		for( ; sent < 8; sent++ )
			c.sendFrame( json{ { "i", sent } }.dump() );
		for( int k = 0; k < frames; k++ )
		{
			// The simulated model returns its input, so the number in a result tells which frame
			// it belongs to and shows any swap or loss.
			const json r = c.readMsgpack();
			ASSERT_EQ( r, ( json{ { "i", k } } ) );
			if( sent < frames )
				c.sendFrame( json{ { "i", sent++ } }.dump() );
		}
		c.sendFrame( "" );
		std::string payload;
		EXPECT_EQ( c.readFrame( payload ), RawClient::Read::Closed );
	}
	{
		RawClient c( s.port() );
		ASSERT_TRUE( c.sendJson( cmd( "stream", { { "name", "two" } } ) ) );
		// The model has two inputs, so the server pairs consecutive frames: 0 and "b" become the
		// one result [0, "b"]. Six frames thus give three results.
		for( int k = 0; k < 3; k++ )
		{
			c.sendFrame( std::to_string( k ) );
			c.sendFrame( "\"b\"" );
		}
		for( int k = 0; k < 3; k++ )
			EXPECT_EQ( c.readMsgpack(), json::array( { k, "b" } ) );
		// An incomplete set is not processed: the input ends.
		c.sendFrame( "5" );
		c.sendFrame( "" );
		std::string payload;
		EXPECT_EQ( c.readFrame( payload ), RawClient::Read::Closed );
	}
	{
		RawClient c( s.port() );
		ASSERT_TRUE( c.sendJson( cmd( "stream", { { "name", "fail" } } ) ) );
		// An error inside a running stream takes the place of the frame's result and has no
		// VERSION, unlike an answer to the stream command itself.
		c.sendFrame( "1" );
		const json r = c.readMsgpack();
		EXPECT_EQ( r.at( "success" ), false );
		EXPECT_FALSE( r.contains( "VERSION" ) );
	}
}

TEST( CoreTaskServer, AStreamThatCannotStartAnswersOnceThenDrains )
{
	Server s;
	struct Case
	{
		json config;
		std::string name;
		std::string msg;
	};
	// Three ways to fail before the stream runs: an unknown model, a configuration version that is
	// too new, and a client setting of the wrong type.
	for( const Case &cs : std::vector< Case >{ { json::object(), "nosuchmodel", "nosuchmodel" },
			 { json::object(), "newer", "99" },
			 { { { "DEVICE", json::array( { { { "ThreadPackSize", "many" } } } ) } }, "one", "type must be number" } } )
	{
		RawClient c( s.port() );
		json m = cmd( "stream", { { "name", cs.name } } );
		// The key is left out when there is nothing to override, so the first two cases send no
		// config at all.
		if( !cs.config.empty() )
			m[ "config" ] = cs.config;
		ASSERT_TRUE( c.sendJson( m ) );
		// The answer to a stream command comes in MessagePack even when it is a refusal. Its three
		// fields are VERSION, success and msg; VERSION marks it as the command's answer and not a
		// result.
		const json r = c.readMsgpack();
		EXPECT_EQ( r.size(), 3u ) << r;
		EXPECT_EQ( r.at( "VERSION" ), 4 );
		EXPECT_EQ( r.at( "success" ), false );
		EXPECT_NE( msgOf( r ).find( cs.msg ), std::string::npos ) << msgOf( r );
		// Later frames get no answer; the empty frame (or the close) ends the connection.
		c.sendFrame( "1" );
		c.sendFrame( "2" );
		c.sendFrame( "" );
		std::string payload;
		// Closed as the very next read proves that frames 1 and 2 were taken in without a reply.
		EXPECT_EQ( c.readFrame( payload ), RawClient::Read::Closed ) << cs.name;
	}
}

TEST( CoreTaskServer, AStreamWhoseProcessorsCannotStartSendsItsErrorResultThenDrains )
{
	Server s;
	RawClient c( s.port() );
	// Mask 8 has bit 3 alone set, and the server finds no device for it. The model and the
	// settings' types are valid, so the failure comes later than in the test above and arrives as
	// a result of the stream.
	ASSERT_TRUE( c.sendJson( cmd( "stream", { { "name", "one" }, { "config", { { "DEVICE", json::array( { { { "DeviceMask", 8 } } } ) } } } } ) ) );
	const json r = c.readMsgpack();
	EXPECT_EQ( r.at( "success" ), false );
	EXPECT_FALSE( r.contains( "VERSION" ) ) << "an error result of the stream";
	EXPECT_NE( msgOf( r ).find( "does not refer to any device found in the system" ), std::string::npos ) << r;
	c.sendFrame( "1" );
	c.sendFrame( "" );
	std::string payload;
	EXPECT_EQ( c.readFrame( payload ), RawClient::Read::Closed );
}

// A stream whose k-th processor thread cannot start answers with the start's error alone: no
// result of a processor follows that the client would pair with the next frame, whichever k.
TEST( CoreTaskServer, AStreamWhoseThreadCannotStartSendsNoResultOfAnotherFrame )
{
	Server s;
	constexpr int kThreads = 4;  // two devices, two processors each
	// The refusal counts thread starts from the connection on, so k + 1 lets the connection's
	// thread through: k = 0 refuses the first processor thread and k = 3 the fourth.
	for( int k = 0; k < kThreads; k++ )
	{
		// The connection's thread goes first; the processor threads are started on it.
		const kxtest::StartRefusalAfter refusal( k + 1, kxtest::StartRefusalAfter::Asked::Elsewhere );
		RawClient c( s.port() );
		ASSERT_TRUE( c.sendJson(
			cmd( "stream", { { "name", "one" }, { "config", { { "DEVICE", json::array( { { { "DeviceMask", 3 } } } ) } } } } ) ) );
		// The frames are sent before anything is read, so processors that did start would have
		// work to answer and a stray result would show.
		for( int i = 0; i < 4; i++ )
			c.sendFrame( std::to_string( i ) );
		c.sendFrame( "" );
		std::vector< json > results;
		std::string payload;
		// The limit of 8 is twice the number of frames; it ends the loop if results keep coming.
		while( results.size() < 8 && c.readFrame( payload ) == RawClient::Read::Frame )
			results.push_back( json::from_msgpack( payload ) );
		ASSERT_FALSE( results.empty() ) << k;
		EXPECT_NE( msgOf( results[ 0 ] ).find( kxtest::kStartRefused ), std::string::npos ) << k << ": " << results[ 0 ];
		// The error stands in for frame 0, so a result at position i has to be that of frame i. A
		// result 0 at position 1 would be the mispairing this test guards against.
		for( size_t i = 1; i < results.size(); i++ )
			EXPECT_EQ( results[ i ], json( i ) ) << k << ": result " << i;
		EXPECT_TRUE( refusal.refused() ) << k;
	}
}

// A connection whose thread cannot start is closed; the server serves the next one.
TEST( CoreTaskServer, AConnectionWhoseThreadCannotStartIsClosedAndTheNextServed )
{
	Server s;
	{
		// Connection threads are asked for on the thread running start().
		const kxtest::StartRefusalAfter refusal( 0, kxtest::StartRefusalAfter::Asked::Elsewhere );
		RawClient c( s.port() );
		// The outcome is not checked, as the server may already have closed the connection by the
		// time the command is sent.
		c.sendJson( cmd( "modelzoo" ) );
		std::string payload;
		EXPECT_EQ( c.readFrame( payload ), RawClient::Read::Closed );
		EXPECT_TRUE( refusal.refused() );
	}
	// The refusal went out of scope with the block above, so threads can start again for this
	// connection.
	RawClient c( s.port() );
	EXPECT_EQ( c.command( cmd( "modelzoo" ) ).at( "success" ), true );
}

TEST( CoreTaskServer, RemoteClientsMayNotShutDownManageTheZooOrNameOtherCloudZoos )
{
	Server s;
	RawClient c( s.port(), "127.0.0.2" );
	EXPECT_NE( msgOf( c.command( cmd( "shutdown" ) ) ).find( "Server shutdown from remote client is prohibited" ), std::string::npos );
	EXPECT_NE( msgOf( c.command( cmd( "zoo_manage", { { "args", { { "rescan", 1 } } } } ) ) )
				   .find( "Server model zoo management from remote client is prohibited" ),
		std::string::npos );
	EXPECT_TRUE( s.server().is_running() );
	// Checks the label lookup as well as the stream below, since both accept a CloudURL from the
	// client. The message shows that the address was refused, not that a connection to it failed.
	const json labels = c.command( cmd( "label_dictionary", { { "name", "org/zoo/m" }, { "config", { { "CloudURL", "http://127.0.0.1:9/" } } } } ) );
	EXPECT_NE( msgOf( labels ).find( "AI server model zoo: Cloud zoo address 'http://127.0.0.1:9/' is not allowed for remote clients" ),
		std::string::npos )
		<< labels;

	// A stream takes over its connection, where later frames count as input, so it gets one of its
	// own.
	RawClient st( s.port(), "127.0.0.2" );
	ASSERT_TRUE( st.sendJson( cmd( "stream", { { "name", "org/zoo/m" }, { "config", { { "CloudURL", "http://127.0.0.1:9/" } } } } ) ) );
	EXPECT_NE( msgOf( st.readMsgpack() ).find( "Cloud zoo address 'http://127.0.0.1:9/' is not allowed for remote clients" ),
		std::string::npos );
}

TEST( CoreTaskServer, ShutdownFromTheLocalHostEndsTheServerOnceItsClientCloses )
{
	Server s;
	RawClient c( s.port() );
	EXPECT_EQ( c.command( cmd( "shutdown" ) ), ( json{ { "VERSION", 4 }, { "success", true } } ) );
	EXPECT_EQ( c.command( cmd( "modelzoo" ) ).at( "success" ), true ) << "the connection stays open";
	// The shutdown has been answered but does not cut off a client still connected; closing the
	// connection is what lets start() return within the 2 s.
	EXPECT_TRUE( s.server().is_running() );
	c.close();
	EXPECT_TRUE( s.ended( std::chrono::seconds( 2 ) ) );
	EXPECT_FALSE( s.server().is_running() );
}

TEST( CoreTaskServer, AnOversizedCommandGetsOneReplyThenTheClose )
{
	Server s;
	RawClient c( s.port() );
	// Four 0xFF bytes form the length 4294967295, and no payload follows. The refusal therefore
	// has to come from the length alone, before any attempt to read or hold that much.
	c.sendRaw( std::string( 4, '\xFF' ) );
	const json reply = c.readJson();
	EXPECT_EQ( reply.at( "success" ), false );
	EXPECT_NE( msgOf( reply ).find( "Incoming packet length 4294967295 exceeds the limit of 1048576 bytes" ), std::string::npos );
	std::string payload;
	EXPECT_EQ( c.readFrame( payload ), RawClient::Read::Closed );
	RawClient again( s.port() );
	EXPECT_EQ( again.command( cmd( "modelzoo" ) ).at( "success" ), true );
}

// In a child whose current folder holds "kx.json": a server of the zoo, its port printed; it stops
// when its input ends.
KX_CHILD_SCENARIO( serverOfTheConfig )
{
	(void)args;
	// Ends the child by signal after 120 s, so it cannot linger if its input is never closed.
	alarm( 120 );
	Server s;
	kxtest::portTellAndServe( s.port() );
	return 0;
}

// A stream frame over the server's cap ends the stream: the frames read before it get their
// results in order, it gets the cap error, once (no copy as the stream's last result), and the
// connection closes; nothing after its length field is read as a frame, though its payload starts
// with a whole frame.
TEST( CoreTaskServer, AStreamFrameOverTheCapEndsTheStream )
{
	// The cap is read from the configuration in the current folder, so a process of its own keeps
	// it away from the other tests' servers.
	kxtest::Child child( "serverOfTheConfig", {}, kxtest::configuredFolder( "frame-cap", R"({"max_frame_bytes": 1000})" ) );
	// atoi gives 0 for a line that is not a number, so a child that failed to start stops the test
	// at the next check.
	const int port = std::atoi( child.lineRead().c_str() );
	ASSERT_GT( port, 0 );

	// Over the cap, and beginning with a whole frame of its own.
	std::string oversized( "\x00\x00\x00\x01\x37", 5 );
	// The payload opens with length 1 and the text 7. A reader that skipped just the length field
	// and went on would run that as a frame and send a result 7.
	oversized.resize( 2048, 'x' );
	struct Case
	{
		const char *model;
		std::vector< std::string > before;  // whole frames ahead of the oversized one
		std::vector< json > results;        // theirs
		std::string ahead;                  // ahead of it in its own set of inputs
	};
	// The cases have nothing before the oversized frame, a result still being made, and a
	// half-filled set. In the last one, 0 and 1 give [0, 1], while 2 waits for a partner that is
	// refused, so it gets no result and the error comes next.
	for( const Case &c : std::vector< Case >{
			 { "one", {}, {}, "" },
			 { "slow", { "0" }, { 0 }, "" },  // in flight when the read fails
			 { "two", { "0", "1" }, { json::array( { 0, 1 } ) }, "2" },
		 } )
	{
		RawClient client( port );
		ASSERT_TRUE( client.sendJson( cmd( "stream", { { "name", c.model } } ) ) );
		for( const std::string &frame : c.before )
			client.sendFrame( frame );
		if( !c.ahead.empty() )
			client.sendFrame( c.ahead );
		client.sendFrame( oversized );
		// Valid frames after the oversized one; a result 8 or 9 would show that reading went on.
		for( const char *frame : { "8", "9" } )
			client.sendFrame( frame );

		std::vector< json > results;
		std::string payload;
		RawClient::Read read = RawClient::Read::Timeout;
		// Stopping at 10 results leaves `read` at Frame, so a stream that does not end fails the
		// Closed check below.
		while( results.size() < 10 && ( read = client.readFrame( payload ) ) == RawClient::Read::Frame )
			results.push_back( json::from_msgpack( payload ) );
		EXPECT_EQ( read, RawClient::Read::Closed ) << c.model;
		// Also guards the index used for the error, which sits right after the expected results.
		ASSERT_GT( results.size(), c.results.size() ) << c.model;
		for( size_t i = 0; i < c.results.size(); i++ )
			EXPECT_EQ( results[ i ], c.results[ i ] ) << c.model << ": result " << i;
		const json error = results[ c.results.size() ];
		EXPECT_EQ( error.value( "success", true ), false ) << c.model << ": " << error;
		EXPECT_NE( msgOf( error ).find( "Incoming packet length 2048 exceeds the limit of 1000 bytes" ), std::string::npos )
			<< c.model << ": " << error;
		EXPECT_EQ( results.size(), c.results.size() + 1 ) << c.model << ": " << json( results );
	}
	EXPECT_EQ( child.wait(), 0 );
}

TEST( CoreTaskServer, ClientsGoneMidFrameLeaveNoThreadOrDescriptorBehind )
{
	Server s;
	// The process's lasting threads and descriptors (device locks, error log, trace writer) exist
	// from here on.
	auto threeAtOnce = [ &s ] {
		RawClient c( s.port() );
		EXPECT_TRUE( c.sendJson( cmd( "stream", { { "name", "three" } } ) ) );
		const auto t0 = Clock::now();
		for( int k = 0; k < 3; k++ )
			c.sendFrame( std::to_string( k ) );
		for( int k = 0; k < 3; k++ )
			EXPECT_EQ( c.readMsgpack(), k );
		// About 200 ms when the three frames run side by side, but 600 ms if they ran one after
		// another.
		return msSince( t0 );
	};
	// Warm-up for the baseline: a full stream here and a failed command below make the lasting
	// threads and descriptors appear before they are counted.
	threeAtOnce();
	{
		RawClient c( s.port() );
		c.sendFrame( "not json" );
		EXPECT_EQ( c.readJson().at( "success" ), false );
	}
	// Lets the warm-up connections finish; counted too early, their threads would raise the
	// baseline and hide a leak of the same size.
	std::this_thread::sleep_for( std::chrono::milliseconds( 200 ) );
	const size_t threads = kxtest::threadCount();
	const size_t fds = kxtest::openDescriptorCount();
	// Runs once with an orderly close and once with a reset, which reach the server as different
	// read outcomes.
	for( bool reset : { false, true } )
	{
		{
			RawClient c( s.port() );
			// The length field says 256 but five payload bytes follow. The size 9 is passed
			// explicitly because the literal starts with zero bytes, which would otherwise end the
			// string.
			c.sendRaw( std::string( "\x00\x00\x01\x00{\"op\"", 9 ) );  // a command cut short
		}
		{
			RawClient c( s.port() );
			ASSERT_TRUE( c.sendJson( cmd( "stream", { { "name", "slow" } } ) ) );
			// Six frames of 50 ms each leave work queued and running when the client goes 30 ms
			// later.
			for( int k = 0; k < 6; k++ )
				c.sendFrame( "1" );
			c.sendRaw( std::string( "\x00\x00\x00\x10{\"i\"", 8 ) );  // a frame cut short
			std::this_thread::sleep_for( std::chrono::milliseconds( 30 ) );
			c.close( reset );
		}
	}
	// Threads and sockets go away a little after the clients do, so the counts are polled for up
	// to 10 s instead of being read once.
	const auto deadline = Clock::now() + std::chrono::seconds( 10 );
	while( ( kxtest::threadCount() > threads || kxtest::openDescriptorCount() > fds ) && Clock::now() < deadline )
		std::this_thread::sleep_for( std::chrono::milliseconds( 20 ) );
	EXPECT_LE( kxtest::threadCount(), threads );
	EXPECT_LE( kxtest::openDescriptorCount(), fds );

	// Every simulated device is free again: a model on all three streams at once.
	EXPECT_LT( threeAtOnce(), 450.0 ) << "three frames of 200 ms in parallel";
}

TEST( CoreTaskServer, StopReturnsWithinTheGraceWhateverTheClientsDo )
{
	// Held by pointer so that it can be destroyed before the second server of this test is made.
	auto s = std::make_unique< Server >();
	RawClient idle( s->port() );
	// The answered command proves that the connection is established; it then stays open and
	// silent through the stop.
	idle.command( cmd( "modelzoo" ) );
	RawClient streaming( s->port() );
	ASSERT_TRUE( streaming.sendJson( cmd( "stream", { { "name", "slow" } } ) ) );
	streaming.sendFrame( "1" );
	EXPECT_EQ( streaming.readMsgpack(), 1 );
	// Left unread on purpose, so the stop meets a stream with a frame in flight as well as an idle
	// client.
	streaming.sendFrame( "2" );
	const auto t0 = Clock::now();
	EXPECT_TRUE( s->stopAndWait( std::chrono::seconds( 6 ) ) );
	// The grace is 5 s; 4900 ms allows for timer slack, and the 6 s limit above leaves one second
	// for the rest of the stop.
	EXPECT_GE( msSince( t0 ), 4900.0 ) << "connections get their grace";
	EXPECT_EQ( streaming.readMsgpack(), 2 ) << "the frame in flight finishes";
	std::string payload;
	EXPECT_EQ( idle.readFrame( payload ), RawClient::Read::Closed );
	EXPECT_EQ( streaming.readFrame( payload ), RawClient::Read::Closed );
	s.reset();

	// Stopped before it ever ran, and with nothing connected: at once.
	Server quick;
	const auto t1 = Clock::now();
	EXPECT_TRUE( quick.stopAndWait( std::chrono::seconds( 1 ) ) );
	EXPECT_LT( msSince( t1 ), 500.0 );
}

// A client may set a frame's simulated time to weeks: the stop cuts it short once its graces
// are over. 30 s stands for it here, so that a stop deaf to it fails the test without hanging.
TEST( CoreTaskServer, StopDoesNotWaitForALongSimulatedFrame )
{
	Server s;
	RawClient c( s.port() );
	// Sent with the stream command, this overrides the model's own device settings for this stream
	// only.
	const json config = { { "DEVICE", json::array( { { { "SimulateTime_ms", 30000 } } } ) } };
	ASSERT_TRUE( c.sendJson( cmd( "stream", { { "name", "one" }, { "config", config } } ) ) );
	c.sendFrame( "1" );
	// Lets the frame start its simulated run before the stop.
	std::this_thread::sleep_for( std::chrono::milliseconds( 200 ) );
	const auto t0 = Clock::now();
	// The 40 s limit outlasts the 30 s frame, so a stop that waited for it still returns and is
	// caught by the 20 s check, which lies well above the two graces of 10 s together.
	EXPECT_TRUE( s.stopAndWait( std::chrono::seconds( 40 ) ) );
	EXPECT_LT( msSince( t0 ), 20000.0 ) << "two graces of 5 s";
	std::string payload;
	EXPECT_EQ( c.readFrame( payload ), RawClient::Read::Closed ) << "the frame gets no result";
}

TEST( CoreTaskServer, APortInUseRaisesWhyAtOnceNotRunning )
{
	Server s;
	// Constructing a server on a taken port succeeds; it is start() that listens and raises.
	CoreTaskServerAsio second( s.port(), false, zooDir() );
	const auto t0 = Clock::now();
	const std::string what = kxtest::whatOf< KXException >( [ & ] { second.start(); } );
	EXPECT_LT( msSince( t0 ), 1000.0 );
	EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Operation failed\n" ),
		"AI server: cannot listen on port " + std::to_string( s.port() ) + ": bind: Address already in use" );
	EXPECT_FALSE( second.is_running() );
	EXPECT_TRUE( s.server().is_running() );
}

TEST( CoreTaskServer, SendToServer )
{
	Server s;
	std::string response;
	// The message has no VERSION, which the server refuses when a raw client sends it, so success
	// here shows that sendToServer adds the version itself.
	EXPECT_TRUE( CoreTaskServerAsio::sendToServer( R"({"op":"modelzoo"})", &response, "127.0.0.1", s.port() ) );
	EXPECT_EQ( json::parse( response ).at( "success" ), true );
	EXPECT_TRUE( CoreTaskServer::sendToServer( ServerTypeAsio, R"({"op":"sleep"})", nullptr, "localhost", s.port() ) );

	// What goes out for "" and {}, and an empty answer.
	boost::asio::io_context context;
	// This acceptor plays the server so that the bytes sent can be inspected; port 0 lets the
	// system choose a free one.
	boost::asio::ip::tcp::acceptor acceptor( context,
		boost::asio::ip::tcp::endpoint( boost::asio::ip::make_address( "127.0.0.1" ), 0 ) );
	const int port = acceptor.local_endpoint().port();
	for( const char *message : { "", "{}" } )
	{
		// sendToServer waits for the answer this thread has yet to write, so it runs on another
		// one. The lambda captures by reference, which holds because sent.get() is reached before
		// the loop variables change.
		auto sent = std::async( std::launch::async, [ & ] { return CoreTaskServerAsio::sendToServer( message, &response, "127.0.0.1", port ); } );
		main_protocol::socket_t peer( context );
		acceptor.accept( peer );
		// Four zero bytes are a length field of 0: both messages go out as the empty frame, with
		// no version added.
		std::vector< char > bytes( 4 );
		boost::asio::read( peer, boost::asio::buffer( bytes ) );
		EXPECT_EQ( std::string( bytes.begin(), bytes.end() ), std::string( 4, '\0' ) ) << message;
		// An empty frame as the answer makes the call return false and leaves `response` empty,
		// clearing the listing it held from the first call.
		main_protocol::write( peer, nullptr, 0 );
		EXPECT_FALSE( sent.get() );
		EXPECT_EQ( response, "" );
	}
	// With the listener gone the port refuses connections. Failing to connect raises, in contrast
	// to the false returned for an empty answer; the next call does the same for a name under
	// .invalid, a domain reserved so that it does not resolve.
	acceptor.close();
	EXPECT_THROW( CoreTaskServerAsio::sendToServer( "", nullptr, "127.0.0.1", port ), boost::system::system_error );
	EXPECT_THROW( CoreTaskServerAsio::sendToServer( "", nullptr, "no-such-host.invalid", 1 ), boost::system::system_error );
}
