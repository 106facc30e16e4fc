/*
 * Starts a Python service as a child process and talks to it over HTTP. Two pipes tie them
 * together: the child prints its port on stdout, and the write end of its stdin stays open here
 * until stop() closes it. The constructor returns only once the port is known, since url() and
 * every control request are built from it.
 */
#include "support/kx_cloud_standin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "Utilities/kx_http_client.h"

extern char **environ;

namespace kxtest
{

CloudStandin::CloudStandin( bool tls ) : m_tls( tls )
{
	int inPipe[ 2 ], outPipe[ 2 ];
	// Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
	// stdin open and miss the end of input; the dup2 copies on 0 and 1 lose the flag and survive.
	if( pipe2( inPipe, O_CLOEXEC ) != 0 || pipe2( outPipe, O_CLOEXEC ) != 0 )
		throw std::runtime_error( "pipe failed" );
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init( &actions );
	posix_spawn_file_actions_adddup2( &actions, inPipe[ 0 ], 0 );
	posix_spawn_file_actions_adddup2( &actions, outPipe[ 1 ], 1 );
	std::string python = KX_TEST_PYTHON, script = KX_TEST_SOURCE_DIR "/python/cloud_standin.py", flag = "--tls";
	// Without TLS the third entry is already null and ends the list there.
	char *argv[] = { python.data(), script.data(), tls ? flag.data() : nullptr, nullptr };
	const int rc = posix_spawn( &m_pid, python.c_str(), &actions, nullptr, argv, environ );
	posix_spawn_file_actions_destroy( &actions );
	close( inPipe[ 0 ] );
	// With this copy closed, a child that dies before printing gives fgets an end of file instead
	// of blocking it.
	close( outPipe[ 1 ] );
	m_in = inPipe[ 1 ];
	if( rc != 0 )
	{
		close( outPipe[ 0 ] );
		throw std::runtime_error( "cannot start " + python );
	}
	FILE *out = fdopen( outPipe[ 0 ], "r" );
	char line[ 64 ] = { 0 };
	const bool got = out && fgets( line, sizeof( line ), out ) && std::sscanf( line, "PORT %d", &m_port ) == 1;
	if( out )
		fclose( out );
	if( !got )
	{
		// A throwing constructor runs no destructor, so the child is ended and reaped here.
		stop();
		throw std::runtime_error( "the stand-in service did not start" );
	}
}

CloudStandin::~CloudStandin()
{
	stop();
}

void CloudStandin::stop()
{
	if( m_in >= 0 )
		close( m_in );
	m_in = -1;
	if( m_pid <= 0 )
		return;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
	int status = 0;
	// Zero means still running; the child's pid or an error ends the loop.
	while( waitpid( m_pid, &status, WNOHANG ) == 0 )
	{
		if( std::chrono::steady_clock::now() > deadline )
		{
			kill( m_pid, SIGKILL );
			waitpid( m_pid, &status, 0 );
			break;
		}
		std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
	}
	m_pid = -1;
}

std::string CloudStandin::url() const
{
	return std::string( m_tls ? "https" : "http" ) + "://127.0.0.1:" + std::to_string( m_port );
}

KX::json CloudStandin::control( const std::string &route, const KX::json &body, bool post )
{
	if( m_tls )
		throw std::runtime_error( "the TLS stand-in is not driven over its control routes" );
	KX::HttpClient client;
	client.timeoutsSet( 10000, 10000 );
	const std::string address = url() + "/_standin/" + route;
	const auto reply = post ? client.post( address, body.dump(), "application/json" ) : client.get( address );
	if( !reply.ok() )
		throw std::runtime_error( "stand-in control " + route + " failed: " + reply.error + reply.statusLine );
	return KX::json::parse( reply.body );
}

void CloudStandin::modelSet( const std::string &name, const KX::json &files )
{
	control( "model", { { "name", name }, { "files", files } }, true );
}

void CloudStandin::script( const std::string &kind, const KX::json &replies )
{
	control( "script", { { "kind", kind }, { "replies", replies } }, true );
}

KX::json CloudStandin::requests()
{
	return control( "requests", nullptr, false );
}

void CloudStandin::reset()
{
	// The null body is posted as the JSON text "null".
	control( "reset", nullptr, true );
}

}  // namespace kxtest
