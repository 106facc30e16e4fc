/*
 * Sends received frames back over plain TCP or WebSocket. The TCP side blocks, with one detached
 * thread per connection that loops over read and write. The WebSocket side is asynchronous: each
 * session alternates one read and one write, and its pending handler holds the shared pointer that
 * keeps it alive.
 */
#include "bench/support/kx_echo_servers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace kxbench
{

namespace
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// MessagePack of {"success": true}: the answer to the configuration.
const std::string kConfigured = "\x81\xa7success\xc3";

void tcpEchoConnection( tcp::socket socket )
{
	boost::system::error_code ec;
	std::vector< char > payload;
	bool opened = false;
	for( ;; )
	{
		uint32_t length = 0;
		// The length stays in network order, so the same four bytes can head the echoed frame;
		// ntohl is applied only to size the payload.
		net::read( socket, net::buffer( &length, 4 ), ec );
		if( ec || length == 0 )
			return;
		payload.resize( ntohl( length ) );
		net::read( socket, net::buffer( payload ), ec );
		if( ec )
			return;
		// The first frame is consumed without a reply, so replies match the frames after it.
		if( !opened )
		{
			opened = true;
			continue;
		}
		const std::array< net::const_buffer, 2 > frame = { net::buffer( &length, 4 ), net::buffer( payload ) };
		net::write( socket, frame, ec );
		if( ec )
			return;
	}
}

class WsEchoSession : public std::enable_shared_from_this< WsEchoSession >
{
public:
	explicit WsEchoSession( tcp::socket &&socket ) : m_ws( std::move( socket ) ) {}

	void run()
	{
		m_ws.read_message_max( 0 );
		m_ws.auto_fragment( false );
		m_ws.async_accept( [ self = shared_from_this() ]( beast::error_code ec ) {
			if( !ec )
				self->read();
		} );
	}

private:
	void read()
	{
		m_ws.async_read( m_buffer, [ self = shared_from_this() ]( beast::error_code ec, size_t ) {
			if( ec )
				return;
			const bool text = !self->m_ws.got_binary();
			self->m_ws.binary( true );
			auto done = [ self ]( beast::error_code ec2, size_t ) {
				// The echo is written straight from m_buffer, so it may be emptied only once the
				// write has ended; left full, the next message would be appended to it.
				self->m_buffer.consume( self->m_buffer.size() );
				if( !ec2 )
					self->read();
			};
			if( text )
				self->m_ws.async_write( net::buffer( kConfigured ), done );
			else
				self->m_ws.async_write( self->m_buffer.data(), done );
		} );
	}

	websocket::stream< beast::tcp_stream > m_ws;
	beast::flat_buffer m_buffer;
};

void wsAccept( tcp::acceptor &acceptor, net::io_context &io )
{
	// Several threads run the context; a strand per socket keeps one session's handlers from
	// overlapping.
	acceptor.async_accept( net::make_strand( io ), [ &acceptor, &io ]( beast::error_code ec, tcp::socket socket ) {
		if( !ec )
		{
			socket.set_option( tcp::no_delay( true ), ec );
			std::make_shared< WsEchoSession >( std::move( socket ) )->run();
		}
		// Accepting again even after an error keeps work pending, so io.run does not run dry.
		wsAccept( acceptor, io );
	} );
}

}  // namespace

void tcpEchoServe( int port )
{
	net::io_context io;
	tcp::acceptor acceptor( io, tcp::endpoint( net::ip::address_v4::loopback(), uint16_t( port ) ) );
	for( ;; )
	{
		tcp::socket socket( io );
		boost::system::error_code ec;
		acceptor.accept( socket, ec );
		if( ec )
			continue;
		socket.set_option( tcp::no_delay( true ), ec );
		std::thread( tcpEchoConnection, std::move( socket ) ).detach();
	}
}

void wsEchoServe( int port )
{
	net::io_context io;
	tcp::acceptor acceptor( io, tcp::endpoint( net::ip::address_v4::loopback(), uint16_t( port ) ) );
	wsAccept( acceptor, io );
	std::vector< std::thread > pool;
	// Counting starts at 1 because the calling thread also runs the context: 8 hardware threads
	// give 7 here, and a reported 0 or 1 gives 1.
	for( unsigned i = 1; i < std::max( 2u, std::thread::hardware_concurrency() ); i++ )
		pool.emplace_back( [ &io ] { io.run(); } );
	io.run();
	for( auto &t : pool )
		t.join();
}

}  // namespace kxbench
