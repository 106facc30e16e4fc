/*
 * Checks the WebSocket client from frame bytes and URL parsing up to whole connections. The
 * connection tests give a stub a callback that plays the server, while the test body plays the
 * client: it polls to move bytes, dispatches to take messages out, and reads the state. Results
 * captured by reference in the callback are compared after the stub is joined, except where the
 * test says otherwise through an atomic flag or a promise. Closing is a sequence too: close() asks
 * for it, and later polls carry it through to Closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/easywsclient.h"
#include "Utilities/kx_error_handling.h"
#include "support/kx_raw_client.h"
#include "support/kx_test_support.h"
#include "support/kx_ws_stub.h"

using easywsclient::WebSocket;
using namespace std::chrono_literals;

namespace
{

using Socket = std::unique_ptr< WebSocket >;
using Frame = kxtest::WsPeer::Frame;

// Polls with I/O until `done` holds or two seconds pass.
template< typename Pred >
bool pollUntil( WebSocket &ws, Pred done )
{
	// The steady clock keeps the limit at two seconds even if the system time is changed
	// meanwhile.
	const auto until = std::chrono::steady_clock::now() + 2s;
	// The predicate runs before the first poll and between polls, so callers can dispatch messages
	// inside it. A condition that already holds costs no poll.
	while( !done() && std::chrono::steady_clock::now() < until )
		ws.poll( 10 );
	// The predicate is evaluated once more here, even after it has ended the loop. One with side
	// effects must bear that extra call, for example a last dispatch.
	return done();
}

}  // namespace

// A header is 2 bytes, plus 2 or 8 for an extended length, plus 4 for the mask key. The sizes sit
// on both sides of each switch: 125 needs 2 bytes, 126 needs 2 + 2 = 4, 65536 needs 2 + 8 = 10,
// and masking adds 4 to each.
TEST( EasyWsClient, FrameHeadersByPayloadSizeMaskedAndNot )
{
	const uint8_t key[ 4 ] = { 0x11, 0x22, 0x33, 0x44 };
	struct Case
	{
		size_t size;
		// Header bytes without a mask key; the next field counts them with the key.
		size_t plain;
		size_t masked;
		// The low seven bits of the second byte: the length itself up to 125, 126 when 16 bits of
		// length follow, 127 when 64 bits follow.
		uint8_t code;
	} cases[] = { { 0, 2, 6, 0 }, { 125, 2, 6, 125 }, { 126, 4, 8, 126 }, { 65535, 4, 8, 126 }, { 65536, 10, 14, 127 } };
	for( const Case &c : cases )
	{
		std::vector< uint8_t > payload( c.size );
		// Neighbouring bytes differ (3, 10, 17, ...), so a payload that is shifted or written at
		// the wrong offset fails the comparison.
		for( size_t i = 0; i < c.size; i++ )
			payload[ i ] = static_cast< uint8_t >( i * 7 + 3 );
		std::vector< uint8_t > plain, masked;
		WebSocket::frameEncode( plain, 0x2, payload.data(), c.size, nullptr );
		WebSocket::frameEncode( masked, 0x2, payload.data(), c.size, key );
		EXPECT_EQ( plain.size(), c.plain + c.size ) << c.size;
		EXPECT_EQ( masked.size(), c.masked + c.size ) << c.size;
		// 0x80 marks the final fragment and 0x02 a binary message, which together make 0x82.
		EXPECT_EQ( plain[ 0 ], 0x82 );
		EXPECT_EQ( plain[ 1 ], c.code ) << c.size;
		// The top bit of the second byte announces the mask key; a masked 125-byte payload gives
		// 0x80 | 125 = 0xfd.
		EXPECT_EQ( masked[ 1 ], 0x80 | c.code ) << c.size;
		EXPECT_TRUE( std::equal( plain.begin() + static_cast< long >( c.plain ), plain.end(), payload.begin() ) );
		// Unmasking gives the payload back.
		EXPECT_TRUE( std::equal( key, key + 4, masked.begin() + static_cast< long >( c.masked - 4 ) ) );
		// The four key bytes repeat over the payload, counted from its first byte and not from the
		// start of the frame. XOR is its own inverse, so the same step masks and unmasks.
		for( size_t i = 0; i < c.size; i++ )
			ASSERT_EQ( masked[ c.masked + i ] ^ key[ i & 3 ], payload[ i ] ) << c.size << " at " << i;
	}
	// The length field is big-endian.
	std::vector< uint8_t > out;
	// 300 is 0x012c, so the high byte 0x01 must come first, right after the two fixed header
	// bytes. The temporary vector lives until the call has returned.
	WebSocket::frameEncode( out, 0x1, std::vector< uint8_t >( 300 ).data(), 300, nullptr );
	EXPECT_EQ( out[ 2 ], 0x01 );
	EXPECT_EQ( out[ 3 ], 0x2c );
}

// A URL without a port gives 80, the path comes back without its leading slash, and a space ends
// it, so "a b" leaves "a".
TEST( EasyWsClient, UrlFormsAndLimits )
{
	struct Case
	{
		const char *url;
		const char *host;
		int port;
		const char *path;
	} cases[] = {
		{ "ws://10.0.0.5:8778/v1/stream", "10.0.0.5", 8778, "v1/stream" },
		{ "ws://example.org/v1/stream", "example.org", 80, "v1/stream" },
		{ "ws://10.0.0.5:8778", "10.0.0.5", 8778, "" },
		{ "ws://example.org", "example.org", 80, "" },
		{ "ws://h:1/a b", "h", 1, "a" },
	};
	for( const Case &c : cases )
	{
		const auto parts = WebSocket::urlParse( c.url );
		EXPECT_EQ( parts.host, c.host ) << c.url;
		EXPECT_EQ( parts.port, c.port ) << c.url;
		EXPECT_EQ( parts.path, c.path ) << c.url;
	}

	// The head is 7 characters, so 504 more make a URL of 511, the longest accepted; one more
	// character reaches 512 and raises.
	const std::string head = "ws://h/";
	EXPECT_EQ( WebSocket::urlParse( head + std::string( 511 - head.size(), 'p' ) ).path.size(), 511 - head.size() );
	EXPECT_EQ( kxtest::lineAfter( kxtest::whatOf< KXException >( [ & ] {
		WebSocket::urlParse( head + std::string( 512 - head.size(), 'p' ) );
	} ),
				   "[ERROR]Incorrect value of parameter\n" ),
		"WebSocket: URL size limit exceeded" );
	// Another scheme, the TLS scheme and a missing host all end in the same message, which quotes
	// the URL as given.
	for( const char *bad : { "http://127.0.0.1:8778/v1/stream", "wss://127.0.0.1:8778/v1/stream", "ws://" } )
		EXPECT_EQ( kxtest::lineAfter( kxtest::whatOf< KXException >( [ & ] { WebSocket::urlParse( bad ); } ),
					   "[ERROR]Incorrect value of parameter\n" ),
			std::string( "WebSocket: could not parse WebSocket url: " ) + bad );
	// The URL is well formed, so only the 200-character origin can be refused. The text expected
	// is the one about the origin and not a failure to connect, so the size has to be checked
	// first.
	EXPECT_EQ( kxtest::lineAfter( kxtest::whatOf< KXException >( [ & ] {
		WebSocket::from_url( "ws://127.0.0.1:1/x", std::string( 200, 'o' ) );
	} ),
				   "[ERROR]Incorrect value of parameter\n" ),
		"WebSocket: origin size limit exceeded" );
}

// The dummy is kept as a raw pointer on purpose: every create_dummy() call here gives the same
// object, and a Socket would delete it at the end of the scope.
TEST( EasyWsClient, DummyIsOneClosedObject )
{
	WebSocket *dummy = WebSocket::create_dummy();
	EXPECT_EQ( dummy, WebSocket::create_dummy() );
	// The dummy's poll returns true, while a real connection that has closed returns false from
	// poll( 0 ).
	EXPECT_TRUE( dummy->poll( 0 ) );
	EXPECT_EQ( dummy->getReadyState(), WebSocket::Closed );
	// Sending and closing on the closed dummy must neither raise nor change its state.
	dummy->sendBinary( std::string( "x" ) );
	dummy->close();
	EXPECT_EQ( dummy->getReadyState(), WebSocket::Closed );
}

// Two connections are made so that their keys can be compared, which shows that the key is drawn
// anew for each handshake.
TEST( EasyWsClient, HandshakeLinesWithRandomKeysAndChecksTheAnswer )
{
	std::string requests[ 2 ];
	for( std::string &request : requests )
	{
		// The request is written by the server callback, so it may be read only after the join
		// below.
		kxtest::WsStub stub( [ &request ]( kxtest::WsPeer &peer ) {
			request = peer.handshake();
			peer.closedByPeer();
		} );
		Socket ws( WebSocket::from_url( stub.url(), "http://origin" ) );
		ASSERT_TRUE( ws );
		EXPECT_EQ( ws->getReadyState(), WebSocket::Open );
		// close() alone does not finish the connection; the poll sends what is queued, and the
		// state turns Closed once nothing is left to send.
		ws->close();
		ws->poll( 0 );
		EXPECT_EQ( ws->getReadyState(), WebSocket::Closed );
		stub.join();
		// The whole request is compared, so header order and line ends count as well. Only the key
		// is copied from the request, because it is random.
		const std::string expected = "GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string( stub.port() ) +
									 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://origin\r\n"
									 "Sec-WebSocket-Key: " +
									 kxtest::WsPeer::keyOf( request ) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
		EXPECT_EQ( request, expected );
		// A 16-byte key in base64 takes 24 characters: six groups of four, the last one padded.
		EXPECT_EQ( kxtest::WsPeer::keyOf( request ).size(), 24u );
	}
	EXPECT_NE( kxtest::WsPeer::keyOf( requests[ 0 ] ), kxtest::WsPeer::keyOf( requests[ 1 ] ) );
	// The published example of the accept value.
	EXPECT_EQ( easywsclient::acceptKey( "dGhlIHNhbXBsZSBub25jZQ==" ), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" );
}

// Two outcomes are kept apart: a reply that is complete but wrong raises, while a connection that
// ends in the middle of the reply gives a null pointer.
TEST( EasyWsClient, HandshakeFailures )
{
	const std::string opFailed = "[ERROR]Operation failed\n";
	struct Case
	{
		const char *name;
		std::string reply;  // sent after the request; the stub then closes
		// The first line of the exception text; the message follows it.
		std::string head;
		std::string message;  // "" when from_url returns null
	} cases[] = {
		{ "bad status", "HTTP/1.1 404 Not Found\r\n\r\n", opFailed, "WebSocket: got bad status connecting to " },
		{ "overlong status line", std::string( 1100, 'x' ), opFailed, "WebSocket: got invalid status line connecting to " },
		{ "wrong accept", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: abc\r\n\r\n", opFailed,
			"WebSocket: invalid Sec-WebSocket-Accept from " },
		{ "no accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", opFailed,
			"WebSocket: invalid Sec-WebSocket-Accept from " },
		{ "closed in the status line", "HTTP/1.1 10", "", "" },
		{ "closed in the headers", "HTTP/1.1 101 Switching Protocols\r\nUpgr", "", "" },
	};
	for( const Case &c : cases )
	{
		kxtest::WsStub stub( [ &c ]( kxtest::WsPeer &peer ) {
			// The request is read without an answer, unlike in handshake(), so the bytes sent next
			// are the only reply the client sees.
			peer.requestRead();
			peer.rawSend( c.reply );
		} );
		// An empty message selects the null-pointer outcome; from_url must then return without
		// raising.
		if( c.message.empty() )
		{
			EXPECT_EQ( WebSocket::from_url( stub.url(), "", 1000 ), nullptr ) << c.name;
			continue;
		}
		const std::string what = kxtest::whatOf< KXException >( [ & ] { WebSocket::from_url( stub.url(), "", 1000 ); } );
		EXPECT_EQ( kxtest::lineAfter( what, c.head ), c.message + stub.url() ) << c.name;
	}
}

TEST( EasyWsClient, ConnectAndHandshakeReplyBoundedByTheTimeOut )
{
	// Nothing listens on the port of a closed listener.
	int port;
	{
		kxtest::WsStub probe( []( kxtest::WsPeer & ) {} );
		// The port is copied out while the probe exists, because it is needed after the block has
		// ended the listener.
		port = probe.port();
		kxtest::RawClient( probe.port() );
	}
	const std::string url = "ws://127.0.0.1:" + std::to_string( port ) + "/v1/stream";
	EXPECT_EQ( kxtest::lineAfter( kxtest::whatOf< KXException >( [ & ] { WebSocket::from_url( url, "", 1000 ); } ),
				   "[ERROR]Operation failed\n" ),
		"WebSocket: unable to connect to 127.0.0.1:" + std::to_string( port ) );

	// The server takes the request and stays silent. It must not end the connection first, as that
	// would give a null pointer instead of the time-out.
	kxtest::WsStub silent( []( kxtest::WsPeer &peer ) {
		peer.requestRead();
		peer.closedByPeer();
	} );
	const auto t0 = std::chrono::steady_clock::now();
	const std::string what = kxtest::whatOf< KXException >( [ & ] { WebSocket::from_url( silent.url(), "", 1000 ); } );
	const auto took = std::chrono::steady_clock::now() - t0;
	EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Timeout detected\n" ),
		"Timeout 1000 ms communicating with WebSocket server at " + silent.url() );
	// The lower bound leaves 100 ms for clock and timer rounding. The upper bound fails if the
	// 1000 ms were spent twice, once for connecting and once for the reply.
	EXPECT_GE( took, 900ms );
	EXPECT_LT( took, 2s );
}

TEST( EasyWsClient, MaskedFramesCarryFreshKeysAndUnmaskedFramesNone )
{
	// Each size is the last or first one of a length encoding, so the header size read by the
	// server changes along the list.
	const std::vector< size_t > sizes = { 125, 126, 65535, 65536 };
	std::vector< Frame > frames;
	kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
		peer.handshake();
		for( size_t i = 0; i < sizes.size(); i++ )
			frames.push_back( peer.frameRead() );
		peer.closedByPeer();
	} );
	Socket ws( WebSocket::from_url( stub.url(), "", 1000 ) );
	ASSERT_TRUE( ws );
	for( size_t size : sizes )
	{
		std::vector< char > payload( size );
		// A period of 251 does not divide 256 or 65536, so a block moved by such a distance no
		// longer matches. Values above 127 may turn negative as char, hence the cast back to
		// uint8_t in the comparison.
		for( size_t i = 0; i < size; i++ )
			payload[ i ] = static_cast< char >( i % 251 );
		ws->sendBinary( payload );
	}
	ws->close();
	// The frames may need more than one poll to leave, and Closed is reached only after the queue
	// has drained.
	EXPECT_TRUE( pollUntil( *ws, [ & ] { return ws->getReadyState() == WebSocket::Closed; } ) );
	stub.join();
	ASSERT_EQ( frames.size(), sizes.size() );
	// Masked header sizes: 2 + 4, 2 + 2 + 4 twice, and 2 + 8 + 4.
	const size_t headers[] = { 6, 8, 8, 14 };
	// A key used twice would leave the set smaller than the number of frames.
	std::set< uint32_t > keys;
	for( size_t i = 0; i < sizes.size(); i++ )
	{
		EXPECT_EQ( frames[ i ].opcode, 0x2 );
		EXPECT_TRUE( frames[ i ].masked );
		EXPECT_EQ( frames[ i ].headerSize, headers[ i ] );
		ASSERT_EQ( frames[ i ].payload.size(), sizes[ i ] );
		for( size_t k = 0; k < sizes[ i ]; k++ )
			ASSERT_EQ( static_cast< uint8_t >( frames[ i ].payload[ k ] ), k % 251 );
		keys.insert( frames[ i ].key );
	}
	EXPECT_EQ( keys.size(), sizes.size() );

	std::string raw;
	kxtest::WsStub plainStub( [ & ]( kxtest::WsPeer &peer ) {
		peer.handshake();
		// Eleven bytes cover both frames: 2 + 3 for the unmasked data and 2 + 4 for the close
		// frame, which has the mask bit set even on this connection.
		raw = peer.rawRead( 11 );
	} );
	Socket plain( WebSocket::from_url_no_mask( plainStub.url(), "", 1000 ) );
	ASSERT_TRUE( plain );
	plain->sendBinary( std::vector< uint8_t >{ 1, 2, 3 } );
	plain->close();
	// A second close and a send after it are accepted without raising, and one poll still brings
	// the connection to Closed.
	plain->close();
	plain->sendBinary( std::vector< uint8_t >{ 4 } );
	plain->poll( 0 );
	plainStub.join();
	// The length is given because the literal holds zero bytes; without it the string would end
	// after the seventh byte.
	EXPECT_EQ( raw, std::string( "\x82\x03\x01\x02\x03\x88\x80\0\0\0\0", 11 ) );
	EXPECT_EQ( plain->getReadyState(), WebSocket::Closed );
}

TEST( EasyWsClient, PingFragmentsAndCloseFromTheServer )
{
	Frame pong, closeFrame;
	kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
		peer.handshake();
		// The ping comes first and must be answered with a pong that carries the same payload,
		// without showing up among the messages.
		peer.frameSend( 0x9, "ab" );
		// The last argument clears the final bit, so "he" is held back until the continuation
		// frame (opcode 0x0) completes "hello".
		peer.frameSend( 0x1, "he", false );
		peer.frameSend( 0x0, "llo" );
		peer.frameSend( 0x2, std::string( "\0\1", 2 ) );
		// The pong is read before the server sends its close frame, so the next frame from the
		// client can only be its answer to that close.
		pong = peer.frameRead();
		peer.frameSend( 0x8, "" );
		closeFrame = peer.frameRead();
		peer.closedByPeer();
	} );
	Socket ws( WebSocket::from_url( stub.url(), "", 1000 ) );
	ASSERT_TRUE( ws );
	std::vector< std::string > messages;
	EXPECT_TRUE( pollUntil( *ws, [ & ] {
		// Polling only moves bytes into the buffer; messages come out when dispatched, so the
		// predicate has to do it.
		ws->dispatch( [ & ]( const std::string &m ) { messages.push_back( m ); } );
		return messages.size() >= 2;
	} ) );
	EXPECT_EQ( messages, ( std::vector< std::string >{ "hello", std::string( "\0\1", 2 ) } ) );
	// No further message is expected, but dispatching goes on because it is what takes the close
	// frame out of the buffer.
	EXPECT_TRUE( pollUntil( *ws, [ & ] {
		ws->dispatchBinary( []( const std::vector< uint8_t > & ) {} );
		return ws->getReadyState() == WebSocket::Closed;
	} ) );
	stub.join();
	EXPECT_EQ( pong.opcode, 0xA );
	EXPECT_EQ( pong.payload, "ab" );
	EXPECT_TRUE( pong.masked );
	EXPECT_EQ( closeFrame.opcode, 0x8 );
	EXPECT_EQ( ws->getReadyState(), WebSocket::Closed );
	EXPECT_FALSE( ws->poll( 0 ) );
}

// Opcode 0x3 is reserved. The client answers with a close frame, and receiveError() stays empty,
// unlike after a length over the limit.
TEST( EasyWsClient, UnknownOpcodeStartsTheCloseWithoutRaising )
{
	Frame reply;
	kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
		peer.handshake();
		peer.frameSend( 0x3, "?" );
		reply = peer.frameRead();
		peer.closedByPeer();
	} );
	Socket ws( WebSocket::from_url( stub.url(), "", 1000 ) );
	ASSERT_TRUE( ws );
	EXPECT_TRUE( pollUntil( *ws, [ & ] {
		ws->dispatchBinary( []( const std::vector< uint8_t > & ) {} );
		return ws->getReadyState() == WebSocket::Closed;
	} ) );
	stub.join();
	EXPECT_EQ( reply.opcode, 0x8 );
	EXPECT_EQ( ws->receiveError(), "" );
}

TEST( EasyWsClient, OverlongLengthsStopParsingWithoutAllocating )
{
	// The first two headers use length code 0x7f and 8 length bytes: a 1 in the third of them is
	// 2^40, and 0x80 in the first is 2^63. The latter is refused although it lies below the given
	// limit.
	struct Case
	{
		const char *name;
		std::string header;
		// The limit covers the joined message, not one frame: in the last case "abc" is held, the
		// next fragment claims 0x0100 = 256 bytes, and 3 + 256 = 259 exceeds 258.
		size_t limit;
		std::string error;
	} cases[] = {
		{ "2^40", std::string( "\x82\x7f\0\0\x01\0\0\0\0\0", 10 ), 256u << 20,
			"Incoming packet length 1099511627776 exceeds the limit of 268435456 bytes" },
		{ "top bit", std::string( "\x82\x7f\x80\0\0\0\0\0\0\0", 10 ), static_cast< size_t >( -1 ),
			"Incoming packet length 9223372036854775808 exceeds the limit of 18446744073709551615 bytes" },
		{ "joined fragments", std::string( "\x01\x03\x61\x62\x63\x00\x7e\x01\x00", 9 ), 258,
			"Incoming packet length 259 exceeds the limit of 258 bytes" },
	};
	for( const Case &c : cases )
	{
		Frame reply;
		kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
			peer.handshake();
			peer.rawSend( c.header );
			// Junk that claims to be the payload: the client must drop it, not keep it.
			const std::string junk( 1 << 20, 'j' );
			// Up to 32 MiB are offered, and the loop ends early once a send reports failure.
			for( int i = 0; i < 32 && peer.rawSend( junk, 200 ); i++ )
				;
			reply = peer.frameRead();
			peer.closedByPeer();
		} );
		// Taken before the connection exists, so whatever the client's buffers grow by counts in
		// the comparison below.
		const size_t before = kxtest::residentKiB();
		Socket ws( WebSocket::from_url( stub.url(), "", 1000, c.limit ) );
		ASSERT_TRUE( ws );
		int messages = 0;
		EXPECT_TRUE( pollUntil( *ws, [ & ] {
			ws->dispatchBinary( [ & ]( const std::vector< uint8_t > & ) { messages++; } );
			return ws->getReadyState() == WebSocket::Closed;
		} ) ) << c.name;
		stub.join();
		EXPECT_LT( kxtest::residentKiB(), before + kxtest::kDroppedInputGrowthKiB ) << c.name;
		EXPECT_EQ( messages, 0 ) << c.name;
		EXPECT_EQ( reply.opcode, 0x8 ) << c.name;
		EXPECT_EQ( ws->receiveError(), c.error ) << c.name;
	}
}

TEST( EasyWsClient, PollWaitsWithoutIoAndReportsAClosedPeer )
{
	kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
		peer.handshake();
		peer.frameSend( 0x2, "late" );
		// The server stays a while after sending, so the end of the connection does not mix with
		// the checks on the waiting message.
		std::this_thread::sleep_for( 300ms );
	} );
	Socket ws( WebSocket::from_url( stub.url(), "", 1000 ) );
	ASSERT_TRUE( ws );
	// A negative time-out only waits: the message stays in the socket.
	bool ready = false;
	// At most 40 waits of 50 ms, about two seconds, for the message to arrive.
	for( int i = 0; i < 40 && !ready; i++ )
		ready = ws->poll( -50 );
	ASSERT_TRUE( ready );
	int messages = 0;
	ws->dispatchBinary( [ & ]( const std::vector< uint8_t > & ) { messages++; } );
	EXPECT_EQ( messages, 0 );
	// This poll does read the message, yet returns false; its result is no sign of whether data
	// came in.
	EXPECT_FALSE( ws->poll( 0 ) );
	ws->dispatchBinary( [ & ]( const std::vector< uint8_t > & ) { messages++; } );
	EXPECT_EQ( messages, 1 );
	stub.join();
	// The server ends without a close frame, which raises from poll. After a close frame the same
	// end would be a normal one.
	const std::string what = kxtest::whatOf< KXException >( [ & ] {
		while( ws->getReadyState() == WebSocket::Open )
			ws->poll( 100 );
	} );
	EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Operation failed\n" ), "WebSocket: connection closed by server" );
	EXPECT_EQ( ws->getReadyState(), WebSocket::Closed );
	EXPECT_FALSE( ws->poll( 0 ) );
	// Both calls on the closed connection must pass without raising.
	ws->sendBinary( std::string( "after" ) );
	ws->close();
}

TEST( EasyWsClient, WaitEndsOnWakeOnDataOnlyWhenReadingAndNeverReads )
{
	// Shared by both threads, hence atomic. The server loop also ends by itself after 1000 steps
	// of 10 ms, so a failed assertion cannot leave it running for good.
	std::atomic< bool > done{ false };
	kxtest::WsStub stub( [ &done ]( kxtest::WsPeer &peer ) {
		peer.handshake();
		peer.frameSend( 0x2, "waiting" );
		for( int i = 0; i < 1000 && !done; i++ )
			std::this_thread::sleep_for( 10ms );
	} );
	Socket ws( WebSocket::from_url( stub.url(), "", 1000 ) );
	ASSERT_TRUE( ws );
	// A wake-up given before the wait ends it at once, and only that wait.
	ws->wake();
	// Two wake-ups count as one: the first wait returns true at once, and the next finds nothing
	// left over and times out with false.
	ws->wake();
	EXPECT_TRUE( ws->wait( false, 10000 ) );
	// Not reading: the message waiting in the socket does not end the wait.
	EXPECT_FALSE( ws->wait( false, 100 ) );
	// A wake-up from another thread ends a wait without a limit.
	std::thread waker( [ &ws ] {
		std::this_thread::sleep_for( 50ms );
		ws->wake();
	} );
	// No limit applies here, so a lost wake-up would hang the test. It does not matter whether the
	// wake-up comes before or during the wait.
	EXPECT_TRUE( ws->wait( false, -1 ) );
	waker.join();
	// Reading: the message ends the wait, and stays in the socket until a poll reads it.
	EXPECT_TRUE( ws->wait( true, 10000 ) );
	int messages = 0;
	ws->dispatchBinary( [ & ]( const std::vector< uint8_t > & ) { messages++; } );
	EXPECT_EQ( messages, 0 );
	ws->poll( 0 );
	ws->dispatchBinary( [ & ]( const std::vector< uint8_t > & ) { messages++; } );
	EXPECT_EQ( messages, 1 );
	done = true;
	ws->abort();
	// A closed connection has nothing more to wait for.
	EXPECT_TRUE( ws->wait( true, 10000 ) );
	EXPECT_TRUE( WebSocket::create_dummy()->wait( true, 10000 ) );
}

TEST( EasyWsClient, AbortEndsAConnectionWhoseSendBufferCannotDrain )
{
	std::atomic< bool > done{ false };
	kxtest::WsStub stub( [ &done ]( kxtest::WsPeer &peer ) {
		peer.handshake();
		// Never reads a frame, and stays until the client is done: masking 64 MiB takes seconds in
		// an instrumented build under load.
		for( int i = 0; i < 3000 && !done; i++ )
			std::this_thread::sleep_for( 10ms );
	} );
	Socket ws( WebSocket::from_url( stub.url(), "", 1000 ) );
	ASSERT_TRUE( ws );
	const std::vector< char > frame( 1 << 20, 'x' );
	// 64 MiB is far more than the socket buffers take while nobody reads, so a part stays queued
	// in the client.
	for( int i = 0; i < 64; i++ )
	{
		ws->sendBinary( frame );
		ws->flush();
	}
	ws->close();
	ws->poll( 0 );
	// The queue is not empty, so the connection cannot get past Closing by polling.
	EXPECT_EQ( ws->getReadyState(), WebSocket::Closing );
	ws->abort();
	EXPECT_EQ( ws->getReadyState(), WebSocket::Closed );
	// Lets the server loop end now; otherwise the join could take the full 3000 steps of 10 ms.
	done = true;
	stub.join();
}

// Text and binary messages are told apart, a fragmented one by its first frame; a callable of
// the message alone still gets every message.
TEST( EasyWsClient, DispatchTellsTextFromBinary )
{
	kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
		peer.handshake();
		peer.frameSend( 0x1, "{\"a\":" );
		// A continuation frame has opcode 0x0 and says nothing about the type, so the client must
		// remember it from this first frame.
		peer.frameSend( 0x2, "b", false );
		peer.frameSend( 0x0, "in" );
		peer.frameSend( 0x1, "te", false );
		peer.frameSend( 0x0, "xt" );
		peer.closedByPeer();
	} );
	Socket ws( WebSocket::from_url( stub.url(), "", 1000 ) );
	ASSERT_TRUE( ws );
	std::vector< std::pair< std::string, bool > > messages;
	EXPECT_TRUE( pollUntil( *ws, [ & ] {
		// With two parameters the callable also receives the text flag; the other tests pass one
		// that takes the message alone.
		ws->dispatchBinary( [ & ]( const std::vector< uint8_t > &m, bool text ) {
			messages.emplace_back( std::string( m.begin(), m.end() ), text );
		} );
		return messages.size() >= 3;
	} ) );
	const std::vector< std::pair< std::string, bool > > expected = { { "{\"a\":", true }, { "bin", false }, { "text", true } };
	EXPECT_EQ( messages, expected );
	ws->close();
	ws->poll( 0 );
}

// The peer's close frame tells its code and reason; the end of the connection right behind it
// (in the same read or the next) is a clean end, not a receive error.
TEST( EasyWsClient, CloseFrameCodeAndReason )
{
	struct Case
	{
		const char *name;
		// The first two bytes are the code, high byte first: 0x03f1 is 3 * 256 + 241 = 1009. The
		// rest is the reason. A reason that starts with a hex digit would be swallowed by the
		// escape before it, so split the literal there.
		std::string payload;
		bool oneWrite;  // the close frame and the connection's end at once, the client's reply unread
		// 0 stands for a close frame without a code.
		int code;
		std::string reason;
	} cases[] = {
		{ "code and reason", "\x03\xf1message exceeds the limit of 64 bytes", true, 1009, "message exceeds the limit of 64 bytes" },
		{ "code and reason, answered", "\x03\xf1too big", false, 1009, "too big" },
		{ "code alone", "\x03\xe8", true, 1000, "" },
		{ "no payload", "", true, 0, "" },
	};
	for( const Case &c : cases )
	{
		kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
			peer.handshake();
			// Both frames are encoded into one buffer and sent by one call, so the message and the
			// close frame can reach the client together.
			std::vector< uint8_t > bytes;
			const std::string message = "last";
			WebSocket::frameEncode( bytes, 0x2, reinterpret_cast< const uint8_t * >( message.data() ), message.size(), nullptr );
			WebSocket::frameEncode( bytes, 0x8, reinterpret_cast< const uint8_t * >( c.payload.data() ), c.payload.size(), nullptr );
			peer.rawSend( std::string( bytes.begin(), bytes.end() ) );
			// The server waits for the client's reply before it ends the connection; without this
			// the end follows the close frame directly.
			if( !c.oneWrite )
				peer.frameRead();
		} );
		Socket ws( WebSocket::from_url( stub.url(), "", 1000 ) );
		ASSERT_TRUE( ws );
		if( c.oneWrite )
			stub.join();  // the server has closed: its close frame and the end wait together
		std::vector< std::string > messages;
		const std::string what = kxtest::whatOf< KXException >( [ & ] {
			EXPECT_TRUE( pollUntil( *ws, [ & ] {
				ws->dispatchBinary( [ & ]( const std::vector< uint8_t > &m ) { messages.emplace_back( m.begin(), m.end() ); } );
				return ws->getReadyState() == WebSocket::Closed;
			} ) ) << c.name;
		} );
		// whatOf gives this text when nothing was raised. The message sent ahead of the close
		// frame must still be delivered.
		EXPECT_EQ( what, "<no exception>" ) << c.name;
		EXPECT_EQ( messages, std::vector< std::string >{ "last" } ) << c.name;
		EXPECT_EQ( ws->closeCode(), c.code ) << c.name;
		EXPECT_EQ( ws->closeReason(), c.reason ) << c.name;
		// With oneWrite set this is the second join on the same stub, so join must allow being
		// repeated.
		stub.join();
	}
}

// Whether the peer ended the connection is seen without taking a message in, and only once nothing
// it sent before its end (a close frame, or the connection's end) is left to take.
TEST( EasyWsClient, PeerEndedSeenWithoutReading )
{
	for( const bool closeFrame : { true, false } )
	{
		SCOPED_TRACE( closeFrame ? "close frame" : "end of the connection" );
		// Holds the server back until the client has seen that an open connection with a waiting
		// message is not an ended one.
		std::promise< void > go;
		std::future< void > going = go.get_future();
		kxtest::WsStub stub( [ & ]( kxtest::WsPeer &peer ) {
			peer.handshake();
			peer.frameSend( 0x2, std::string( 300, 'm' ) );
			// The limit lets the server finish even if an assertion fails before the promise is
			// fulfilled.
			going.wait_for( 5s );
			if( closeFrame )
			{
				peer.frameSend( 0x8, "\x03\xe9" );
				peer.frameRead();
			}
		} );
		Socket ws( WebSocket::from_url( stub.url(), "", 1000 ) );
		ASSERT_TRUE( ws );
		ASSERT_TRUE( ws->wait( true, 5000 ) );
		EXPECT_FALSE( ws->peerEnded() );
		// A message read but not dispatched: the scan starts in the buffer.
		ws->poll( 0 );
		EXPECT_FALSE( ws->peerEnded() );
		go.set_value();
		// The end is behind the message, which the peer sent first: it counts once that is taken,
		// unless what comes before the end does not matter to the caller.
		bool behind = false;
		for( const auto until = std::chrono::steady_clock::now() + 5s; !behind && std::chrono::steady_clock::now() < until; )
		{
			behind = ws->peerEnded( false );
			if( !behind )
				std::this_thread::sleep_for( 5ms );
		}
		EXPECT_TRUE( behind );
		// The same state seen by the default call: the message is still waiting, so the end does
		// not count yet.
		EXPECT_FALSE( ws->peerEnded() );
		int messages = 0;
		ws->poll( 0 );
		ws->dispatchBinary( [ & ]( const std::vector< uint8_t > & ) { messages++; } );
		EXPECT_EQ( messages, 1 );
		bool seen = false;
		for( const auto until = std::chrono::steady_clock::now() + 5s; !seen && std::chrono::steady_clock::now() < until; )
		{
			seen = ws->peerEnded();
			if( !seen )
				std::this_thread::sleep_for( 5ms );
		}
		EXPECT_TRUE( seen );
		// The payload 0x03e9 is 3 * 256 + 233 = 1001; a connection that ends without a close frame
		// leaves the code at 0.
		EXPECT_EQ( ws->closeCode(), closeFrame ? 1001 : 0 );
		ws->abort();
		stub.join();
	}
}
