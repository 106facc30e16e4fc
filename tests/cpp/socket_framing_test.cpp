#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Core/Serving/kx_data_stream_socket.h"
#include "Core/Serving/kx_server_messages.h"
#include "Utilities/kx_client_structs.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_tensor_structs.h"
#include "server/kx_socket.h"
#include "support/kx_raw_client.h"
#include "support/kx_test_support.h"

using namespace KX;
using boost::asio::ip::tcp;
using kxtest::RawClient;

namespace
{

// Allocations of this many bytes or more fail on the thread that set it; 0: none fails.
thread_local size_t t_allocationCeiling = 0;

}  // namespace

// The program's allocation functions, so that a test can make a large allocation fail; every
// form is replaced, so that a sanitizer's allocator never frees what these allocated.
void *operator new( size_t size )
{
	if( t_allocationCeiling != 0 && size >= t_allocationCeiling )
		throw std::bad_alloc();
	if( void *p = std::malloc( size != 0 ? size : 1 ) )
		return p;
	throw std::bad_alloc();
}
void *operator new[]( size_t size )
{
	return ::operator new( size );
}
void *operator new( size_t size, const std::nothrow_t & ) noexcept
{
	try
	{
		return ::operator new( size );
	}
	catch( const std::bad_alloc & )
	{
		return nullptr;
	}
}
void *operator new[]( size_t size, const std::nothrow_t &tag ) noexcept
{
	return ::operator new( size, tag );
}
void operator delete( void *p ) noexcept
{
	std::free( p );
}
void operator delete[]( void *p ) noexcept
{
	std::free( p );
}
void operator delete( void *p, size_t ) noexcept
{
	std::free( p );
}
void operator delete[]( void *p, size_t ) noexcept
{
	std::free( p );
}
void operator delete( void *p, const std::nothrow_t & ) noexcept
{
	std::free( p );
}
void operator delete[]( void *p, const std::nothrow_t & ) noexcept
{
	std::free( p );
}

namespace
{

// A server-side socket of this process connected to a raw client.
struct Pair
{
	boost::asio::io_context context;
	tcp::acceptor acceptor{ context, tcp::endpoint( boost::asio::ip::make_address( "127.0.0.1" ), 0 ) };
	std::unique_ptr< RawClient > client;
	main_protocol::socket_t server{ context };

	Pair()
	{
		client = std::make_unique< RawClient >( acceptor.local_endpoint().port(), "", 2000 );
		acceptor.accept( server );
	}
};

std::string frameBytes( uint32_t length, const std::string &payload )
{
	const char field[ 4 ] = { char( length >> 24 ), char( length >> 16 ), char( length >> 8 ), char( length ) };
	return std::string( field, 4 ) + payload;
}

// Everything the client receives until the server side closes.
std::string receivedAll( Pair &p )
{
	boost::system::error_code ec;
	p.server.shutdown( tcp::socket::shutdown_send, ec );
	std::string out;
	char buffer[ 4096 ];
	ssize_t n;
	while( ( n = ::recv( p.client->fd(), buffer, sizeof( buffer ), 0 ) ) > 0 )
		out.append( buffer, size_t( n ) );
	return out;
}

const std::string kVersionHead = "[ERROR]Version is not supported\n";

// A data stream over a server-side socket of this process, whose first frame set (frames "0",
// "1", ... one per input) was read.
struct SocketStream
{
	Pair p;
	CoreDataStreamSocket stream{ std::move( p.server ), "127.0.0.1" };
	std::vector< BasicTensor > inputs;
	int frame = -1;
	bool first = false;  // whether the first set was read as frame 0

	explicit SocketStream( size_t count ) : inputs( count )
	{
		for( size_t i = 0; i < count; i++ )
			p.client->sendFrame( std::to_string( i ) );
		first = stream.frameRead( inputs, &frame ) && frame == 0;
	}
};

}  // namespace

TEST( SocketFraming, ReadEndsQuietlyWhenNothingOrAnEmptyFrameArrives )
{
	struct Case
	{
		const char *what;
		std::string bytes;
	};
	for( const Case &c : std::vector< Case >{ { "close at once", "" }, { "empty frame", std::string( 4, '\0' ) } } )
	{
		Pair p;
		p.client->sendRaw( c.bytes );
		p.client->shutdownSend();
		std::vector< char > buffer{ 'x' };
		EXPECT_EQ( main_protocol::read( p.server, buffer ), 0u ) << c.what;
		BasicTensor tensor;
		Pair q;
		q.client->sendRaw( c.bytes );
		q.client->shutdownSend();
		EXPECT_EQ( main_protocol::read( q.server, &tensor ), 0u ) << c.what;
	}
}

// The timed frame read tells apart what readTimed returns 0 for: the end of the connection before
// a length byte, and the empty frame (which marks a failure told on a stream). A look that does not
// wait sees the peer gone only once it closed or reset, never while bytes wait.
TEST( SocketFraming, TheTimedFrameReadTellsTheEmptyFrameFromTheEnd )
{
	struct Case
	{
		const char *what;
		std::string bytes;
		bool frame;
		std::string payload;
	};
	const Case cases[] = {
		{ "close at once", "", false, "" },
		{ "empty frame", frameBytes( 0, "" ), true, "" },
		{ "a frame", frameBytes( 2, "ab" ), true, "ab" },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.what );
		Pair p;
		p.client->sendRaw( c.bytes );
		EXPECT_EQ( main_protocol::peerGone( p.server ), false );
		p.client->shutdownSend();
		EXPECT_EQ( main_protocol::peerGone( p.server ), c.bytes.empty() );
		std::vector< char > buffer{ 'x' };
		EXPECT_EQ( main_protocol::frameReadTimed( p.server, buffer, 2000 ), c.frame );
		EXPECT_EQ( std::string( buffer.begin(), buffer.end() ), c.payload );
		EXPECT_TRUE( main_protocol::peerGone( p.server ) );
		EXPECT_FALSE( main_protocol::frameReadTimed( p.server, buffer, 2000 ) );
	}
	Pair reset;
	reset.client->close( true );
	EXPECT_TRUE( main_protocol::peerGone( reset.server ) );
}

TEST( SocketFraming, APartialLengthFieldNamesThePeer )
{
	Pair p;
	p.client->sendRaw( std::string( 2, '\0' ) );
	p.client->shutdownSend();
	std::vector< char > buffer;
	const std::string what = kxtest::whatOf< KXException >( [ & ] { main_protocol::read( p.server, buffer ); } );
	EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Operation failed\n" ), "Fail to read incoming packet length from socket 127.0.0.1" );
}

TEST( SocketFraming, FramesArriveWholeWhateverTheirSize )
{
	for( size_t size : { size_t( 1 ), size_t( 1000 ), size_t( 65536 ), size_t( 65537 ), size_t( 300000 ) } )
	{
		std::string payload( size, '\0' );
		for( size_t i = 0; i < size; i++ )
			payload[ i ] = char( i * 7 + 1 );
		Pair p;
		p.client->sendFrame( payload );
		p.client->sendFrame( payload );
		std::vector< unsigned char > buffer( 3, 9 );
		ASSERT_EQ( main_protocol::read( p.server, buffer ), size );
		EXPECT_EQ( std::string( buffer.begin(), buffer.end() ), payload );

		BasicTensor tensor( 5, "old", { 4 }, KX_FLT );
		ASSERT_EQ( main_protocol::read( p.server, &tensor ), size );
		EXPECT_EQ( tensor.id(), 0 );
		EXPECT_EQ( tensor.name(), "" );
		EXPECT_EQ( tensor.shape(), std::vector< size_t >{ size } );
		EXPECT_EQ( tensor.el_size(), 1u );
		EXPECT_EQ( *tensor.type_info(), typeid( char ) );
		EXPECT_FALSE( tensor.external() );
		EXPECT_EQ( std::string( static_cast< const char * >( tensor.data() ), size ), payload );
	}
}

TEST( SocketFraming, APayloadCutShortEndsTheInput )
{
	Pair p;
	p.client->sendRaw( frameBytes( 5, "abc" ) );
	p.client->shutdownSend();
	std::vector< char > buffer;
	EXPECT_EQ( main_protocol::read( p.server, buffer ), 0u ) << "never a frame with a zero tail";
	EXPECT_EQ( std::string( buffer.begin(), buffer.end() ), "abc" );

	Pair q;
	q.client->sendRaw( frameBytes( 5, "abc" ) );
	q.client->shutdownSend();
	BasicTensor tensor;
	EXPECT_EQ( main_protocol::read( q.server, &tensor ), 0u );
}

TEST( SocketFraming, AnOversizedLengthIsRefusedBeforeAnyAllocation )
{
	Pair p;
	p.client->sendRaw( frameBytes( 0xFFFFFFFFu, "" ) );
	std::vector< char > buffer;
	const std::string what =
		kxtest::whatOf< KXException >( [ & ] { main_protocol::read( p.server, buffer, main_protocol::COMMAND_FRAME_LIMIT ); } );
	EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Incorrect value of parameter\n" ),
		"Incoming packet length 4294967295 exceeds the limit of 1048576 bytes" );
	EXPECT_EQ( buffer.capacity(), 0u );

	Pair q;
	q.client->sendRaw( frameBytes( 11, "" ) );
	BasicTensor tensor;
	EXPECT_NE( kxtest::whatOf< KXException >( [ & ] { main_protocol::read( q.server, &tensor, 10 ); } )
				   .find( "Incoming packet length 11 exceeds the limit of 10 bytes" ),
		std::string::npos );
	EXPECT_EQ( main_protocol::largeFrameLimit(), main_protocol::LARGE_FRAME_LIMIT_DEFAULT );
}

TEST( SocketFraming, WriteSendsTheLengthBigEndianThenThePayload )
{
	Pair p;
	EXPECT_EQ( main_protocol::write( p.server, nullptr, 0 ), 0u );
	const std::string payload( 300, 'q' );
	EXPECT_EQ( main_protocol::write( p.server, payload.data(), payload.size() ), 300u );
	EXPECT_EQ( receivedAll( p ), std::string( 4, '\0' ) + std::string( "\x00\x00\x01\x2C", 4 ) + payload );
}

// A data stream's input ends quietly only on a frame boundary: the empty frame or the peer's
// orderly close before a length byte. A reset, or a close within a frame, fails the read.
TEST( SocketDataStream, OnlyAnEndOnAFrameBoundaryEndsTheInputQuietly )
{
	struct Case
	{
		const char *what;
		size_t inputs;
		std::string bytes;  // sent after one whole frame set was read
		bool reset;
		std::string error;  // empty: the input ends quietly
	};
	for( const Case &c : std::vector< Case >{
			 { "close", 1, "", false, "" },
			 { "empty frame", 1, std::string( 4, '\0' ), false, "" },
			 { "close between the inputs of a set", 2, frameBytes( 1, "2" ), false, "" },
			 { "reset", 1, "", true, "[ERROR]OS error\nConnection reset by peer\n" },
			 { "reset between the inputs of a set", 2, frameBytes( 1, "2" ), true,
				 "[ERROR]OS error\nConnection reset by peer\n" },
			 { "close within the payload", 1, frameBytes( 5, "abc" ), false,
				 "closed within a frame: 3 of 5 bytes received" },
			 { "close within the length field", 1, std::string( 2, '\0' ), false,
				 "Fail to read incoming packet length from socket 127.0.0.1" },
		 } )
	{
		SocketStream s( c.inputs );
		ASSERT_TRUE( s.first ) << c.what;
		bool more = true;
		auto next = std::async( std::launch::async, [ & ] {
			return kxtest::whatOf< KXException >( [ & ] { more = s.stream.frameRead( s.inputs, &s.frame ); } );
		} );
		s.p.client->sendRaw( c.bytes );
		// The bytes are read first; the end then finds the read waiting.
		std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );
		if( c.reset )
			s.p.client->close( true );
		else
			s.p.client->shutdownSend();
		const std::string what = next.get();
		if( c.error.empty() )
		{
			EXPECT_EQ( what, "<no exception>" ) << c.what;
			EXPECT_FALSE( more ) << c.what;
		}
		else
			EXPECT_NE( what.find( c.error ), std::string::npos ) << c.what << ": " << what;
		EXPECT_EQ( s.frame, 1 ) << c.what;
	}
}

// A read that fails after taking part of a frame ends the stream's input: that read raises, every
// later one ends the input at once, and the bytes that followed, a whole frame among them, are
// left unread.
TEST( SocketDataStream, AReadThatFailsWithinAFrameEndsTheInput )
{
	constexpr uint32_t kGrowing = 2u << 20;  // announced by the frame whose payload cannot grow
	constexpr size_t kCeiling = 1u << 20;    // reached once half of that payload has arrived
	struct Case
	{
		const char *what;
		size_t inputs;
		std::string failing;  // after one whole frame set: the bytes up to where the read fails
		size_t ceiling;       // t_allocationCeiling during the read
		std::string error;
	};
	for( const Case &c : std::vector< Case >{
			 { "length over the cap", 1, frameBytes( 0xFFFFFFFFu, "" ), 0,
				 "Incoming packet length 4294967295 exceeds the limit of 268435456 bytes" },
			 { "second input's length over the cap", 2, frameBytes( 1, "a" ) + frameBytes( 0xFFFFFFFFu, "" ), 0,
				 "Incoming packet length 4294967295 exceeds the limit of 268435456 bytes" },
			 { "allocation failing as the payload grows", 1, frameBytes( kGrowing, std::string( kCeiling / 2, 'x' ) ),
				 kCeiling, "std::bad_alloc" },
		 } )
	{
		SocketStream s( c.inputs );
		ASSERT_TRUE( s.first ) << c.what;

		// What follows the failure: frame sets that a read from there would return.
		std::string rest;
		for( const char *payload : { "7", "8" } )
			for( size_t i = 0; i < c.inputs; i++ )
				rest += frameBytes( 1, payload );
		auto sent = std::async( std::launch::async, [ & ] { return s.p.client->sendRaw( c.failing + rest ); } );
		t_allocationCeiling = c.ceiling;
		const std::string what = kxtest::whatOf< std::exception >( [ & ] { s.stream.frameRead( s.inputs, &s.frame ); } );
		t_allocationCeiling = 0;
		EXPECT_NE( what.find( c.error ), std::string::npos ) << c.what << ": " << what;
		EXPECT_EQ( s.frame, 1 ) << c.what << ": the failed read numbers its frame";
		// A send still blocked is woken, so that the case ends.
		if( sent.wait_for( std::chrono::seconds( 10 ) ) != std::future_status::ready )
			::shutdown( s.p.client->fd(), SHUT_RDWR );
		EXPECT_TRUE( sent.get() ) << c.what;

		for( int k = 0; k < 2; k++ )
		{
			bool more = true;
			EXPECT_EQ( kxtest::whatOf< std::exception >( [ & ] { more = s.stream.frameRead( s.inputs, &s.frame ); } ),
				"<no exception>" )
				<< c.what;
			EXPECT_FALSE( more ) << c.what << ": read " << k << " after the failure";
		}
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 2 );
		while( s.stream.socketGet().available() < rest.size() && std::chrono::steady_clock::now() < deadline )
			std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
		EXPECT_EQ( s.stream.socketGet().available(), rest.size() ) << c.what << ": the rest stays unread";
	}
}

TEST( SocketFraming, WritingToAClosedPeerIsAnOsErrorNotASignal )
{
	Pair p;
	p.client->close( true );
	const std::string payload( 1 << 16, 'x' );
	const std::string what = kxtest::whatOf< KXException >( [ & ] {
		for( int i = 0; i < 100; i++ )
			main_protocol::write( p.server, payload.data(), payload.size() );
	} );
	EXPECT_EQ( what.rfind( "[ERROR]OS error\n", 0 ), 0u ) << what;
}

TEST( SocketFraming, PeerAddressOfAClosedSocketIsTheLibraryError )
{
	Pair p;
	p.server.close();
	try
	{
		main_protocol::peerAddress( p.server );
		FAIL() << "no error";
	}
	catch( const boost::system::system_error &e )
	{
		EXPECT_EQ( std::string( e.what() ).rfind( "remote_endpoint", 0 ), 0u ) << e.what();
	}
}

TEST( CommandMessages, PrepareStampsTheVersionUnlessPresent )
{
	EXPECT_EQ( messagePrepareJson( json::object() ), ( json{ { "VERSION", 4 } } ) );
	const json v3 = { { "VERSION", 3 }, { "op", "modelzoo" } };
	EXPECT_EQ( messagePrepareJson( v3 ), v3 );
	EXPECT_EQ( messagePrepareJson( json{ { "op", "x" } } ), ( json{ { "VERSION", 4 }, { "op", "x" } } ) );
	for( const json &bad : { json::array( { 1, 2 } ), json( 5 ), json( "s" ) } )
		EXPECT_NE( kxtest::whatOf< KXException >( [ & ] { messagePrepareJson( bad ); } ).find( "in.is_object()" ), std::string::npos )
			<< bad;
}

TEST( CommandMessages, JsonDataSendEncodesByTheBinaryFlag )
{
	struct Case
	{
		json message;
		bool binary;
		std::string payload;
	};
	const json sleep = { { "op", "sleep" } };
	const json stamped = { { "VERSION", 4 }, { "op", "sleep" } };
	const std::vector< Case > cases = {
		{ json::object(), false, "" },
		{ json(), true, "" },
		{ json::array(), false, "" },
		{ sleep, false, R"({"VERSION":4,"op":"sleep"})" },
		{ sleep, true, JsonHelper::jsonSerializeStr( stamped ) },
		{ json{ { "t", "\xC3\xA4" } }, false, "{\"VERSION\":4,\"t\":\"\xC3\xA4\"}" },
	};
	for( const Case &c : cases )
	{
		Pair p;
		jsonDataSend( p.server, c.message, c.binary );
		EXPECT_EQ( receivedAll( p ), frameBytes( uint32_t( c.payload.size() ), c.payload ) ) << c.message;
	}
	Pair p;
	EXPECT_NE( kxtest::whatOf< KXException >( [ & ] { jsonDataSend( p.server, json::array( { 1 } ), false ); } ).find( "in.is_object()" ),
		std::string::npos );
	EXPECT_THROW( jsonDataSend( p.server, json{ { "bad", "\xFF" } }, false ), json::type_error );
}

TEST( CommandMessages, ResponseSendTurnsASendFailureIntoAWarning )
{
	Pair p;
	p.client->close( true );
	const std::string big( 1 << 20, 'x' );
	bool sent = true;
	try
	{
		for( int i = 0; i < 50 && sent; i++ )
			sent = responseSend( p.server, json{ { "k", big } }, false );
	}
	catch( const boost::system::system_error &e )
	{
		// The reset may already have taken the peer address.
		EXPECT_EQ( std::string( e.what() ).rfind( "remote_endpoint", 0 ), 0u ) << e.what();
		return;
	}
	ASSERT_FALSE( sent );
	auto &c = ErrorHandling::get_error_collection();
	std::lock_guard< std::mutex > lock( c.m_recordsMutex );
	ASSERT_FALSE( c.m_records.empty() );
	const auto &record = c.m_records.back();
	EXPECT_EQ( record.type, ErrorType::Warning );
	EXPECT_NE( record.text.find( "Exception '[ERROR]OS error" ), std::string::npos ) << record.text;
	EXPECT_NE( record.text.find( "' while sending response '{\"k\":\"xxx" ), std::string::npos );
	EXPECT_NE( record.text.find( "' to client 127.0.0.1" ), std::string::npos );
}

TEST( CommandMessages, VersionCheckAcceptsOnlyTheSupportedRange )
{
	const std::string missing =
		"AI server: Protocol version data is missing in the client message header. Please upgrade your client software "
		"to the most recent version.";
	const std::string older = "AI server: Client protocol version '3' is older than server-supported version range [4, 4]. "
							  "Please upgrade your client software to the most recent version.";
	const std::string newer = "AI server: Client protocol version '5' is newer than server-supported version range [4, 4]. "
							  "Please upgrade your server software to the most recent version.";
	struct Case
	{
		json header;
		std::string message;  // "" passes
	};
	const std::vector< Case > cases = {
		{ { { "VERSION", 4 } }, "" },
		{ { { "VERSION", 4.7 } }, "" },
		{ { { "VERSION", 3 } }, older },
		{ { { "VERSION", 3.99 } }, older },
		{ { { "VERSION", 5 } }, newer },
		{ { { "VERSION", 5.2 } }, newer },
		{ { { "VERSION", -1 } }, "AI server: Client protocol version '-1' is older than server-supported version range [4, 4]. "
								 "Please upgrade your client software to the most recent version." },
		{ { { "VERSION", 18446744073709551615ull } }, "AI server: Client protocol version '18446744073709551615' is newer "
													  "than server-supported version range [4, 4]. Please upgrade your "
													  "server software to the most recent version." },
		{ { { "VERSION", 1e300 } }, "is newer than" },
		{ { { "VERSION", -1e300 } }, "is older than" },
		{ { { "op", "modelzoo" } }, missing },
		{ json::array(), missing },
		{ json( "text" ), missing },
	};
	for( const Case &c : cases )
	{
		if( c.message.empty() )
		{
			EXPECT_NO_THROW( versionCheck( c.header ) ) << c.header;
			continue;
		}
		const std::string what = kxtest::whatOf< KXException >( [ & ] { versionCheck( c.header ); } );
		EXPECT_EQ( what.rfind( kVersionHead, 0 ), 0u ) << c.header << ": " << what;
		EXPECT_NE( what.find( c.message ), std::string::npos ) << c.header << ": " << what;
	}
	try
	{
		versionCheck( json{ { "VERSION", "4" } } );
		FAIL() << "no error";
	}
	catch( const json::type_error &e )
	{
		EXPECT_NE( std::string( e.what() ).find( "type must be number, but is string" ), std::string::npos );
	}
}

// In a child whose current folder holds "kx.json": the large cap it reads.
KX_CHILD_SCENARIO( frame_limit_print )
{
	(void)args;
	printf( "%zu\n", main_protocol::largeFrameLimit() );
	return 0;
}

TEST( SocketFraming, TheLargeCapComesFromTheConfigFile )
{
	struct Case
	{
		const char *config;
		const char *output;
	};
	for( const Case &c : { Case{ R"({"max_frame_bytes": 1000})", "1000\n" }, Case{ R"({"max_frame_bytes": 0})", "268435456\n" },
			 Case{ R"({"max_frame_bytes": "big"})", "268435456\n" }, Case{ R"({"max_frame_bytes": 8589934592})", "4294967295\n" },
			 Case{ "not json", "268435456\n" } } )
	{
		const std::string dir = kxtest::tempDir( "frame-limit" );
		kxtest::fileWrite( dir + "/kx.json", c.config );
		kxtest::ChildOptions options;
		options.cwd = dir;
		kxtest::Child child( "frame_limit_print", {}, options );
		const std::string output = child.outputRest();
		EXPECT_EQ( child.wait(), 0 ) << output;
		EXPECT_EQ( output, c.output ) << c.config;
	}
}
