/*
 * A load-time constructor creates a temporary folder, points HOME at it and keeps its path in one
 * shared string, from which the folder helpers build.
 */
#include "support/kx_fuzz_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kxfuzz
{

namespace
{

std::string &homeStorage()
{
	// Built on first use, because the load-time constructor needs it before ordinary
	// namespace-scope objects are initialised.
	static std::string home;
	return home;
}

}  // namespace

// HOME moves before the static initialisers of the program run: trace groups registered at load
// read the trace configuration below it.
__attribute__( ( constructor( 101 ) ) ) static void homeIsolateAtLoad()
{
	std::string tmpl = ( fs::temp_directory_path() / "kxfuzz-home-XXXXXX" ).string();
	if( !mkdtemp( tmpl.data() ) )
		abort();
	setenv( "HOME", tmpl.c_str(), 1 );
	homeStorage() = tmpl;
	// Registered after the string is built, so at exit the removal runs before the string is
	// destroyed.
	atexit( [] { treeRemove( homeStorage() ); } );
}

const std::string &homeDir()
{
	return homeStorage();
}

std::string tempDirMake( const std::string &tag )
{
	std::string tmpl = homeStorage() + "/" + tag + "-XXXXXX";
	// mkdtemp overwrites the X's in place, so tmpl then holds the real path.
	if( !mkdtemp( tmpl.data() ) )
		throw std::runtime_error( "mkdtemp failed below " + homeStorage() );
	return tmpl;
}

void treeRemove( const std::string &path )
{
	std::error_code ec;
	fs::remove_all( path, ec );
}

void fileWrite( const std::string &path, const uint8_t *data, size_t size )
{
	std::ofstream out( path, std::ios::binary | std::ios::trunc );
	out.write( reinterpret_cast< const char * >( data ), static_cast< std::streamsize >( size ) );
	// Flushing here exposes buffered write errors that the stream's destructor would swallow.
	if( !out.flush() )
		throw std::runtime_error( "cannot write " + path );
}

}  // namespace kxfuzz
