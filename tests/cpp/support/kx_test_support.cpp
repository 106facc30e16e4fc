/*
 * Gives tests scratch files, a HOME of their own and child processes. A child is by default the
 * same test program run again with a flag and a scenario name. Scenarios register while static
 * objects are built, Child forks and executes, and childDispatch in the new process looks the name
 * up and returns its result as the exit code. Parent and child talk through two pipes on the
 * child's standard input and output. lineRead and outputRest share one buffer, so text read ahead
 * by the first is still returned by the second.
 */
#include "support/kx_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace fs = std::filesystem;

namespace kxtest
{

std::string homeIsolate()
{
	// mkdtemp replaces the X's in place, so the text must be writable and afterwards holds the
	// real folder name.
	std::string tmpl = ( fs::temp_directory_path() / "kxtest-home-XXXXXX" ).string();
	if( !mkdtemp( tmpl.data() ) )
		throw std::runtime_error( "mkdtemp failed" );
	setenv( "HOME", tmpl.c_str(), 1 );
	return tmpl;
}

std::string tempDir( const std::string &tag )
{
	const char *home = getenv( "HOME" );
	std::string tmpl = std::string( home ? home : "/tmp" ) + "/" + tag + "-XXXXXX";
	if( !mkdtemp( tmpl.data() ) )
		throw std::runtime_error( "mkdtemp failed" );
	return tmpl;
}

void fileWrite( const std::string &path, const std::string &content )
{
	const fs::path p( path );
	if( p.has_parent_path() )
		fs::create_directories( p.parent_path() );
	std::ofstream out( path, std::ios::binary | std::ios::trunc );
	out << content;
}

std::string fileRead( const std::string &path )
{
	std::ifstream in( path, std::ios::binary );
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

ChildOptions configuredFolder( const std::string &tag, const std::string &config )
{
	ChildOptions options;
	options.cwd = tempDir( tag );
	fileWrite( options.cwd + "/kx.json", config );
	return options;
}

void portTellAndServe( int port )
{
	std::printf( "%d\n", port );
	// Output to a pipe is fully buffered; without the flush the parent would wait for the port
	// while the child waits for its input to end.
	std::fflush( stdout );
	char line[ 64 ];
	while( std::fgets( line, sizeof( line ), stdin ) != nullptr )
	{
	}
}

std::string lineAfter( const std::string &what, const std::string &head )
{
	if( what.compare( 0, head.size(), head ) != 0 )
		return "<unexpected: " + what + ">";
	// With head "E1\n" and what "E1\nbad\nat x", end is 6 and the result is "bad". Without a
	// further line feed, end is npos and substr returns all that is left.
	const auto end = what.find( '\n', head.size() );
	return what.substr( head.size(), end - head.size() );
}

namespace
{

const char *const kChildFlag = "--kx-child";

std::map< std::string, ChildScenarioFn > &scenarios()
{
	// Built at first use, so static ChildScenario objects in other source files can register in
	// whatever order they are initialised.
	static std::map< std::string, ChildScenarioFn > registry;
	return registry;
}

}  // namespace

ChildScenario::ChildScenario( const char *name, ChildScenarioFn fn )
{
	scenarios()[ name ] = fn;
}

bool childRequested( int argc, char **argv )
{
	return argc >= 3 && std::strcmp( argv[ 1 ], kChildFlag ) == 0;
}

int childDispatch( int argc, char **argv )
{
	if( !childRequested( argc, argv ) )
		return -1;
	const auto it = scenarios().find( argv[ 2 ] );
	if( it == scenarios().end() )
		return 99;
	const std::vector< std::string > args( argv + 3, argv + argc );
	try
	{
		return it->second( args );
	}
	catch( const std::exception &e )
	{
		fprintf( stderr, "child scenario %s: %s\n", argv[ 2 ], e.what() );
		return 98;
	}
}

Child::Child( const std::string &scenario, const std::vector< std::string > &args, const ChildOptions &options )
{
	// The child changes folder before execve, so a relative options.program is looked up from
	// options.cwd.
	const std::string program = options.program.empty() ? fs::read_symlink( "/proc/self/exe" ).string() : options.program;
	std::vector< std::string > argvText{ program, kChildFlag, scenario };
	argvText.insert( argvText.end(), args.begin(), args.end() );

	std::map< std::string, std::string > envMap;
	for( char **e = environ; *e; e++ )
	{
		const std::string entry = *e;
		const auto eq = entry.find( '=' );
		envMap[ entry.substr( 0, eq ) ] = eq == std::string::npos ? "" : entry.substr( eq + 1 );
	}
	for( const auto &kv : options.env )
		envMap[ kv.first ] = kv.second;
	// Removal comes last: a name both set and unset ends up absent.
	for( const auto &name : options.unsetEnv )
		envMap.erase( name );
	std::vector< std::string > envText;
	for( const auto &kv : envMap )
		envText.push_back( kv.first + "=" + kv.second );

	// Everything the child needs is prepared before the fork.
	std::vector< char * > argvPtr, envPtr;
	// The pointers refer into argvText and envText, which must stay unchanged until execve; a null
	// pointer ends each list.
	for( auto &a : argvText )
		argvPtr.push_back( a.data() );
	argvPtr.push_back( nullptr );
	for( auto &e : envText )
		envPtr.push_back( e.data() );
	envPtr.push_back( nullptr );
	const char *cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

	// A child that ended early must not take the test down when it is written to.
	signal( SIGPIPE, SIG_IGN );
	int inPipe[ 2 ], outPipe[ 2 ];
	// O_CLOEXEC drops all four ends at execve, while the dup2 copies stay open. Otherwise the
	// child would hold the write end of its own input and never see it end.
	if( pipe2( inPipe, O_CLOEXEC ) != 0 || pipe2( outPipe, O_CLOEXEC ) != 0 )
		throw std::runtime_error( "pipe failed" );
	m_pid = fork();
	if( m_pid < 0 )
		throw std::runtime_error( "fork failed" );
	if( m_pid == 0 )
	{
		dup2( inPipe[ 0 ], 0 );
		dup2( outPipe[ 1 ], 1 );
		if( cwd && chdir( cwd ) != 0 )
			_exit( 97 );
		execve( argvPtr[ 0 ], argvPtr.data(), envPtr.data() );
		// _exit skips the exit handlers and buffered output copied from the parent.
		_exit( 96 );
	}
	close( inPipe[ 0 ] );
	// While the parent held this write end, reading the child's output would never reach its end.
	close( outPipe[ 1 ] );
	m_in = inPipe[ 1 ];
	m_out = outPipe[ 0 ];
}

Child::~Child()
{
	// A status of 0 or more means wait has already reaped the process, and its number may belong
	// to another one.
	if( m_pid > 0 && m_status < 0 )
	{
		kill( m_pid, SIGKILL );
		waitpid( m_pid, nullptr, 0 );
	}
	if( m_in >= 0 )
		close( m_in );
	if( m_out >= 0 )
		close( m_out );
}

std::string Child::lineRead()
{
	for( ;; )
	{
		const auto nl = m_buffer.find( '\n' );
		if( nl != std::string::npos )
		{
			const std::string line = m_buffer.substr( 0, nl );
			m_buffer.erase( 0, nl + 1 );
			return line;
		}
		char chunk[ 4096 ];
		const ssize_t n = read( m_out, chunk, sizeof( chunk ) );
		if( n < 0 && errno == EINTR )
			continue;
		// An unfinished last line is returned once; later calls give "".
		if( n <= 0 )
		{
			std::string rest;
			rest.swap( m_buffer );
			return rest;
		}
		m_buffer.append( chunk, static_cast< size_t >( n ) );
	}
}

std::string Child::outputRest()
{
	char chunk[ 4096 ];
	for( ;; )
	{
		const ssize_t n = read( m_out, chunk, sizeof( chunk ) );
		if( n < 0 && errno == EINTR )
			continue;
		if( n <= 0 )
			break;
		m_buffer.append( chunk, static_cast< size_t >( n ) );
	}
	std::string rest;
	rest.swap( m_buffer );
	return rest;
}

void Child::inputWrite( const std::string &text )
{
	const char *p = text.data();
	size_t left = text.size();
	while( left > 0 )
	{
		// A pipe may take only part of the text, so the loop goes on from the first unsent byte.
		const ssize_t n = write( m_in, p, left );
		if( n < 0 && errno == EINTR )
			continue;
		if( n <= 0 )
			throw std::runtime_error( "write to child failed" );
		p += n;
		left -= static_cast< size_t >( n );
	}
}

int Child::wait()
{
	// Closing comes first because a scenario that reads to the end of its input, as
	// portTellAndServe does, would otherwise never finish.
	if( m_in >= 0 )
	{
		close( m_in );
		m_in = -1;
	}
	if( m_status < 0 )
	{
		int status = 0;
		while( waitpid( m_pid, &status, 0 ) < 0 && errno == EINTR )
		{
		}
		// Kept for later calls, as a process can be reaped only once. Death by SIGKILL (9) gives
		// 137.
		m_status = WIFEXITED( status ) ? WEXITSTATUS( status ) : 128 + WTERMSIG( status );
	}
	return m_status;
}

}  // namespace kxtest
