// The zip extractor: the input is written as an archive and extracted into a folder that already
// holds a symbolic link to a file beside it. Whether or not extraction fails, nothing may land
// outside the folder, the linked file keeps its content, and the folder holds only regular files
// (and the link, unless an entry replaced it).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "Utilities/kx_zip_read_helper.h"
#include "support/kx_fuzz_support.h"

namespace fs = std::filesystem;

namespace
{

const char SENTINEL_TEXT[] = "outside the extraction folder";

[[noreturn]] void escaped( const std::string &what )
{
	std::fprintf( stderr, "zip extraction escaped its folder: %s\n", what.c_str() );
	std::abort();
}

std::string fileRead( const fs::path &path )
{
	std::ifstream in( path, std::ios::binary );
	return std::string( std::istreambuf_iterator< char >( in ), std::istreambuf_iterator< char >() );
}

void outcomeCheck( const fs::path &parent, const fs::path &out, const fs::path &sentinel )
{
	std::set< std::string > beside;
	for( const auto &entry : fs::directory_iterator( parent ) )
		beside.insert( entry.path().filename().string() );
	if( beside != std::set< std::string >{ "archive.zip", "out", "sentinel" } )
		escaped( "new entries beside the extraction folder" );
	if( fs::is_symlink( out ) || !fs::is_directory( out ) )
		escaped( "the extraction folder was replaced" );
	if( fs::is_symlink( sentinel ) || fileRead( sentinel ) != SENTINEL_TEXT )
		escaped( "the file the link points to was changed" );
	for( const auto &entry : fs::directory_iterator( out ) )
	{
		const auto status = entry.symlink_status();
		if( fs::is_symlink( status ) )
		{
			if( entry.path().filename() != "link" || fs::read_symlink( entry.path() ) != sentinel )
				escaped( "a symbolic link was extracted: " + entry.path().string() );
		}
		else if( !fs::is_regular_file( status ) )
			escaped( "something other than a regular file was extracted: " + entry.path().string() );
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
	const fs::path parent = kxfuzz::tempDirMake( "zip" );
	const fs::path archive = parent / "archive.zip";
	const fs::path out = parent / "out";
	const fs::path sentinel = parent / "sentinel";
	kxfuzz::fileWrite( archive.string(), data, size );
	kxfuzz::fileWrite( sentinel.string(), reinterpret_cast< const uint8_t * >( SENTINEL_TEXT ), sizeof( SENTINEL_TEXT ) - 1 );
	fs::create_directory( out );
	fs::create_symlink( sentinel, out / "link" );
	try
	{
		KX::ZipReadHelper zip( archive.string() );
		zip.extractFilesTo( out.string() );
	}
	catch( const std::exception & )
	{
		// Refused archive or entry; the checks hold all the same.
	}
	outcomeCheck( parent, out, sentinel );
	kxfuzz::treeRemove( parent.string() );
	return 0;
}
