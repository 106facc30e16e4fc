#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/Serving/kx_task_server_http.h"
#include "client/kx_client.h"
#include "client/kx_client_http.h"
#include "server/kx_frame_limits.h"
#include "support/kx_start_refusal.h"
#include "support/kx_stream_checks.h"
#include "support/kx_streams_stopped.h"
#include "support/kx_test_support.h"
#include "support/kx_ws_stub.h"

using namespace KX;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace
{

bool contains( const std::string &text, const std::string &part )
{
	return text.find( part ) != std::string::npos;
}

ServerAddress local( int port )
{
	return ServerAddress{ "127.0.0.1", port, ServerAddress::HTTP };
}

std::vector< std::vector< char > > frameSet( const std::string &text )
{
	return { std::vector< char >( text.begin(), text.end() ) };
}

std::string msgpack( const json &value )
{
	const std::vector< uint8_t > bytes = json::to_msgpack( value );
	return std::string( bytes.begin(), bytes.end() );
}

// The simulated-device zoo the client streams through.
std::string zooDir()
{
	static const std::string dir = [] {
		const std::string d = kxtest::tempDir( "http-client-zoo" );
		for( const auto &m : std::vector< std::pair< std::string, json > >{
				 { "one", json::object() }, { "fail", { { "SimulateFail", 1 } } }, { "slow", { { "SimulateTime_ms", 50 } } } } )
		{
			json device = { { "DeviceType", "DUMMY" } };
			device.update( m.second );
			const json params = { { "ConfigVersion", 8 }, { "Checksum", "c" }, { "DEVICE", json::array( { device } ) },
				{ "MODEL_PARAMETERS", json::array( { { { "ModelPath", "m.bin" }, { "ModelInputW", 1 }, { "ModelInputH", 1 },
										  { "ModelInputC", 1 }, { "ModelInputN", 1 } } } ) } };
			kxtest::fileWrite( d + "/" + m.first + "/" + m.first + ".json", params.dump() );
		}
		return d;
	}();
	return dir;
}

// An HTTP server of this process on a free port; stopped and awaited (bounded) at the end.
class Server
{
public:
	Server() : m_server( std::make_shared< CoreTaskServerHttp >( 0, false, zooDir() ) )
	{
		m_done = std::async( std::launch::async, [ s = m_server ] { s->start(); } );
		const auto deadline = Clock::now() + 5s;
		while( !m_server->is_running() && Clock::now() < deadline )
			std::this_thread::sleep_for( 1ms );
	}
	~Server()
	{
		m_server->stop();
		EXPECT_EQ( m_done.wait_for( 15s ), std::future_status::ready );
	}
	ServerAddress address() const { return local( m_server->port() ); }

private:
	std::shared_ptr< CoreTaskServerHttp > m_server;
	std::future< void > m_done;
};

// Results the observer received, with their frame information.
struct Observed
{
	std::mutex mutex;
	std::vector< std::pair< json, std::string > > results;

	Client::callback_t callback()
	{
		return [ this ]( const json &r, const std::string &info ) {
			std::lock_guard< std::mutex > lock( mutex );
			results.emplace_back( r, info );
		};
	}
	size_t count()
	{
		std::lock_guard< std::mutex > lock( mutex );
		return results.size();
	}
};

// A stub script's start: the upgrade, then the configuration text answered with success, telling
// the model's input count when `inputs` is above 0.
kxtest::WsPeer::Frame configure( kxtest::WsPeer &peer, size_t inputs = 0 )
{
	peer.handshake();
	const kxtest::WsPeer::Frame config = peer.frameRead();
	const json params = inputs == 0 ? json::object() : json{ { "PRE_PROCESS", std::vector< json >( inputs, json::object() ) } };
	peer.frameSend( 0x2, msgpack( { { "model_params", params }, { "success", true } } ) );
	return config;
}

// Opens the stream of "m" observed by `seen` and posts `count` frame sets, numbered.
void streamPost( ClientHttp &client, Observed &seen, int count )
{
	client.openStream( "m", 8, json() );
	client.resultObserve( seen.callback() );
	for( int i = 0; i < count; i++ )
		client.dataSend( frameSet( "x" ), std::to_string( i ) );
}

}  // namespace

TEST( ClientHttpServer, CommandsAndModelList )
{
	Server server;
	ClientHttp client( server.address(), 10000, 10000 );
	std::vector< ModelInfo > list( 2 );
	client.modelzooListGet( list );
	ASSERT_EQ( list.size(), 3u );  // emptied first
	EXPECT_EQ( list[ 0 ].name, "fail" );
	EXPECT_EQ( list[ 0 ].device_type, "DUMMY" );
	EXPECT_EQ( list[ 2 ].name, "slow" );
	EXPECT_TRUE( client.ping( 20, false ) );
	EXPECT_TRUE( client.systemInfo().is_object() );
	EXPECT_EQ( client.labelDictionary( "one" ), json::object() );
	EXPECT_TRUE( client.modelZooManage( { { "op", "rescan" } } ).is_null() );
	const std::string what = kxtest::whatOf< KXException >( [ & ] { client.labelDictionary( "nothing" ); } );
	EXPECT_TRUE( contains( what, "Error sending HTTP request '/v1/label_dictionary/nothing' to " +
									 std::string( server.address() ) + ": Internal Server Error(500) {\"msg\":" ) )
		<< what;
	EXPECT_TRUE( std::dynamic_pointer_cast< ClientHttp >( Client::create( std::string( server.address() ), 10, 10 ) ) );
}

TEST( ClientHttpServer, TenThousandFramesInOrder )
{
	Server server;
	ClientHttp client( server.address(), 10000, 10000 );
	Observed seen;
	client.resultObserve( seen.callback() );  // before openStream: handed over by it
	client.openStream( "one", 8, json::object() );
	const int n = 10000;
	for( int k = 0; k < n; k++ )
	{
		client.dataSend( frameSet( "{\"i\":" + std::to_string( k ) + "}" ), std::to_string( k ) );
		ASSERT_LE( client.outstandingResultsCountGet(), 8 );
	}
	client.dataEnd();
	EXPECT_EQ( client.lastError(), "" );
	EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
	ASSERT_EQ( seen.count(), size_t( n ) );
	for( int k = 0; k < n; k++ )
	{
		ASSERT_EQ( seen.results[ k ].second, std::to_string( k ) );
		ASSERT_EQ( seen.results[ k ].first, ( json{ { "i", k } } ) );
	}
}

TEST( ClientHttpServer, QueueDepth )
{
	Server server;
	for( size_t depth : { size_t( 2 ), size_t( 0 ) } )
	{
		ClientHttp client( server.address(), 10000, 10000 );
		Observed seen;
		client.openStream( "slow", depth, json() );
		client.resultObserve( seen.callback() );
		for( int k = 0; k < 6; k++ )
		{
			client.dataSend( frameSet( "{}" ), std::to_string( k ) );
			if( depth > 0 )
			{
				EXPECT_LE( client.outstandingResultsCountGet(), int( depth ) );
			}
		}
		if( depth == 0 )
		{
			EXPECT_GE( client.outstandingResultsCountGet(), 5 );  // six 50 ms frames never waited
		}
		client.dataEnd();
		EXPECT_EQ( seen.count(), 6u );
	}
}

// The time-outs of dataSend and dataEnd run from the last progress, not while the observer runs.
TEST( ClientHttpServer, WaitsLastWhileResultsArrive )
{
	Server server;
	kxtest::streamWaitsLastCheck< ClientHttp >( server.address() );
}

// Frame sets sent before a failed one's result are delivered; later ones raise its text.
TEST( ClientHttpServer, FrameSetsAfterAFailedOneRaise )
{
	Server server;
	kxtest::streamFailedFrameSetCheck< ClientHttp >( server.address() );
}

// Stopped with WebSocket streams running, the server closes them; every client's stream fails
// with the results it had, in order.
TEST( ClientHttpServer, StopDuringStreamsEndsEachStreamWithAnError )
{
	auto server = std::make_unique< Server >();
	kxtest::streamsStoppedCheck< ClientHttp >(
		server->address(), "one", 4, [ & ] { server.reset(); }, std::chrono::seconds( 5 ) );
}

TEST( ClientHttpServer, PredictRaisesTheErrorResultAndRemovesItsObserver )
{
	Server server;
	ClientHttp client( server.address(), 10000, 10000 );
	std::vector< std::vector< char > > frames = frameSet( "{\"i\":1}" );
	json result;
	EXPECT_TRUE( contains( kxtest::whatOf< KXException >( [ & ] { client.predict( frames, result ); } ),
		"dataSend: socket was not opened" ) );

	client.openStream( "fail", 0, json() );
	const std::string what = kxtest::whatOf< KXException >( [ & ] { client.predict( frames, result ); } );
	EXPECT_EQ( what, result.value( "msg", std::string( "<none>" ) ) );
	EXPECT_TRUE( contains( what, "Simulated error" ) ) << what;
	EXPECT_EQ( client.lastError(), what );
	EXPECT_TRUE( contains( kxtest::whatOf< KXException >( [ & ] { client.dataSend( frames, "" ); } ),
		"dataSend: observation callback is not installed" ) );

	client.openStream( "one", 0, json() );
	client.predict( frames, result );
	EXPECT_EQ( result, ( json{ { "i", 1 } } ) );
	EXPECT_EQ( client.lastError(), "" );

	client.resultObserve( []( const json &, const std::string & ) {} );
	EXPECT_TRUE( contains( kxtest::whatOf< KXException >( [ & ] { client.predict( frames, result ); } ),
		"cannot perform single-frame inference: client was configured for streaming inference" ) );
	std::vector< std::vector< char > > empty = { {} };
	EXPECT_TRUE( contains( kxtest::whatOf< KXException >( [ & ] { client.dataSend( empty, "" ); } ),
		"dataSend: empty input frame" ) );
	client.resultObserve( nullptr );
	EXPECT_TRUE( contains( kxtest::whatOf< KXException >( [ & ] { client.predict( empty, result ); } ),
		"predict: empty input frame" ) );
	client.predict( frames, result );

	const std::string unknown = kxtest::whatOf< KXException >( [ & ] { client.openStream( "nope", 0, json() ); } );
	EXPECT_TRUE( contains( unknown, "Error configuring model nope on AI server " + std::string( server.address() ) + ": " ) )
		<< unknown;
}

// Stub servers, connection time-out 1000 ms.
TEST( ClientHttpStub, HandshakeFailures )
{
	struct Case
	{
		const char *name;
		kxtest::WsStub::Script script;
		std::string expected;  // with the stream URL appended
	} cases[] = {
		{ "never answers the upgrade",
			[]( kxtest::WsPeer &peer ) {
				peer.requestRead();
				peer.closedByPeer();
			},
			"Timeout 1000 ms communicating with WebSocket server at " },
		{ "closes during the handshake",
			[]( kxtest::WsPeer &peer ) {
				peer.requestRead();
				peer.rawSend( "HTTP/1.1 101 Switching" );
			},
			"WebSocket: connection closed by the server during the handshake with " },
		{ "wrong accept",
			[]( kxtest::WsPeer &peer ) { peer.upgradeAnswer( peer.requestRead(), "AAAA" ); },
			"WebSocket: invalid Sec-WebSocket-Accept from " },
		{ "never answers the configuration",
			[]( kxtest::WsPeer &peer ) {
				peer.handshake();
				peer.closedByPeer();
			},
			"Timeout 1000 ms communicating with WebSocket server at " },
	};
	for( const Case &c : cases )
	{
		kxtest::WsStub stub( c.script );
		ClientHttp client( local( stub.port() ), 1000, 1000 );
		const auto t0 = Clock::now();
		const std::string what = kxtest::whatOf< KXException >( [ & ] { client.openStream( "m", 8, json() ); } );
		EXPECT_LT( Clock::now() - t0, 2s ) << c.name;
		EXPECT_TRUE( contains( what, "\n" + c.expected + stub.url() + "\n" ) ) << c.name << ": " << what;
		client.closeStream();
	}
}

// Every way the stream ends with frame sets outstanding answers each with an error result of the
// end's reason, in order, before dataEnd returns: the server's close frame (its code and reason
// unless it is a normal close), a failure the server told before it, a close this side starts.
// Later frame sets are refused with the stream's error, not left waiting.
TEST( ClientHttpStub, EndsWithFrameSetsOutstanding )
{
	struct Case
	{
		const char *name;
		bool serverCloses;
		std::string told;   // a text message before the close
		std::string close;  // the close frame's payload
		const char *error;
	};
	const Case cases[] = {
		{ "close frame of the server", true, "", "", "WebSocket: connection closed by server" },
		{ "normal close", true, "", "\x03\xe8" "bye", "WebSocket: connection closed by server" },
		{ "close with a code and reason", true, "", "\x03\xf1message exceeds the limit of 64 bytes",
			"WebSocket: connection closed by server (1009): message exceeds the limit of 64 bytes" },
		{ "close with a code", true, "", "\x03\xf3", "WebSocket: connection closed by server (1011)" },
		{ "close after a told failure", true, R"({"msg":"a processor failed","success":false})", "\x03\xf3",
			"a processor failed" },
		{ "close by the client", false, "", "", "WebSocket: stream closed by the client before its result arrived" },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		kxtest::WsStub stub( [ &c ]( kxtest::WsPeer &peer ) {
			configure( peer );
			for( int i = 0; i < 3; i++ )
				peer.frameRead();
			if( !c.told.empty() )
				peer.frameSend( 0x1, c.told );
			if( c.serverCloses )
				peer.frameSend( 0x8, c.close );
			peer.frameRead();
		} );
		ClientHttp client( local( stub.port() ), 1000, 10000 );
		Observed seen;
		streamPost( client, seen, 3 );
		const auto t0 = Clock::now();
		if( c.serverCloses )
			client.dataEnd();
		else
			client.closeStream();
		EXPECT_LT( Clock::now() - t0, 1s );
		EXPECT_EQ( client.lastError(), c.error );
		ASSERT_EQ( seen.count(), 3u );
		for( int i = 0; i < 3; i++ )
			EXPECT_EQ( seen.results[ i ],
				std::make_pair( json{ { "success", false }, { "msg", c.error } }, std::to_string( i ) ) );
		EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
		if( c.serverCloses )
		{
			EXPECT_EQ( kxtest::whatOf< KXException >( [ & ] { client.dataSend( frameSet( "y" ), "late" ); } ), c.error );
		}
		client.dataEnd();
		EXPECT_EQ( seen.count(), 3u );
	}
}

// A failure of the stream as a whole comes as a text message among the results: it answers no
// frame set and is the stream's failure alone, which refuses later frame sets; the run ends when
// its results are in, the connection staying open. A binary message is a result whatever its keys.
// The configuration asks for such marks.
TEST( ClientHttpStub, MarkedFailuresOfTheStreamAnswerNoFrameSet )
{
	const std::string marked = R"({"msg":"a processor failed","success":false})";
	const std::vector< json > results = { { { "r", 0 } }, { { "r", 1 }, { "stream_error", true } }, { { "r", 2 } } };
	kxtest::WsPeer::Frame config;
	std::promise< void > done;
	kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
		config = configure( peer );
		for( int i = 0; i < 3; i++ )
		{
			peer.frameRead();
			if( i == 1 )
				peer.frameSend( 0x1, marked );
			peer.frameSend( 0x2, msgpack( results[ i ] ) );
		}
		// Held open until the client is done: the run's end waits for no close.
		done.get_future().wait();
	} );
	ClientHttp client( local( stub.port() ), 1000, 10000 );
	Observed seen;
	streamPost( client, seen, 3 );
	client.dataEnd();
	EXPECT_EQ( json::parse( config.payload ).value( "failure_marks", false ), true ) << config.payload;
	EXPECT_EQ( client.lastError(), "a processor failed" );
	ASSERT_EQ( seen.count(), 3u );
	for( int i = 0; i < 3; i++ )
		EXPECT_EQ( seen.results[ i ], std::make_pair( results[ i ], std::to_string( i ) ) );
	EXPECT_EQ( kxtest::whatOf< KXException >( [ & ] { client.dataSend( frameSet( "y" ), "late" ); } ),
		"a processor failed" );
	done.set_value();
	client.closeStream();
	stub.join();
}

// An observer removed while frame sets are outstanding: their results are still read (and
// dropped), so dataEnd returns once they arrived instead of waiting for the time-out.
TEST( ClientHttpStub, ObserverRemovedWithFrameSetsOutstanding )
{
	kxtest::WsStub stub( []( kxtest::WsPeer &peer ) {
		configure( peer );
		for( int i = 0; i < 2; i++ )
			peer.frameRead();
		std::this_thread::sleep_for( 100ms );
		for( int i = 0; i < 2; i++ )
			peer.frameSend( 0x2, msgpack( { { "r", i } } ) );
		peer.frameRead();
	} );
	ClientHttp client( local( stub.port() ), 1000, 5000 );
	Observed seen;
	client.openStream( "m", 8, json() );
	client.resultObserve( seen.callback() );
	for( int i = 0; i < 2; i++ )
		client.dataSend( frameSet( "x" ), std::to_string( i ) );
	client.resultObserve( nullptr );
	const auto t0 = Clock::now();
	client.dataEnd();
	EXPECT_LT( Clock::now() - t0, 3s );
	EXPECT_EQ( client.lastError(), "" );
	EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
	EXPECT_EQ( seen.count(), 0u );
	client.closeStream();
}

// A server that stops answering: once the inference time-out passed without a result, counted
// from the last one, the stream fails with the time-out and the frame set left unanswered gets it
// as its result, whether a dataEnd waits or no caller does; the failed stream refuses later frame
// sets at once.
TEST( ClientHttpStub, TimeoutRunsFromTheLastResult )
{
	for( const bool waiting : { true, false } )
	{
		SCOPED_TRACE( waiting ? "dataEnd waits" : "no caller waits" );
		kxtest::WsStub stub( []( kxtest::WsPeer &peer ) {
			configure( peer );
			for( int i = 0; i < 2; i++ )
				peer.frameRead();
			std::this_thread::sleep_for( 200ms );
			peer.frameSend( 0x2, msgpack( { { "r", 0 } } ) );
			peer.closedByPeer();
		} );
		const ServerAddress address = local( stub.port() );
		ClientHttp client( address, 1000, 300 );
		Observed seen;
		client.openStream( "m", 8, json() );
		client.resultObserve( seen.callback() );
		const auto t0 = Clock::now();
		for( int i = 0; i < 2; i++ )
			client.dataSend( frameSet( "x" ), std::to_string( i ) );
		if( waiting )
			client.dataEnd();
		for( const auto limit = Clock::now() + 10s; seen.count() < 2 && Clock::now() < limit; )
			std::this_thread::sleep_for( 10ms );
		EXPECT_GE( Clock::now() - t0, 500ms );
		const std::string failure = client.lastError();
		EXPECT_EQ( failure, "Timeout 300 ms waiting for inference completion on AI server '" + std::string( address ) +
								"' (current queue size is 1)" );
		ASSERT_EQ( seen.count(), 2u );
		EXPECT_EQ( seen.results[ 1 ], std::make_pair( json{ { "success", false }, { "msg", failure } }, std::string( "1" ) ) );
		EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
		const auto t1 = Clock::now();
		EXPECT_EQ( kxtest::whatOf< KXException >( [ & ] { client.dataSend( frameSet( "y" ), "late" ); } ), failure );
		EXPECT_LT( Clock::now() - t1, 300ms );
		client.closeStream();
		EXPECT_EQ( seen.count(), 2u );
	}
}

// The stream's reply tells the model's input count: a frame set of another size is refused
// before anything is sent, and the next one goes out as usual.
TEST( ClientHttpStub, FrameSetOfAnotherSizeIsRefused )
{
	std::vector< std::string > received;
	kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
		configure( peer, 2 );
		for( int i = 0; i < 2; i++ )
			received.push_back( peer.frameRead().payload );
		peer.frameSend( 0x2, msgpack( { { "r", 1 } } ) );
		peer.frameRead();
	} );
	ClientHttp client( local( stub.port() ), 1000, 5000 );
	Observed seen;
	client.openStream( "pair", 8, json() );
	client.resultObserve( seen.callback() );
	const std::vector< std::vector< std::vector< char > > > wrong = { frameSet( "a" ), { { 'a' }, { 'b' }, { 'c' } } };
	for( const auto &frames : wrong )
		EXPECT_TRUE( contains( kxtest::whatOf< KXException >( [ & ] { client.dataSend( frames, "wrong" ); } ),
			"predict: frame holds " + std::to_string( frames.size() ) + " tensors, model 'pair' takes 2 inputs" ) );
	client.dataSend( { { 'x' }, { 'y' } }, "right" );
	client.dataEnd();
	client.closeStream();
	stub.join();
	EXPECT_EQ( received, ( std::vector< std::string >{ "x", "y" } ) );
	ASSERT_EQ( seen.count(), 1u );
	EXPECT_EQ( seen.results[ 0 ].second, "right" );
}

TEST( ClientHttpStub, PingFragmentsAndMaskedFrames )
{
	std::vector< kxtest::WsPeer::Frame > received;
	kxtest::WsPeer::Frame pong;
	kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
		received.push_back( configure( peer ) );
		peer.frameSend( 0x9, "ab" );
		for( int i = 0; i < 3; i++ )
			received.push_back( peer.frameRead() );
		for( size_t i = 1; i < received.size(); i++ )
			if( received[ i ].opcode == 0xA )
				pong = received[ i ];
		// One result in two fragments, then a result nobody asked for.
		const std::string result = msgpack( { { "r", 1 } } );
		peer.frameSend( 0x2, result.substr( 0, 3 ), false );
		peer.frameSend( 0x0, result.substr( 3 ) );
		peer.frameSend( 0x2, msgpack( { { "r", 2 } } ) );
		received.push_back( peer.frameRead() );
		peer.closedByPeer();
	} );
	ClientHttp client( local( stub.port() ), 1000, 10000 );
	Observed seen;
	client.openStream( "m", 8, { { "DEVICE", json::array( { { { "DeviceType", "DUMMY" } } } ) } } );
	client.resultObserve( seen.callback() );
	client.dataSend( { { 'a' }, { 'b' } }, "two inputs" );
	client.dataEnd();
	const auto until = Clock::now() + 2s;
	while( seen.count() < 2 && Clock::now() < until )
		std::this_thread::sleep_for( 1ms );
	client.closeStream();
	stub.join();

	ASSERT_EQ( received.size(), 5u );
	EXPECT_EQ( received[ 0 ].opcode, 0x1 );
	EXPECT_EQ( received[ 0 ].payload, R"({"config":{"DEVICE":[{"DeviceType":"DUMMY"}]},"failure_marks":true,"name":"m"})" );
	EXPECT_EQ( pong.opcode, 0xA );
	EXPECT_EQ( pong.payload, "ab" );
	EXPECT_EQ( received[ 4 ].opcode, 0x8 );
	std::set< uint32_t > keys;
	for( const auto &f : received )
	{
		EXPECT_TRUE( f.masked );
		keys.insert( f.key );
	}
	EXPECT_EQ( keys.size(), received.size() );  // random keys, and the close frame's all-zero one
	ASSERT_EQ( seen.count(), 2u );
	EXPECT_EQ( seen.results[ 0 ], std::make_pair( json{ { "r", 1 } }, std::string( "two inputs" ) ) );
	EXPECT_EQ( seen.results[ 1 ], std::make_pair( json{ { "r", 2 } }, std::string() ) );
	EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
}

TEST( ClientHttpStub, OverlongResultFailsTheStream )
{
	kxtest::WsStub stub( []( kxtest::WsPeer &peer ) {
		configure( peer );
		peer.frameRead();
		peer.rawSend( std::string( "\x82\x7f\0\0\x01\0\0\0\0\0", 10 ) );
		const std::string junk( 1 << 20, 'j' );
		for( int i = 0; i < 32 && peer.rawSend( junk, 200 ); i++ )
			;
		peer.closedByPeer();
	} );
	const size_t before = kxtest::residentKiB();
	ClientHttp client( local( stub.port() ), 1000, 10000 );
	client.openStream( "m", 8, json() );
	client.resultObserve( []( const json &, const std::string & ) {} );
	client.dataSend( frameSet( "x" ), "" );
	const auto t0 = Clock::now();
	client.dataEnd();
	EXPECT_LT( Clock::now() - t0, 2s );
	const std::string error = client.lastError();
	EXPECT_TRUE( contains( error, "Incoming packet length 1099511627776 exceeds the limit of " ) ) << error;
	EXPECT_LT( kxtest::residentKiB(), before + kxtest::kDroppedInputGrowthKiB );
}

// Without an observer (between synchronous predicts) nothing is taken in beyond the cap either:
// the stream, still read, refuses the peer's overlong message and drops its flood, and the
// session still closes.
TEST( ClientHttpStub, OverlongInputWithoutObserverIsNotKept )
{
	std::atomic< bool > sent{ false }, closed{ false };
	kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
		configure( peer );
		peer.rawSend( std::string( "\x82\x7f\0\0\x01\0\0\0\0\0", 10 ) );
		const std::string junk( 1 << 20, 'j' );
		for( int i = 0; i < 32 && peer.rawSend( junk, 200 ); i++ )
			;
		sent = true;
		closed = peer.closedByPeer();
	} );
	const size_t before = kxtest::residentKiB();
	ClientHttp client( local( stub.port() ), 1000, 10000 );
	client.openStream( "m", 0, json() );
	// The worker runs meanwhile, with no observer.
	const auto until = Clock::now() + 10s;
	while( !sent && Clock::now() < until )
		std::this_thread::sleep_for( 10ms );
	std::this_thread::sleep_for( 100ms );
	EXPECT_LT( kxtest::residentKiB(), before + kxtest::kDroppedInputGrowthKiB );
	const auto t0 = Clock::now();
	client.closeStream();
	EXPECT_LT( Clock::now() - t0, 2s );
	stub.join();
	EXPECT_TRUE( closed );
}

TEST( ClientHttpStub, DeepResultsAreRefused )
{
	const std::string deep = std::string( 200000, '\x91' ) + '\xc0';
	const std::string refused = "MessagePack nesting depth exceeds the limit of 256";
	enum class Where { Configuration, Predict, Stream };
	for( const Where where : { Where::Configuration, Where::Predict, Where::Stream } )
	{
		SCOPED_TRACE( static_cast< int >( where ) );
		kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
			peer.handshake();
			peer.frameRead();
			if( where == Where::Configuration )
			{
				peer.frameSend( 0x2, deep );
				return;
			}
			peer.frameSend( 0x2, msgpack( { { "success", true } } ) );
			peer.frameRead();
			peer.frameSend( 0x2, deep );
			peer.closedByPeer();
		} );
		ClientHttp client( local( stub.port() ), 1000, 10000 );
		if( where == Where::Configuration )
		{
			const std::string what = kxtest::whatOf< KXException >( [ & ] { client.openStream( "m", 8, json() ); } );
			EXPECT_TRUE( contains( what, refused ) ) << what;
			continue;
		}
		client.openStream( "m", 8, json() );
		std::vector< std::vector< char > > frames = frameSet( "x" );
		if( where == Where::Predict )
		{
			json result;
			const std::string what = kxtest::whatOf< KXException >( [ & ] { client.predict( frames, result ); } );
			EXPECT_TRUE( contains( what, refused ) ) << what;
		}
		else
		{
			client.resultObserve( []( const json &, const std::string & ) {} );
			client.dataSend( frames, "" );
			try
			{
				client.dataEnd();
			}
			catch( const KXException &e )  // when the worker fails while the call waits
			{
				EXPECT_TRUE( contains( e.what(), refused ) ) << e.what();
			}
		}
		EXPECT_TRUE( contains( client.lastError(), refused ) ) << client.lastError();
		client.closeStream();
	}
}

// A frame set far larger than the connection takes at once: the worker sends the rest as room
// comes, also while it waits for results.
TEST( ClientHttpStub, AFrameTheConnectionCannotTakeAtOnceGoesOutWhole )
{
	const size_t size = 16 << 20;
	kxtest::WsStub stub( [ size ]( kxtest::WsPeer &peer ) {
		configure( peer );
		std::this_thread::sleep_for( 200ms );  // the client's sending stops on a full connection
		const kxtest::WsPeer::Frame frame = peer.frameRead( 10000 );
		peer.frameSend( 0x2, msgpack( { { "size", frame.payload.size() }, { "whole", frame.payload == std::string( size, 'x' ) } } ) );
		peer.closedByPeer();
	} );
	ClientHttp client( local( stub.port() ), 1000, 10000 );
	Observed seen;
	client.openStream( "m", 8, json() );
	client.resultObserve( seen.callback() );
	client.dataSend( { std::vector< char >( size, 'x' ) }, "big" );
	client.dataEnd();
	EXPECT_EQ( client.lastError(), "" );
	ASSERT_EQ( seen.count(), 1u );
	EXPECT_EQ( seen.results[ 0 ].first, ( json{ { "size", size }, { "whole", true } } ) );
	client.closeStream();
}

TEST( ClientHttpStub, CloseStreamWhenThePeerStopsReading )
{
	std::atomic< bool > done{ false };
	kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
		configure( peer );
		while( !done )  // reads nothing more
			std::this_thread::sleep_for( 10ms );
	} );
	ClientHttp client( local( stub.port() ), 1000, 10000 );
	client.openStream( "m", 0, json() );
	client.resultObserve( []( const json &, const std::string & ) {} );
	const std::vector< std::vector< char > > frames = { std::vector< char >( 1 << 20, 'x' ) };
	for( int i = 0; i < 48; i++ )
		client.dataSend( frames, "" );
	const auto t0 = Clock::now();
	client.closeStream();
	EXPECT_LT( Clock::now() - t0, 2s );
	done = true;
}

// A stream whose worker cannot start: openStream raises the reason and leaves no connection that
// frame sets could go to; with threads again, the same client streams as usual.
TEST( ClientHttpServer, AWorkerThatCannotStartFailsOpenStream )
{
	Server server;
	ClientHttp client( server.address(), 10000, 10000 );
	Observed seen;
	client.resultObserve( seen.callback() );
	{
		const kxtest::StartRefusal refusal;
		EXPECT_EQ( kxtest::startFailureOf( [ & ] { client.openStream( "one", 8, json() ); } ), kxtest::kStartRefused );
		EXPECT_EQ( refusal.refused(), 1 );
		EXPECT_TRUE( contains( kxtest::whatOf< KXException >( [ & ] { client.dataSend( frameSet( "{}" ), "lost" ); } ),
			"dataSend: socket was not opened" ) );
		const auto t0 = Clock::now();
		client.dataEnd();
		EXPECT_LT( Clock::now() - t0, 1s );
		EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
	}
	client.openStream( "one", 8, json() );
	client.dataSend( frameSet( "{\"i\":1}" ), "1" );
	client.dataEnd();
	EXPECT_EQ( client.lastError(), "" );
	ASSERT_EQ( seen.count(), 1u );
	EXPECT_EQ( seen.results[ 0 ], std::make_pair( json{ { "i", 1 } }, std::string( "1" ) ) );
}

namespace
{

// A WebSocket connection to `stub`, as ClientHttp opens it.
std::shared_ptr< easywsclient::WebSocket > connectTo( const kxtest::WsStub &stub )
{
	return std::shared_ptr< easywsclient::WebSocket >(
		easywsclient::WebSocket::from_url( stub.url(), "", 1000, main_protocol::largeFrameLimit() ) );
}

}  // namespace

// A worker that cannot start: callbackSet raises and keeps the callback it had, letting the new
// one go; the next callbackSet starts the worker, and messages reach its callback.
TEST( WebSocketClientWorker, AWorkerThatCannotStartKeepsTheCallbackItHad )
{
	kxtest::WsStub stub( []( kxtest::WsPeer &peer ) {
		peer.handshake();
		peer.frameRead();  // a frame once the worker runs
		peer.frameSend( 0x2, "r" );
		peer.closedByPeer();
	} );
	auto socket = connectTo( stub );
	ASSERT_TRUE( socket );
	WebSocketClient ws( stub.url(), socket, nullptr );
	auto refusedCapture = std::make_shared< int >( 0 );
	const std::weak_ptr< int > refusedWatch = refusedCapture;
	{
		const kxtest::StartRefusal refusal;
		EXPECT_EQ( kxtest::startFailureOf( [ & ] {
			ws.callbackSet( [ capture = std::move( refusedCapture ) ]( const std::vector< uint8_t > &, bool, uint64_t ) {} );
		} ),
			kxtest::kStartRefused );
	}
	EXPECT_TRUE( refusedWatch.expired() );
	std::promise< std::string > received;
	EXPECT_EQ( ws.callbackSet( [ & ]( const std::vector< uint8_t > &m, bool, uint64_t ) { received.set_value( std::string( m.begin(), m.end() ) ); } ),
		nullptr );  // the refused callback was never in
	ws.binarySend( { 'x' } );
	auto message = received.get_future();
	ASSERT_EQ( message.wait_for( 5s ), std::future_status::ready );
	EXPECT_EQ( message.get(), "r" );
	EXPECT_NE( ws.callbackSet( nullptr ), nullptr );
	ws.close( 1000 );
	EXPECT_TRUE( ws.ended() );
}

// The worker's handle, used at once by a thread that checks for its failure, one that sends, and
// the close: each takes it under one mutex and joins it outside, so the worker is joined once and
// its end reported once.
TEST( WebSocketClientWorker, HandleUsedFromSeveralThreadsAtOnce )
{
	for( int round = 0; round < 20; round++ )
	{
		SCOPED_TRACE( round );
		kxtest::WsStub stub( []( kxtest::WsPeer &peer ) {
			peer.handshake();
			for( ;; )
			{
				const kxtest::WsPeer::Frame frame = peer.frameRead();
				if( frame.opcode == -1 || frame.opcode == 0x8 )
					break;
			}
		} );
		auto socket = connectTo( stub );
		ASSERT_TRUE( socket );
		std::atomic< int > ends{ 0 };
		WebSocketClient ws( stub.url(), socket, [ & ]( const WebSocketClient::End & ) { ends++; } );
		ws.callbackSet( []( const std::vector< uint8_t > &, bool, uint64_t ) {} );
		std::atomic< bool > stop{ false };
		std::atomic< int > failures{ 0 };
		std::thread checker( [ & ] {
			while( !stop )
				try
				{
					ws.errorCheck();
				}
				catch( const std::exception & )
				{
					failures++;
				}
		} );
		std::thread sender( [ & ] {
			for( int i = 0; i < 200 && !stop; i++ )
			{
				try
				{
					ws.binarySend( { 'x' } );
				}
				catch( const std::exception & )
				{
					// a send after the close may find the connection gone
				}
				std::this_thread::sleep_for( 100us );
			}
		} );
		std::this_thread::sleep_for( std::chrono::milliseconds( round % 5 ) );
		const auto t0 = Clock::now();
		ws.close( 1000 );
		EXPECT_LT( Clock::now() - t0, 2s );
		EXPECT_TRUE( ws.ended() );
		stop = true;
		checker.join();
		sender.join();
		EXPECT_EQ( ends.load(), 1 );
		EXPECT_EQ( failures.load(), 0 );  // a clean close
	}
}

namespace
{

// A host's starter stand-in that runs every body on one thread, one after another, as a host's
// pooled threads run other bodies once one has returned.
class OneHostThread
{
public:
	OneHostThread()
	{
		s_current = this;
		HostThread::starterSet( &starter );
	}
	~OneHostThread()
	{
		HostThread::starterSet( nullptr );
		{
			std::lock_guard< std::mutex > lock( m_mutex );
			m_stop = true;
		}
		m_cv.notify_all();
		m_thread.join();
		s_current = nullptr;
	}
	OneHostThread( const OneHostThread & ) = delete;
	OneHostThread &operator=( const OneHostThread & ) = delete;

private:
	static int starter( std::function< void() > &run )
	{
		{
			std::lock_guard< std::mutex > lock( s_current->m_mutex );
			s_current->m_bodies.push_back( std::move( run ) );
		}
		s_current->m_cv.notify_all();
		return HostThread::kStarted;
	}
	void loop()
	{
		for( ;; )
		{
			std::function< void() > body;
			{
				std::unique_lock< std::mutex > lock( m_mutex );
				m_cv.wait( lock, [ this ] { return m_stop || !m_bodies.empty(); } );
				if( m_bodies.empty() )
					return;
				body = std::move( m_bodies.front() );
				m_bodies.pop_front();
			}
			body();
		}
	}

	static inline OneHostThread *s_current = nullptr;
	std::mutex m_mutex;  // guards m_bodies and m_stop
	std::condition_variable m_cv;
	std::deque< std::function< void() > > m_bodies;
	bool m_stop = false;
	std::thread m_thread{ [ this ] { loop(); } };
};

}  // namespace

// Once the server ended the stream and the worker's body returned, its thread runs another body:
// the session's calls from there are not taken for the observer's and refused.
TEST( ClientHttpStub, CallsFromTheThreadOfAnEndedWorker )
{
	kxtest::WsStub stub( []( kxtest::WsPeer &peer ) {
		configure( peer );
		peer.frameRead();
		peer.frameSend( 0x8, "" );
		peer.frameRead();
	} );
	const OneHostThread host;
	ClientHttp client( local( stub.port() ), 1000, 5000 );
	Observed seen;
	client.openStream( "m", 8, json() );
	client.resultObserve( seen.callback() );
	client.dataSend( frameSet( "x" ), "0" );
	client.dataEnd();
	EXPECT_EQ( client.lastError(), "WebSocket: connection closed by server" );
	bool onResultThread = true;
	std::string ended;
	HostThread later(
		[ & ] {
			onResultThread = client.onResultThread();
			ended = kxtest::whatOf< KXException >( [ & ] { client.dataEnd(); } );
		},
		HostThread::Host::May );
	later.get();
	EXPECT_FALSE( onResultThread );
	EXPECT_EQ( ended, "<no exception>" );
}

// From the observer, which runs on the stream's worker: openStream, which would join that worker,
// raises; closeStream closes the connection only, and the stream then takes no frame set. The
// next openStream from another thread joins the worker and streams as usual.
TEST( ClientHttpServer, StreamCallsFromTheObserverNeverJoinItsWorker )
{
	Server server;
	ClientHttp client( server.address(), 10000, 10000 );
	std::promise< std::vector< std::string > > texts;
	std::atomic< bool > once{ false };
	Observed seen;
	const auto inner = seen.callback();
	client.resultObserve( [ & ]( const json &result, const std::string &info ) {
		inner( result, info );
		if( once.exchange( true ) )
			return;
		std::vector< std::string > got;
		got.push_back( kxtest::whatOf< KXException >( [ & ] { client.openStream( "one", 8, json() ); } ) );
		client.closeStream();
		got.push_back( kxtest::whatOf< KXException >( [ & ] { client.dataSend( frameSet( "{}" ), "late" ); } ) );
		texts.set_value( got );
	} );
	client.openStream( "one", 8, json() );
	client.dataSend( frameSet( "{\"i\":1}" ), "1" );
	auto got = texts.get_future();
	ASSERT_EQ( got.wait_for( 10s ), std::future_status::ready );
	const std::vector< std::string > refusals = got.get();
	EXPECT_TRUE( contains( refusals[ 0 ], "openStream: called from the result callback" ) ) << refusals[ 0 ];
	EXPECT_TRUE( contains( refusals[ 1 ], "dataSend: socket was not opened" ) ) << refusals[ 1 ];
	const auto t0 = Clock::now();
	client.dataEnd();
	EXPECT_LT( Clock::now() - t0, 1s );
	EXPECT_EQ( client.lastError(), "" );

	client.openStream( "one", 8, json() );
	client.dataSend( frameSet( "{\"i\":2}" ), "2" );
	client.dataEnd();
	ASSERT_EQ( seen.count(), 2u );
	EXPECT_EQ( seen.results[ 1 ], std::make_pair( json{ { "i", 2 } }, std::string( "2" ) ) );
}

namespace
{

const std::string kToldFailure = R"({"msg":"a processor failed","success":false})";

// Server frames (unmasked), to go out as one write.
std::string framesJoined( const std::vector< std::pair< int, std::string > > &frames )
{
	std::vector< uint8_t > bytes;
	for( const auto &f : frames )
		easywsclient::WebSocket::frameEncode(
			bytes, f.first, reinterpret_cast< const uint8_t * >( f.second.data() ), f.second.size(), nullptr );
	return std::string( bytes.begin(), bytes.end() );
}

// Whether `done` holds within five seconds.
template< typename Pred >
bool waitUntil( Pred done )
{
	for( const auto until = Clock::now() + 5s; !done() && Clock::now() < until; )
		std::this_thread::sleep_for( 5ms );
	return done();
}

}  // namespace

// The configuration's reply read together with other messages: the reply is the first binary
// message; a failure told before or with it is the stream's failure, told once, not the
// configuration's; what came after it reaches the observer before anything later. None is dropped.
TEST( ClientHttpStub, ConfigurationReplyAmongOtherMessages )
{
	const std::string reply = msgpack( { { "model_params", json::object() }, { "success", true } } );
	const std::string another = R"({"msg":"another","success":false})";
	struct Case
	{
		const char *name;
		std::vector< std::pair< int, std::string > > write;
		std::string failure;  // "": the text naming the server
		size_t results;
	} cases[] = {
		{ "reply, then a failure", { { 0x2, reply }, { 0x1, kToldFailure } }, "a processor failed", 0 },
		{ "a failure, then the reply", { { 0x1, kToldFailure }, { 0x2, reply } }, "a processor failed", 0 },
		{ "reply, a failure and a result", { { 0x2, reply }, { 0x1, kToldFailure }, { 0x2, msgpack( { { "r", 0 } } ) } },
			"a processor failed", 1 },
		{ "failures before and after the reply", { { 0x1, kToldFailure }, { 0x2, reply }, { 0x1, another } },
			"a processor failed", 0 },
		{ "reply, then a text that is no error result", { { 0x2, reply }, { 0x1, "oops" } }, "", 0 },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		std::promise< void > done;
		kxtest::WsStub stub( [ &c, finish = done.get_future().share() ]( kxtest::WsPeer &peer ) {
			peer.handshake();
			peer.frameRead();
			peer.rawSend( framesJoined( c.write ) );
			finish.wait_for( 10s );
		} );
		ClientHttp client( local( stub.port() ), 1000, 10000 );
		Observed seen;
		client.resultObserve( seen.callback() );
		client.openStream( "m", 8, json() );
		EXPECT_TRUE( waitUntil( [ & ] { return !client.lastError().empty() && seen.count() >= c.results; } ) );
		std::this_thread::sleep_for( 50ms );  // a second telling or a stray delivery would be in by now
		const std::string expected = !c.failure.empty() ? c.failure
														: "WebSocket: AI server " + std::string( local( stub.port() ) ) +
															  " told a failure of the stream that is no error result: oops";
		EXPECT_EQ( client.lastError(), expected );
		ASSERT_EQ( seen.count(), c.results );
		if( c.results > 0 )
		{
			EXPECT_EQ( seen.results[ 0 ], std::make_pair( json{ { "r", 0 } }, std::string() ) );
		}
		done.set_value();
		client.closeStream();
	}
}

// A server that closes instead of replying to the configuration fails the opening at once, with
// its close's code and reason, rather than at the connection time-out.
TEST( ClientHttpStub, AServerThatClosesBeforeTheReplyFailsTheOpeningWithItsReason )
{
	// The reason: the close's, or a failure the server told before it.
	const struct
	{
		std::string frames;
		std::string expected;
	} cases[] = {
		{ framesJoined( { { 0x8, std::string( "\x03\xf3no such model", 15 ) } } ),  // 1011
			"connection closed by server (1011): no such model before its reply" },
		{ framesJoined( { { 0x1, kToldFailure }, { 0x8, "\x03\xe8" } } ), "a processor failed" },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.expected );
		kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
			peer.handshake();
			peer.frameRead();
			peer.rawSend( c.frames );
			peer.closedByPeer();
		} );
		ClientHttp client( local( stub.port() ), 5000, 10000 );
		const auto t0 = std::chrono::steady_clock::now();
		const std::string what = kxtest::whatOf< KXException >( [ & ] { client.openStream( "m", 8, json() ); } );
		EXPECT_LT( std::chrono::steady_clock::now() - t0, 4s );
		EXPECT_TRUE( contains( what, c.expected ) ) << what;
	}
}

// A one-frame predict answers with its own frame's result: a failure told of the stream as a whole
// before the frame (waiting in the connection between two calls), while it runs, or together with
// its result neither refuses nor fails it.
TEST( ClientHttpStub, PredictAnswersWithItsOwnFramesResult )
{
	// Where the stream's one told failure comes: before the first predict (between calls), in one
	// write ahead of a frame's result, or behind it; or, behind each frame's result in one write, a
	// result that answers no frame set.
	enum Where { Before, Ahead, Behind, StrayBehind };
	for( const Where where : { Before, Ahead, Behind, StrayBehind } )
	{
		SCOPED_TRACE( int( where ) );
		kxtest::WsStub stub( [ where ]( kxtest::WsPeer &peer ) {
			configure( peer );
			if( where == Before )
				peer.frameSend( 0x1, kToldFailure );
			for( int r = 1; r <= 3; r++ )
			{
				peer.frameRead();
				const std::string result = msgpack( { { "r", r } } );
				if( r == 2 && where == Ahead )
					peer.rawSend( framesJoined( { { 0x1, kToldFailure }, { 0x2, result } } ) );
				else if( r == 2 && where == Behind )
					peer.rawSend( framesJoined( { { 0x2, result }, { 0x1, kToldFailure } } ) );
				else if( where == StrayBehind )
					peer.rawSend( framesJoined( { { 0x2, result }, { 0x2, msgpack( { { "extra", r } } ) } } ) );
				else
					peer.frameSend( 0x2, result );
			}
		} );
		ClientHttp client( local( stub.port() ), 1000, 10000 );
		client.openStream( "m", 0, json() );
		std::this_thread::sleep_for( 50ms );  // a failure told first is in before the first call
		for( int i = 1; i <= 3; i++ )
		{
			std::vector< std::vector< char > > frames = frameSet( "x" );
			json result;
			EXPECT_EQ( kxtest::whatOf< KXException >( [ & ] { client.predict( frames, result ); } ), "<no exception>" ) << i;
			EXPECT_EQ( result, ( json{ { "r", i } } ) ) << i;
		}
		client.closeStream();
	}
}

// A server that ended the stream while the session was idle (it restarted): the next run's frame
// set goes to a stream opened anew for the same model and overrides, whether the worker read the
// end (an observer stayed) or it waits in the connection (between predicts, behind a failure told
// of the old stream too), and whether the server sent a close frame or just ended the connection.
TEST( ClientHttpStub, IdleStreamEndedByTheServerIsOpenedAnew )
{
	struct Case
	{
		const char *name;
		bool predict;
		bool closeFrame;
		bool told;  // a failure of the old stream told before its end
	} cases[] = {
		{ "stream, end of the connection", false, false, false },
		{ "stream, close frame", false, true, false },
		{ "predict, end of the connection", true, false, false },
		{ "predict, close frame", true, true, false },
		{ "predict, a told failure and the end of the connection", true, false, true },
	};
	const json params = { { "DEVICE", json::array( { { { "DeviceType", "DUMMY" } } } ) } };
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		std::vector< std::string > configs;
		std::promise< void > idle;  // the first run is over
		const std::shared_future< void > between = idle.get_future().share();
		const auto run = [ &configs ]( kxtest::WsPeer &peer, int r ) {
			configs.push_back( configure( peer ).payload );
			peer.frameRead();
			peer.frameSend( 0x2, msgpack( { { "r", r } } ) );
		};
		kxtest::WsStub stub( std::vector< kxtest::WsStub::Script >{ [ & ]( kxtest::WsPeer &peer ) {
							  run( peer, 1 );
							  between.wait_for( 5s );
							  if( c.told )
								  peer.frameSend( 0x1, kToldFailure );
							  if( c.closeFrame )
								  peer.frameSend( 0x8, "\x03\xe9restarting" );
						  },
			[ & ]( kxtest::WsPeer &peer ) {
				run( peer, 2 );
				peer.closedByPeer();
			} } );
		ClientHttp client( local( stub.port() ), 1000, 10000 );
		Observed seen;
		const auto post = [ & ]( int r ) {
			if( !c.predict )
			{
				client.dataSend( frameSet( "x" ), std::to_string( r ) );
				client.dataEnd();
				return;
			}
			std::vector< std::vector< char > > frames = frameSet( "x" );
			json result;
			client.predict( frames, result );
			EXPECT_EQ( result, ( json{ { "r", r } } ) );
		};
		client.openStream( "m", 4, params );
		if( !c.predict )
			client.resultObserve( seen.callback() );
		post( 1 );
		idle.set_value();
		EXPECT_TRUE( waitUntil( [ & ] { return stub.closed() == 1; } ) );
		std::this_thread::sleep_for( 50ms );  // the end reaches this side
		EXPECT_EQ( kxtest::whatOf< KXException >( [ & ] { post( 2 ); } ), "<no exception>" );
		EXPECT_EQ( client.lastError(), "" );
		client.closeStream();
		stub.join();
		ASSERT_EQ( configs.size(), 2u );
		EXPECT_EQ( configs[ 1 ], configs[ 0 ] );
		if( !c.predict )
		{
			ASSERT_EQ( seen.count(), 2u );
			EXPECT_EQ( seen.results[ 1 ], std::make_pair( json{ { "r", 2 } }, std::string( "2" ) ) );
		}
	}
}

// A renewal of the idle stream that fails (the server closes before its reply, which the text
// names, refuses the configuration, replies after the connection time-out, or no worker can start)
// is the failure of the frame set that met it, told as what it is: no frame set is left outstanding, the late reply
// answers nothing, and the stream opens again (a predict tries by itself; a run once opened anew),
// its results each paired with their own frame set.
TEST( ClientHttpStub, AFailedRenewalIsTheFailureOfTheFrameSetThatMetIt )
{
	enum Kind { Closed, Refused, Late, NoThread };
	struct Case
	{
		const char *name;
		Kind kind;
		bool predict;
		std::string reason;
	};
	std::vector< Case > cases;
	for( const bool predict : { false, true } )
	{
		cases.push_back(
			{ "closed before the reply", Closed, predict, "WebSocket: connection closed by server before its reply, at ws://" } );
		cases.push_back( { "configuration refused", Refused, predict, "no model m here" } );
		cases.push_back( { "reply after the time-out", Late, predict, "Timeout 1000 ms communicating with WebSocket server" } );
		cases.push_back( { "no worker", NoThread, predict, kxtest::kStartRefused } );
	}
	const json params = { { "DEVICE", json::array( { { { "DeviceType", "DUMMY" } } } ) } };
	for( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.name ) + ( c.predict ? ", predict" : ", run" ) );
		std::mutex configsMutex;
		std::vector< std::string > configs;
		std::promise< void > idle;  // the first run is over
		const std::shared_future< void > between = idle.get_future().share();
		const auto serve = [ & ]( kxtest::WsPeer &peer, int r ) {
			const std::string config = configure( peer ).payload;
			{
				std::lock_guard< std::mutex > lock( configsMutex );
				configs.push_back( config );
			}
			peer.frameRead();
			peer.frameSend( 0x2, msgpack( { { "r", r } } ) );
		};
		kxtest::WsStub stub( std::vector< kxtest::WsStub::Script >{ [ & ]( kxtest::WsPeer &peer ) {
							  serve( peer, 1 );
							  between.wait_for( 5s );
						  },
			[ & ]( kxtest::WsPeer &peer ) {
				const json ok = { { "model_params", json::object() }, { "success", true } };
				switch( c.kind )
				{
				case Closed:
					peer.handshake();
					peer.frameRead();
					return;
				case Refused:
					peer.handshake();
					peer.frameRead();
					peer.frameSend( 0x2, msgpack( { { "success", false }, { "msg", "no model m here" } } ) );
					break;
				case Late:
					peer.handshake();
					peer.frameRead();
					std::this_thread::sleep_for( 1500ms );
					peer.frameSend( 0x2, msgpack( ok ) );
					peer.frameSend( 0x2, msgpack( { { "r", "late" } } ) );
					break;
				case NoThread:
					configure( peer );
					break;
				}
				peer.closedByPeer();
			},
			[ & ]( kxtest::WsPeer &peer ) {
				serve( peer, 3 );
				peer.closedByPeer();
			} } );
		ClientHttp client( local( stub.port() ), 1000, 10000 );
		Observed seen;
		// The failure a post raises, "" when none.
		const auto post = [ & ]( int r ) -> std::string {
			try
			{
				if( !c.predict )
				{
					client.dataSend( frameSet( "x" ), std::to_string( r ) );
					client.dataEnd();
					return "";
				}
				std::vector< std::vector< char > > frames = frameSet( "x" );
				json result;
				client.predict( frames, result );
				EXPECT_EQ( result, ( json{ { "r", r } } ) );
			}
			catch( const std::exception &e )
			{
				return e.what();
			}
			return "";
		};
		client.openStream( "m", 4, params );
		if( !c.predict )
			client.resultObserve( seen.callback() );
		EXPECT_EQ( post( 1 ), "" );
		idle.set_value();
		EXPECT_TRUE( waitUntil( [ & ] { return stub.closed() == 1; } ) );
		std::this_thread::sleep_for( 50ms );  // the end reaches this side
		std::string failed;
		{
			std::optional< kxtest::StartRefusal > refusal;
			if( c.kind == NoThread )
				refusal.emplace();
			failed = post( 2 );
		}
		EXPECT_TRUE( contains( failed, c.reason ) ) << failed;
		EXPECT_FALSE( contains( failed, "Incorrect API usage" ) ) << failed;
		EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
		const auto t0 = Clock::now();
		EXPECT_EQ( kxtest::whatOf< std::exception >( [ & ] { client.dataEnd(); } ), "<no exception>" );
		EXPECT_LT( Clock::now() - t0, 1s );
		if( !c.predict )
		{
			// The run's failure, until the stream is opened anew.
			EXPECT_TRUE( contains( client.lastError(), c.reason ) ) << client.lastError();
			EXPECT_TRUE( contains( post( 4 ), c.reason ) );
			client.openStream( "m", 4, params );
		}
		EXPECT_EQ( post( 3 ), "" );
		EXPECT_EQ( client.lastError(), "" );
		client.closeStream();
		stub.join();
		std::lock_guard< std::mutex > lock( configsMutex );
		ASSERT_EQ( configs.size(), 2u );
		EXPECT_EQ( configs[ 1 ], configs[ 0 ] );
		if( !c.predict )
		{
			std::lock_guard< std::mutex > seenLock( seen.mutex );
			EXPECT_EQ( seen.results, ( std::vector< std::pair< json, std::string > >{
										 { json{ { "r", 1 } }, "1" }, { json{ { "r", 3 } }, "3" } } ) );
		}
	}
}

namespace
{

// Posts one frame set as a run does (dataSend, then dataEnd when `end`), or runs it as a one-frame
// predict, whose result `seen` records with `info`; the failure raised, "" when none.
std::string framePost( ClientHttp &client, Observed &seen, bool predict, std::vector< std::vector< char > > frames,
	const std::string &info, bool end )
{
	try
	{
		if( !predict )
		{
			client.dataSend( frames, info );
			if( end )
				client.dataEnd();
			return "";
		}
		json result;
		client.predict( frames, result );
		seen.callback()( result, info );
	}
	catch( const std::exception &e )
	{
		return e.what();
	}
	return "";
}

// Lets the stub's first script end its connection, the session idle, and waits for that end.
void idleEnd( const kxtest::WsStub &stub, std::promise< void > &idle )
{
	idle.set_value();
	EXPECT_TRUE( waitUntil( [ & ] { return stub.closed() == 1; } ) );
	std::this_thread::sleep_for( 50ms );  // the end reaches this side
}

}  // namespace

// The server restarted while the session idled: the stream opened anew learns the model's input
// count before any frame set is checked against it, whichever comes first: one that no longer fits
// is refused at once, one that fits goes out and is answered. A configuration that tells no count
// (an older server) keeps the one the session knew: told by the replaced connection, or learned
// from the zoo list (modelInputsSet).
TEST( ClientHttpStub, AStreamOpenedAnewLearnsTheModelsInputCount )
{
	struct Case
	{
		const char *name;
		size_t told;     // by the first connection's configuration (0: none)
		size_t learned;  // from the zoo list, when the first tells none
		size_t retold;   // by the stream opened anew (0: none)
		bool fittingFirst;
	} cases[] = {
		{ "now two inputs, an ill-fitting frame set first", 1, 0, 2, false },
		{ "now two inputs, a fitting frame set first", 1, 0, 2, true },
		{ "two told, then none", 2, 0, 0, false },
		{ "two learned, then none", 0, 2, 0, false },
	};
	for( const Case &c : cases )
		for( const bool predict : { false, true } )
		{
			SCOPED_TRACE( std::string( c.name ) + ( predict ? ", predict" : ", run" ) );
			const size_t first = c.told > 0 ? c.told : c.learned;
			std::promise< void > idle;
			const std::shared_future< void > between = idle.get_future().share();
			std::vector< std::string > received;
			kxtest::WsStub stub( std::vector< kxtest::WsStub::Script >{ [ & ]( kxtest::WsPeer &peer ) {
																		   configure( peer, c.told );
																		   for( size_t i = 0; i < first; i++ )
																			   peer.frameRead();
																		   peer.frameSend( 0x2, msgpack( { { "r", 1 } } ) );
																		   between.wait_for( 5s );
																	   },
				[ & ]( kxtest::WsPeer &peer ) {
					configure( peer, c.retold );
					for( int i = 0; i < 2; i++ )
						received.push_back( peer.frameRead().payload );
					peer.frameSend( 0x2, msgpack( { { "r", 2 } } ) );
					peer.closedByPeer();
				} } );
			ClientHttp client( local( stub.port() ), 1000, 10000 );
			Observed seen;
			const auto post = [ & ]( const std::vector< std::vector< char > > &frames, const std::string &info ) {
				return framePost( client, seen, predict, frames, info, false );
			};
			client.openStream( "m", 4, json() );
			if( c.learned > 0 )
				client.modelInputsSet( c.learned );
			if( !predict )
				client.resultObserve( seen.callback() );
			EXPECT_EQ( post( std::vector< std::vector< char > >( first, { 'x' } ), "1" ), "" );
			client.dataEnd();
			idleEnd( stub, idle );
			const std::string refused = "predict: frame holds 1 tensors, model 'm' takes 2 inputs";
			if( c.fittingFirst )
			{
				EXPECT_EQ( post( { { 'a' }, { 'b' } }, "2" ), "" );
				EXPECT_TRUE( contains( post( frameSet( "y" ), "ill" ), refused ) );
			}
			else
			{
				for( int i = 0; i < 3; i++ )
					EXPECT_TRUE( contains( post( frameSet( "y" ), "ill" ), refused ) ) << i;
				EXPECT_EQ( post( { { 'a' }, { 'b' } }, "2" ), "" );
			}
			client.dataEnd();
			EXPECT_EQ( client.lastError(), "" );
			EXPECT_EQ( client.outstandingResultsCountGet(), 0 );
			EXPECT_EQ( client.modelInputsGet(), 2u );
			client.closeStream();
			stub.join();
			EXPECT_EQ( received, ( std::vector< std::string >{ "a", "b" } ) );
			std::lock_guard< std::mutex > lock( seen.mutex );
			EXPECT_EQ( seen.results, ( std::vector< std::pair< json, std::string > >{
										 { json{ { "r", 1 } }, "1" }, { json{ { "r", 2 } }, "2" } } ) );
		}
}

// A result that comes while no frame set awaits one answers none, and no later frame set takes it:
// one read with the configuration's reply (an older server whose processor cannot be made writes
// the reply, a failed result and its close at once), one sent between two runs, an error one
// between two runs. A failed one is the stream's failure, as a told one is: a one-frame predict
// meets it when the server then closes, a run's frame sets are refused with it; any other reaches
// the observer with frame information "".
TEST( ClientHttpStub, AResultNoFrameSetAwaitsAnswersNone )
{
	const std::string reply = msgpack( { { "model_params", json::object() }, { "success", true } } );
	const std::string failed = msgpack( { { "success", false }, { "msg", "the processor cannot be made" } } );
	enum Kind { WithTheReply, Between, FailedBetween };
	struct Case
	{
		const char *name;
		Kind kind;
		bool predict;
	};
	std::vector< Case > cases;
	for( const bool predict : { false, true } )
	{
		cases.push_back( { "a failed result and the close with the reply", WithTheReply, predict } );
		cases.push_back( { "a result between runs", Between, predict } );
		cases.push_back( { "a failed result between runs", FailedBetween, predict } );
	}
	for( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.name ) + ( c.predict ? ", predict" : ", run" ) );
		const auto stray = [ & ]( kxtest::WsPeer &peer ) {
			peer.handshake();
			peer.frameRead();
			peer.rawSend( framesJoined( { { 0x2, reply }, { 0x2, failed }, { 0x8, "\x03\xf3" } } ) );  // 1011
			peer.closedByPeer();
		};
		// A run refused by the failure sends no second frame set.
		const bool second = c.kind == Between || ( c.kind == FailedBetween && c.predict );
		const auto between = [ & ]( kxtest::WsPeer &peer ) {
			configure( peer );
			peer.frameRead();
			peer.frameSend( 0x2, msgpack( { { "r", 1 } } ) );
			peer.frameSend( 0x2, c.kind == Between ? msgpack( { { "extra", 1 } } ) : failed );
			if( second )
			{
				peer.frameRead();
				peer.frameSend( 0x2, msgpack( { { "r", 2 } } ) );
			}
			peer.closedByPeer();
		};
		// A predict opens the ended stream anew, which meets the same server.
		kxtest::WsStub stub( c.kind != WithTheReply ? std::vector< kxtest::WsStub::Script >{ between }
					: c.predict                     ? std::vector< kxtest::WsStub::Script >{ stray, stray }
													: std::vector< kxtest::WsStub::Script >{ stray } );
		ClientHttp client( local( stub.port() ), 1000, 10000 );
		Observed seen;
		const auto post = [ & ]( const std::string &info ) { return framePost( client, seen, c.predict, frameSet( "x" ), info, true ); };
		client.openStream( "m", 4, json() );
		if( !c.predict )
			client.resultObserve( seen.callback() );
		std::vector< std::pair< json, std::string > > expected;
		if( c.kind == WithTheReply )
		{
			EXPECT_EQ( post( "1" ), "the processor cannot be made" );
			EXPECT_EQ( client.lastError(), "the processor cannot be made" );
		}
		else
		{
			EXPECT_EQ( post( "1" ), "" );
			expected.emplace_back( json{ { "r", 1 } }, "1" );
			// Read between the runs (a predict's observer sees no stray result).
			EXPECT_TRUE( waitUntil( [ & ] {
				return c.kind != Between ? !client.lastError().empty() : c.predict || seen.count() == 2;
			} ) );
			std::this_thread::sleep_for( 100ms );
			if( c.kind == Between )
			{
				if( !c.predict )
					expected.emplace_back( json{ { "extra", 1 } }, "" );
				EXPECT_EQ( post( "2" ), "" );
				expected.emplace_back( json{ { "r", 2 } }, "2" );
			}
			else if( c.predict )
			{
				EXPECT_EQ( post( "2" ), "" );
				expected.emplace_back( json{ { "r", 2 } }, "2" );
			}
			else
			{
				EXPECT_EQ( post( "2" ), "the processor cannot be made" );
			}
		}
		client.closeStream();
		stub.join();
		std::lock_guard< std::mutex > lock( seen.mutex );
		EXPECT_EQ( seen.results, expected );
	}
}

// A run's end from another thread while a frame set renews the idle stream waits for the renewal;
// when that fails (no reply to the configuration within the connection time-out), the end has the
// failure too, which is the run's, not the next one's: once opened anew, the stream serves.
TEST( ClientHttpStub, ARunsEndWaitsForTheRenewalUnderWay )
{
	std::promise< void > idle;
	const std::shared_future< void > between = idle.get_future().share();
	std::promise< void > asked;  // the renewal's configuration arrived
	kxtest::WsStub stub( std::vector< kxtest::WsStub::Script >{ [ & ]( kxtest::WsPeer &peer ) {
																   configure( peer );
																   peer.frameRead();
																   peer.frameSend( 0x2, msgpack( { { "r", 1 } } ) );
																   between.wait_for( 5s );
															   },
		[ & ]( kxtest::WsPeer &peer ) {
			peer.handshake();
			peer.frameRead();
			asked.set_value();
			peer.closedByPeer();
		},
		[ & ]( kxtest::WsPeer &peer ) {
			configure( peer );
			peer.frameRead();
			peer.frameSend( 0x2, msgpack( { { "r", 3 } } ) );
			peer.closedByPeer();
		} } );
	ClientHttp client( local( stub.port() ), 1000, 10000 );
	Observed seen;
	streamPost( client, seen, 1 );
	client.dataEnd();
	idleEnd( stub, idle );
	const std::string timeout = "Timeout 1000 ms communicating with WebSocket server";
	std::string renewing;
	std::thread poster( [ & ] { renewing = kxtest::whatOf< KXException >( [ & ] { client.dataSend( frameSet( "x" ), "2" ); } ); } );
	EXPECT_EQ( asked.get_future().wait_for( 5s ), std::future_status::ready );
	EXPECT_EQ( kxtest::whatOf< std::exception >( [ & ] { client.dataEnd(); } ), "<no exception>" );
	EXPECT_TRUE( contains( client.lastError(), timeout ) ) << client.lastError();
	poster.join();
	EXPECT_TRUE( contains( renewing, timeout ) ) << renewing;
	client.openStream( "m", 4, json() );
	client.dataSend( frameSet( "x" ), "3" );
	client.dataEnd();
	EXPECT_EQ( client.lastError(), "" );
	client.closeStream();
	stub.join();
	std::lock_guard< std::mutex > lock( seen.mutex );
	EXPECT_EQ( seen.results, ( std::vector< std::pair< json, std::string > >{
								 { json{ { "r", 1 } }, "0" }, { json{ { "r", 3 } }, "3" } } ) );
}

// Threads that post while one of them renews the idle stream (its reply comes late) wait for the
// renewal: every frame set goes to the new connection and gets its own result.
TEST( ClientHttpStub, FrameSetsOfSeveralThreadsWaitForARenewalAndGoToTheNewConnection )
{
	constexpr int kThreads = 4;
	constexpr int kEach = 5;
	std::promise< void > idle;
	const std::shared_future< void > between = idle.get_future().share();
	const auto echo = []( kxtest::WsPeer &peer, int frames ) {
		for( int i = 0; i < frames; i++ )
			peer.frameSend( 0x2, msgpack( { { "r", peer.frameRead().payload } } ) );
	};
	kxtest::WsStub stub( std::vector< kxtest::WsStub::Script >{ [ & ]( kxtest::WsPeer &peer ) {
																   configure( peer );
																   echo( peer, 1 );
																   between.wait_for( 5s );
															   },
		[ & ]( kxtest::WsPeer &peer ) {
			peer.handshake();
			peer.frameRead();
			std::this_thread::sleep_for( 200ms );
			peer.frameSend( 0x2, msgpack( { { "model_params", json::object() }, { "success", true } } ) );
			echo( peer, kThreads * kEach );
			peer.closedByPeer();
		} } );
	ClientHttp client( local( stub.port() ), 1000, 10000 );
	Observed seen;
	streamPost( client, seen, 1 );
	client.dataEnd();
	idleEnd( stub, idle );
	std::mutex failuresMutex;
	std::vector< std::string > failures;
	std::vector< std::thread > posters;
	for( int t = 0; t < kThreads; t++ )
		posters.emplace_back( [ &, t ] {
			for( int i = 0; i < kEach; i++ )
			{
				const std::string info = std::to_string( t ) + "." + std::to_string( i );
				try
				{
					client.dataSend( frameSet( info ), info );
				}
				catch( const std::exception &e )
				{
					std::lock_guard< std::mutex > lock( failuresMutex );
					failures.push_back( e.what() );
				}
			}
		} );
	for( std::thread &poster : posters )
		poster.join();
	client.dataEnd();
	EXPECT_EQ( failures, std::vector< std::string >() );
	EXPECT_EQ( client.lastError(), "" );
	client.closeStream();
	stub.join();
	std::lock_guard< std::mutex > lock( seen.mutex );
	ASSERT_EQ( seen.results.size(), size_t( 1 + kThreads * kEach ) );
	EXPECT_EQ( seen.results[ 0 ], std::make_pair( json{ { "r", "x" } }, std::string( "0" ) ) );
	for( size_t i = 1; i < seen.results.size(); i++ )
		EXPECT_EQ( seen.results[ i ].first, ( json{ { "r", seen.results[ i ].second } } ) );
}

// A server that refuses a frame over its cap: it closes with 1009 and its reason, and ends the
// connection with the rest of the frame unread (a reset). Whether the reset or the close frame
// meets the client first, the frame set and the stream fail with the close's reason.
TEST( ClientHttpStub, AFrameOverTheServersCapFailsWithTheClosesReason )
{
	const std::string reason = "message exceeds the limit of 1000 bytes";
	for( int round = 0; round < 5; round++ )
	{
		SCOPED_TRACE( round );
		kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
			configure( peer );
			peer.rawRead( 14 );  // the frame's header only
			peer.frameSend( 0x8, "\x03\xf1" + reason );
		} );
		ClientHttp client( local( stub.port() ), 1000, 10000 );
		Observed seen;
		streamPost( client, seen, 0 );
		EXPECT_EQ( kxtest::whatOf< KXException >( [ & ] { client.dataSend( { std::vector< char >( 8 << 20, 'x' ) }, "big" ); } ),
			"<no exception>" );
		const std::string what = kxtest::whatOf< KXException >( [ & ] { client.dataEnd(); } );
		const std::string expected = "WebSocket: connection closed by server (1009): " + reason;
		EXPECT_EQ( client.lastError(), expected ) << what;
		ASSERT_EQ( seen.count(), 1u );
		EXPECT_EQ( seen.results[ 0 ], std::make_pair( json{ { "success", false }, { "msg", expected } }, std::string( "big" ) ) );
		client.closeStream();
	}
}
