#include "support/kx_test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kxtest
{

std::string homeIsolate()
{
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

}  // namespace kxtest
