/*
 * Forks a server child on a loopback port and polls by connecting until it accepts. A port from
 * freePort goes to childServe, and the process id that returns goes to childEnd. No state is kept
 * between the calls.
 */
#include "bench/support/kx_bench_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace kxbench
{

namespace
{

sockaddr_in loopback( int port )
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons( uint16_t( port ) );
	a.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	return a;
}

}  // namespace

int freePort()
{
	const int fd = ::socket( AF_INET, SOCK_STREAM, 0 );
	sockaddr_in a = loopback( 0 );
	::bind( fd, reinterpret_cast< sockaddr * >( &a ), sizeof( a ) );
	// Binding to port 0 lets the kernel choose, so the number has to be read back before the close
	// gives it up.
	socklen_t len = sizeof( a );
	::getsockname( fd, reinterpret_cast< sockaddr * >( &a ), &len );
	::close( fd );
	return ntohs( a.sin_port );
}

bool listening( int port )
{
	const int fd = ::socket( AF_INET, SOCK_STREAM, 0 );
	const sockaddr_in a = loopback( port );
	const bool ok = ::connect( fd, reinterpret_cast< const sockaddr * >( &a ), sizeof( a ) ) == 0;
	::close( fd );
	return ok;
}

pid_t childServe( int port, const std::function< void() > &serve )
{
	const pid_t parent = ::getpid();
	const pid_t pid = ::fork();
	if( pid == 0 )
	{
		::prctl( PR_SET_PDEATHSIG, SIGKILL );
		// If the parent died before prctl took effect, no death signal would follow; a changed
		// parent id reveals that.
		if( ::getppid() != parent )
			::_exit( 1 );
		try
		{
			serve();
		}
		catch( const std::exception &e )
		{
			std::fprintf( stderr, "server on port %d: %s\n", port, e.what() );
		}
		::_exit( 0 );
	}
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
	while( pid > 0 && !listening( port ) && std::chrono::steady_clock::now() < deadline )
		std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
	return pid;
}

void childEnd( pid_t pid )
{
	// A failed fork gives -1, and kill with -1 would signal every process this one may signal.
	if( pid <= 0 )
		return;
	::kill( pid, SIGKILL );
	::waitpid( pid, nullptr, 0 );
}

}  // namespace kxbench
