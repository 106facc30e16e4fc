// Replays files through a fuzz target without libFuzzer: each argument is a file or a folder
// whose files (recursively, in name order) are fed one by one to LLVMFuzzerTestOneInput. A
// fault shows as a sanitizer report or a crash; the input being run is printed before it runs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size );
extern "C" __attribute__( ( weak ) ) int LLVMFuzzerInitialize( int *argc, char ***argv );

int main( int argc, char **argv )
{
	if( LLVMFuzzerInitialize )
		LLVMFuzzerInitialize( &argc, &argv );
	std::vector< fs::path > files;
	for( int i = 1; i < argc; ++i )
	{
		const fs::path arg( argv[ i ] );
		if( fs::is_directory( arg ) )
		{
			for( const auto &entry : fs::recursive_directory_iterator( arg ) )
				if( entry.is_regular_file() )
					files.push_back( entry.path() );
		}
		else if( fs::is_regular_file( arg ) )
			files.push_back( arg );
		else
		{
			std::fprintf( stderr, "no such file or folder: %s\n", argv[ i ] );
			return 2;
		}
	}
	if( files.empty() )
	{
		std::fprintf( stderr, "no input to replay\n" );
		return 2;
	}
	std::sort( files.begin(), files.end() );
	for( const auto &path : files )
	{
		std::ifstream in( path, std::ios::binary );
		const std::vector< uint8_t > data( ( std::istreambuf_iterator< char >( in ) ), std::istreambuf_iterator< char >() );
		std::fprintf( stderr, "replaying %s (%zu bytes)\n", path.c_str(), data.size() );
		LLVMFuzzerTestOneInput( data.data(), data.size() );
	}
	std::fprintf( stderr, "replayed %zu inputs\n", files.size() );
	return 0;
}
