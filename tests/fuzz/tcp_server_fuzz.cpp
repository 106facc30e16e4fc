// Bytes fed to a command connection of a TCP server on an empty zoo: the frame reader, the
// command parser and every command's handler. The input is sent as it stands (length fields
// and payloads), then the sending side is shut and all replies are read and dropped.
//
// The client connects from 127.0.0.2, a remote peer to the server: shutdown and zoo management
// are refused and a cloud model can name no zoo address of its own, so nothing leaves the host
// and the server keeps running. Connections still open after a bounded wait (a long "sleep")
// restart the server, whose stop wakes them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "Core/Serving/kx_task_server_asio.h"
#include "support/kx_fuzz_support.h"

namespace
{

using Clock = std::chrono::steady_clock;

// How long one input may keep its connection open before the server is restarted.
constexpr auto INPUT_DEADLINE = std::chrono::seconds( 2 );

class ServerHarness
{
public:
	ServerHarness() : m_zooDir( kxfuzz::tempDirMake( "zoo" ) ) { start(); }
	~ServerHarness() { stop(); }

	int port() const { return m_port; }

	void restart()
	{
		stop();
		start();
	}

private:
	void start()
	{
		m_server = std::make_shared< KX::CoreTaskServerAsio >( 0, false, m_zooDir );
		m_thread = std::thread( [ server = m_server ] { server->start(); } );
		const auto deadline = Clock::now() + std::chrono::seconds( 10 );
		while( !m_server->is_running() )
		{
			if( Clock::now() > deadline )
			{
				std::fprintf( stderr, "the server did not start\n" );
				std::abort();
			}
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		}
		m_port = m_server->port();
	}

	void stop()
	{
		m_server->stop();
		m_thread.join();
		m_server.reset();
	}

	std::string m_zooDir;
	std::shared_ptr< KX::CoreTaskServerAsio > m_server;
	std::thread m_thread;
	int m_port = 0;
};

ServerHarness &harness()
{
	static ServerHarness server;
	return server;
}

int connectRemote( int port )
{
	const int fd = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	if( fd < 0 )
		return -1;
	sockaddr_in source{};
	source.sin_family = AF_INET;
	source.sin_addr.s_addr = htonl( 0x7f000002 );
	sockaddr_in target{};
	target.sin_family = AF_INET;
	target.sin_port = htons( static_cast< uint16_t >( port ) );
	target.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	if( ::bind( fd, reinterpret_cast< sockaddr * >( &source ), sizeof( source ) ) != 0 ||
		::connect( fd, reinterpret_cast< sockaddr * >( &target ), sizeof( target ) ) != 0 )
	{
		::close( fd );
		return -1;
	}
	::fcntl( fd, F_SETFL, ::fcntl( fd, F_GETFL ) | O_NONBLOCK );
	return fd;
}

// Sends `data`, then shuts the sending side, reading and dropping replies all along; true when
// the server closed the connection before the deadline.
bool exchange( int fd, const uint8_t *data, size_t size )
{
	const auto deadline = Clock::now() + INPUT_DEADLINE;
	size_t sent = 0;
	bool sendShut = false;
	char scratch[ 65536 ];
	for( ;; )
	{
		if( sent == size && !sendShut )
		{
			::shutdown( fd, SHUT_WR );
			sendShut = true;
		}
		const auto left = std::chrono::duration_cast< std::chrono::milliseconds >( deadline - Clock::now() ).count();
		if( left <= 0 )
			return false;
		pollfd p{ fd, short( POLLIN | ( sendShut ? 0 : POLLOUT ) ), 0 };
		if( ::poll( &p, 1, int( left ) ) <= 0 )
			continue;
		if( p.revents & ( POLLIN | POLLHUP | POLLERR ) )
		{
			const ssize_t got = ::recv( fd, scratch, sizeof( scratch ), 0 );
			if( got == 0 || ( got < 0 && errno != EAGAIN && errno != EINTR ) )
				return true;  // closed or reset by the server
		}
		if( !sendShut && ( p.revents & POLLOUT ) )
		{
			const ssize_t n = ::send( fd, data + sent, size - sent, MSG_NOSIGNAL );
			if( n > 0 )
				sent += size_t( n );
			else if( n < 0 && errno != EAGAIN && errno != EINTR )
				sent = size;  // the server closed its side: nothing more goes through
		}
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
	ServerHarness &server = harness();
	const int fd = connectRemote( server.port() );
	if( fd < 0 )
	{
		std::perror( "connect to the server" );
		std::abort();
	}
	const bool closed = exchange( fd, data, size );
	::close( fd );
	if( !closed )
		server.restart();
	return 0;
}
