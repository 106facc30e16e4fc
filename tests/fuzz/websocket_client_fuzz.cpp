// The WebSocket client's handshake-reply reader and frame decoder: a loopback peer reads the
// client's upgrade request and answers with the input, in which the first "@ACCEPT@" becomes the
// accept key of the request's key (so that mutated replies can still pass the key check); then it
// shuts its sending side and drops what the client sends. The client polls and dispatches every
// message until it is closed or a deadline passes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "Utilities/easywsclient.h"
#include "support/kx_fuzz_support.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int DEADLINE_MS = 2000;
// The client's message cap: inputs can announce more.
constexpr size_t MESSAGE_CAP = 4096;

class Listener
{
public:
	Listener()
	{
		m_fd = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		socklen_t len = sizeof( a );
		if( m_fd < 0 || ::bind( m_fd, reinterpret_cast< sockaddr * >( &a ), len ) != 0 || ::listen( m_fd, 16 ) != 0 ||
			::getsockname( m_fd, reinterpret_cast< sockaddr * >( &a ), &len ) != 0 )
		{
			std::perror( "loopback listener" );
			std::abort();
		}
		m_port = ntohs( a.sin_port );
	}
	~Listener() { ::close( m_fd ); }
	int fd() const { return m_fd; }
	int port() const { return m_port; }

private:
	int m_fd = -1;
	int m_port = 0;
};

// Waits for `fd` to be readable until `deadline`; false when it passed.
bool readable( int fd, Clock::time_point deadline )
{
	const auto left = std::chrono::duration_cast< std::chrono::milliseconds >( deadline - Clock::now() ).count();
	pollfd p{ fd, POLLIN, 0 };
	return left > 0 && ::poll( &p, 1, int( left ) ) > 0;
}

// The peer: one connection, the input as reply, then reads until the client closes.
void peerServe( int listener, std::string reply )
{
	const auto deadline = Clock::now() + std::chrono::milliseconds( DEADLINE_MS );
	if( !readable( listener, deadline ) )
		return;
	const int fd = ::accept4( listener, nullptr, nullptr, SOCK_CLOEXEC );
	if( fd < 0 )
		return;
	std::string request;
	char buffer[ 4096 ];
	while( request.find( "\r\n\r\n" ) == std::string::npos && readable( fd, deadline ) )
	{
		const ssize_t n = ::recv( fd, buffer, sizeof( buffer ), 0 );
		if( n <= 0 )
			break;
		request.append( buffer, size_t( n ) );
	}
	const std::string keyField = "Sec-WebSocket-Key: ";
	const size_t keyAt = request.find( keyField );
	const size_t placeholder = reply.find( "@ACCEPT@" );
	if( keyAt != std::string::npos && placeholder != std::string::npos )
	{
		const size_t from = keyAt + keyField.size();
		const std::string key = request.substr( from, request.find( "\r\n", from ) - from );
		reply.replace( placeholder, 8, easywsclient::acceptKey( key ) );
	}
	for( size_t sent = 0; sent < reply.size(); )
	{
		const ssize_t n = ::send( fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL );
		if( n <= 0 )
			break;
		sent += size_t( n );
	}
	::shutdown( fd, SHUT_WR );
	while( readable( fd, deadline ) && ::recv( fd, buffer, sizeof( buffer ), 0 ) > 0 )
	{
	}
	::close( fd );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
	static Listener listener;
	std::thread peer( peerServe, listener.fd(), std::string( reinterpret_cast< const char * >( data ), size ) );
	try
	{
		const std::string url = "ws://127.0.0.1:" + std::to_string( listener.port() ) + "/v1/stream";
		std::unique_ptr< easywsclient::WebSocket > ws(
			easywsclient::WebSocket::from_url( url, "", DEADLINE_MS, MESSAGE_CAP ) );
		const auto deadline = Clock::now() + std::chrono::milliseconds( DEADLINE_MS );
		size_t bytes = 0;
		while( ws && ws->getReadyState() != easywsclient::WebSocket::Closed && Clock::now() < deadline )
		{
			ws->poll( 20 );
			ws->dispatchBinary( [ &bytes ]( const std::vector< uint8_t > &message ) { bytes += message.size(); } );
			ws->dispatch( [ &bytes ]( const std::string &message ) { bytes += message.size(); } );
			if( !ws->receiveError().empty() )
				ws->close();
		}
		if( bytes > size )
		{
			std::fprintf( stderr, "the client received %zu message bytes from a %zu-byte input\n", bytes, size );
			std::abort();
		}
	}
	catch( const std::exception & )
	{
		// Refused handshake or a connection error.
	}
	peer.join();
	return 0;
}
