/*
 * Plays the server side of a WebSocket connection over plain sockets, so that a test decides each
 * byte the client gets. WsStub listens on loopback and serves its scripts one after another on one
 * thread, handing each a WsPeer around the accepted descriptor. A script usually starts with the
 * handshake, then exchanges frames or raw bytes. WsPeer only borrows the descriptor; the stub's
 * thread closes it after the script. Reads wait in poll before recv, so a silent client ends a
 * script instead of hanging it.
 */
#include "support/kx_ws_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Utilities/easywsclient.h"
#include "support/kx_test_support.h"

namespace kxtest
{

namespace
{

// Waits up to timeout_ms for the descriptor to be readable.
bool readable( int fd, int timeout_ms )
{
	pollfd pfd{ fd, POLLIN, 0 };
	int rc;
	do
		rc = ::poll( &pfd, 1, timeout_ms );
	while( rc < 0 && errno == EINTR );
	return rc > 0;
}

}  // namespace

bool WsPeer::bytesRead( char *data, size_t size, int timeout_ms )
{
	// One deadline covers the whole read, so a peer that trickles single bytes cannot stretch it
	// by restarting the time-out with each one.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( timeout_ms );
	while( size > 0 )
	{
		const auto left = std::chrono::duration_cast< std::chrono::milliseconds >( deadline - std::chrono::steady_clock::now() );
		if( left.count() <= 0 || !readable( m_fd, static_cast< int >( left.count() ) ) )
			return false;
		const ssize_t n = ::recv( m_fd, data, size, 0 );
		if( n < 0 && errno == EINTR )
			continue;
		if( n <= 0 )
			return false;
		data += n;
		size -= static_cast< size_t >( n );
	}
	return true;
}

std::string WsPeer::requestRead( int timeout_ms )
{
	std::string request;
	char c;
	// Reads one byte at a time so that nothing behind the blank line is taken: frames sent right
	// after the request stay in the socket for frameRead. The time-out applies to each byte, and
	// 8192 bytes bound a request that never ends.
	while( request.size() < 8192 && request.find( "\r\n\r\n" ) == std::string::npos )
	{
		if( !bytesRead( &c, 1, timeout_ms ) )
			return "";
		request.push_back( c );
	}
	return request;
}

std::string WsPeer::keyOf( const std::string &request )
{
	const std::string name = "Sec-WebSocket-Key: ";
	const size_t at = request.find( name );
	if( at == std::string::npos )
		return "";
	const size_t end = request.find( "\r\n", at );
	return request.substr( at + name.size(), end - at - name.size() );
}

void WsPeer::upgradeAnswer( const std::string &request, const std::string &accept )
{
	rawSend( "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
			 ( accept.empty() ? easywsclient::acceptKey( keyOf( request ) ) : accept ) + "\r\n\r\n" );
}

std::string WsPeer::handshake()
{
	const std::string request = requestRead();
	if( !request.empty() )
		upgradeAnswer( request );
	return request;
}

WsPeer::Frame WsPeer::frameRead( int timeout_ms )
{
	// The opcode is set last, so each early return leaves it at -1, even when the header has
	// already filled other fields.
	Frame f;
	uint8_t head[ 2 ];
	if( !bytesRead( reinterpret_cast< char * >( head ), 2, timeout_ms ) )
		return f;
	f.fin = ( head[ 0 ] & 0x80 ) != 0;
	f.masked = ( head[ 1 ] & 0x80 ) != 0;
	uint64_t length = head[ 1 ] & 0x7f;
	f.headerSize = 2;
	if( length >= 126 )
	{
		// A 7-bit length of 126 means that 2 length bytes follow, and 127 means 8. They are
		// big-endian: 0x01 0x00 gives ( 1 << 8 ) | 0 = 256.
		const size_t extra = length == 126 ? 2 : 8;
		uint8_t ext[ 8 ];
		if( !bytesRead( reinterpret_cast< char * >( ext ), extra, timeout_ms ) )
			return f;
		length = 0;
		for( size_t i = 0; i < extra; i++ )
			length = ( length << 8 ) | ext[ i ];
		f.headerSize += extra;
	}
	uint8_t key[ 4 ] = {};
	if( f.masked )
	{
		if( !bytesRead( reinterpret_cast< char * >( key ), 4, timeout_ms ) )
			return f;
		// Copied as bytes, so the key keeps its wire order in memory whatever the host's byte
		// order.
		std::memcpy( &f.key, key, 4 );
		f.headerSize += 4;
	}
	f.payload.resize( static_cast< size_t >( length ) );
	if( length > 0 && !bytesRead( &f.payload[ 0 ], f.payload.size(), timeout_ms ) )
		return f;
	if( f.masked )
		for( size_t i = 0; i < f.payload.size(); i++ )
			f.payload[ i ] = static_cast< char >( f.payload[ i ] ^ key[ i & 3 ] );
	f.opcode = head[ 0 ] & 0x0f;
	return f;
}

void WsPeer::frameSend( int opcode, const std::string &payload, bool fin )
{
	std::vector< uint8_t > bytes;
	easywsclient::WebSocket::frameEncode( bytes, opcode, reinterpret_cast< const uint8_t * >( payload.data() ),
		payload.size(), nullptr );
	// Clears the top bit of the first header byte, FIN, which marks the frame as one that a
	// continuation follows.
	if( !fin )
		bytes[ 0 ] &= 0x7f;
	rawSend( std::string( bytes.begin(), bytes.end() ) );
}

bool WsPeer::rawSend( const std::string &bytes, int timeout_ms )
{
	size_t sent = 0;
	while( sent < bytes.size() )
	{
		// The time-out starts anew after each partial send, so it limits a stall and not the whole
		// transfer.
		pollfd pfd{ m_fd, POLLOUT, 0 };
		if( ::poll( &pfd, 1, timeout_ms ) <= 0 )
			return false;
		// MSG_DONTWAIT makes send take what fits instead of blocking on a large rest, and
		// MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end
		// the test process.
		const ssize_t n = ::send( m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT );
		if( n < 0 && ( errno == EINTR || errno == EAGAIN ) )
			continue;
		if( n <= 0 )
			return false;
		sent += static_cast< size_t >( n );
	}
	return true;
}

std::string WsPeer::rawRead( size_t size, int timeout_ms )
{
	std::string out;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( timeout_ms );
	char buffer[ 4096 ];
	while( out.size() < size )
	{
		const auto left = std::chrono::duration_cast< std::chrono::milliseconds >( deadline - std::chrono::steady_clock::now() );
		if( left.count() <= 0 || !readable( m_fd, static_cast< int >( left.count() ) ) )
			break;
		// Asks for no more than is still wanted, so later bytes stay in the socket for the next
		// read.
		const ssize_t n = ::recv( m_fd, buffer, std::min( sizeof( buffer ), size - out.size() ), 0 );
		if( n <= 0 )
			break;
		out.append( buffer, static_cast< size_t >( n ) );
	}
	return out;
}

bool WsPeer::closedByPeer( int timeout_ms )
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( timeout_ms );
	char buffer[ 4096 ];
	for( ;; )
	{
		const auto left = std::chrono::duration_cast< std::chrono::milliseconds >( deadline - std::chrono::steady_clock::now() );
		if( left.count() <= 0 || !readable( m_fd, static_cast< int >( left.count() ) ) )
			return false;
		const ssize_t n = ::recv( m_fd, buffer, sizeof( buffer ), 0 );
		// A reset connection counts as closed too; only an interrupted recv goes round again.
		if( n == 0 || ( n < 0 && errno != EINTR ) )
			return true;
	}
}

// A null script still becomes one list element, so one connection is accepted and then held by the
// thread's closedByPeer branch.
WsStub::WsStub( Script script ) : WsStub( std::vector< Script >{ std::move( script ) } ) {}

WsStub::WsStub( std::vector< Script > scripts )
{
	m_listen = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	// The port stays 0, so the system picks a free one at bind and getsockname reads it back.
	addr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	socklen_t len = sizeof( addr );
	if( m_listen < 0 || ::bind( m_listen, reinterpret_cast< sockaddr * >( &addr ), sizeof( addr ) ) != 0 ||
		::listen( m_listen, 4 ) != 0 || ::getsockname( m_listen, reinterpret_cast< sockaddr * >( &addr ), &len ) != 0 )
		throw std::runtime_error( std::string( "stub listen: " ) + std::strerror( errno ) );
	m_port = ntohs( addr.sin_port );
	// Started last, when the socket is listening and the port is known; the scripts move into the
	// lambda because they must outlive the constructor.
	m_thread = std::thread( [ this, scripts = std::move( scripts ) ] {
		for( const Script &script : scripts )
		{
			// Bounds the wait for a client, so join() returns even when a test never connects; the
			// remaining scripts are then skipped.
			if( !readable( m_listen, 10000 ) )
				return;
			const int fd = ::accept4( m_listen, nullptr, nullptr, SOCK_CLOEXEC );
			if( fd < 0 )
				return;
			WsPeer peer( fd );
			if( script )
				script( peer );
			else
				peer.closedByPeer( 10000 );
			::close( fd );
			// Counted after the close, so a test that sees the new count knows the descriptor is
			// already closed.
			m_closed++;
		}
	} );
}

void WsStub::join()
{
	if( m_thread.joinable() )
		m_thread.join();
}

WsStub::~WsStub()
{
	// The thread still polls and accepts on m_listen, so it has to end before that descriptor is
	// closed.
	join();
	::close( m_listen );
}

size_t residentKiB()
{
	const std::string status = fileRead( "/proc/self/status" );
	const size_t at = status.find( "VmRSS:" );
	// Skips the 6 characters of "VmRSS:"; stoul passes over the blanks and stops at the unit. A
	// missing entry gives 0.
	return at == std::string::npos ? 0 : std::stoul( status.substr( at + 6 ) );
}

}  // namespace kxtest
