/*
 * A blocking TCP client for a server on the loopback address, exchanging frames made of a
 * four-byte big-endian length and that many payload bytes. Reads go from readExact through
 * readFrame to framePayload, whose text is then parsed as JSON or MessagePack. The lower layers
 * report failure by return value, while framePayload and the calls built on it throw.
 */
#include "support/kx_raw_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kxtest
{

namespace
{

// Skipping names with a leading dot drops "." and ".."; a directory that cannot be opened counts
// as 0.
size_t entriesIn( const char *dir )
{
	size_t n = 0;
	if( DIR *d = ::opendir( dir ) )
	{
		while( const dirent *e = ::readdir( d ) )
			if( e->d_name[ 0 ] != '.' )
				n++;
		::closedir( d );
	}
	return n;
}

}  // namespace

RawClient::RawClient( int port, const std::string &source, int timeout_ms )
{
	m_fd = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	if( m_fd < 0 )
		throw std::runtime_error( "socket: " + std::string( std::strerror( errno ) ) );
	if( !source.empty() )
	{
		sockaddr_in from{};
		from.sin_family = AF_INET;
		::inet_pton( AF_INET, source.c_str(), &from.sin_addr );
		// The port in `from` is still 0, so the system picks a free one and only the source
		// address is fixed.
		if( ::bind( m_fd, reinterpret_cast< sockaddr * >( &from ), sizeof( from ) ) != 0 )
		{
			::close( m_fd );
			throw std::runtime_error( "bind " + source + ": " + std::strerror( errno ) );
		}
	}
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons( static_cast< uint16_t >( port ) );
	to.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	if( ::connect( m_fd, reinterpret_cast< sockaddr * >( &to ), sizeof( to ) ) != 0 )
	{
		// Saved first, as close may overwrite errno.
		const std::string why = std::strerror( errno );
		::close( m_fd );
		throw std::runtime_error( "connect to port " + std::to_string( port ) + ": " + why );
	}
	int one = 1;
	::setsockopt( m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof( one ) );
	m_timeoutMs = timeout_ms;
}

RawClient::~RawClient()
{
	close();
}

bool RawClient::sendRaw( const std::string &bytes )
{
	size_t sent = 0;
	while( sent < bytes.size() )
	{
		// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
		// that would end the process. A send may take only part of the bytes, hence the loop.
		const ssize_t n = ::send( m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL );
		if( n < 0 && errno == EINTR )
			continue;
		if( n <= 0 )
			return false;
		sent += size_t( n );
	}
	return true;
}

bool RawClient::sendFrame( const std::string &payload )
{
	// A 5-byte payload gets the prefix 00 00 00 05.
	const uint32_t n = htonl( static_cast< uint32_t >( payload.size() ) );
	std::string frame( reinterpret_cast< const char * >( &n ), 4 );
	return sendRaw( frame + payload );
}

bool RawClient::readExact( char *data, size_t size, Read &state )
{
	// One deadline covers the whole read, so a peer trickling bytes cannot extend it. readFrame
	// calls this twice, giving prefix and payload a full timeout each.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( m_timeoutMs );
	size_t got = 0;
	while( got < size )
	{
		const auto left =
			std::chrono::duration_cast< std::chrono::milliseconds >( deadline - std::chrono::steady_clock::now() ).count();
		pollfd p{ m_fd, POLLIN, 0 };
		const int ready = left > 0 ? ::poll( &p, 1, int( left ) ) : 0;
		if( ready < 0 && errno == EINTR )
			continue;
		if( ready == 0 )
		{
			state = Read::Timeout;
			return false;
		}
		const ssize_t n = ::recv( m_fd, data + got, size - got, 0 );
		if( n < 0 && errno == EINTR )
			continue;
		// Zero is the peer's orderly close; errors such as a connection reset are reported as
		// Closed too.
		if( n <= 0 )
		{
			state = Read::Closed;
			return false;
		}
		got += size_t( n );
	}
	return true;
}

RawClient::Read RawClient::readFrame( std::string &payload )
{
	Read state = Read::Frame;
	uint32_t n = 0;
	if( !readExact( reinterpret_cast< char * >( &n ), 4, state ) )
		return state;
	payload.assign( ntohl( n ), '\0' );
	// A zero length is a complete, empty frame and needs no second read.
	if( !payload.empty() && !readExact( &payload[ 0 ], payload.size(), state ) )
		return state;
	return Read::Frame;
}

std::string RawClient::framePayload( const char *what )
{
	std::string payload;
	const Read r = readFrame( payload );
	if( r != Read::Frame )
		throw std::runtime_error( std::string( r == Read::Closed ? "closed before " : "in time no " ) + what );
	return payload;
}

KX::json RawClient::readJson()
{
	return KX::json::parse( framePayload( "a reply" ) );
}

KX::json RawClient::readMsgpack()
{
	return KX::json::from_msgpack( framePayload( "a result" ) );
}

KX::json RawClient::command( const KX::json &message )
{
	if( !sendJson( message ) )
		throw std::runtime_error( "send failed" );
	return readJson();
}

// Ends only the sending direction: the peer sees end of input, while its replies can still be
// read.
void RawClient::shutdownSend()
{
	::shutdown( m_fd, SHUT_WR );
}

void RawClient::close( bool reset )
{
	if( m_fd < 0 )
		return;
	if( reset )
	{
		// Lingering for zero seconds makes close drop unsent data and send a reset instead of the
		// normal ending.
		linger l{ 1, 0 };
		::setsockopt( m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof( l ) );
	}
	::close( m_fd );
	// Makes a second close, such as the destructor's, do nothing.
	m_fd = -1;
}

size_t openDescriptorCount()
{
	return entriesIn( "/proc/self/fd" ) - 1;  // the listing's own
}

size_t threadCount()
{
	return entriesIn( "/proc/self/task" );
}

}  // namespace kxtest
