/*
 * Runs the program twice so that the plug-in sits beside it. The first pass fills a temporary
 * folder, exports the type and device count through the environment and calls execv. The second
 * pass finds the type variable set, registers the cleanup and returns the type.
 */
#include "bench/support/kx_bench_plugin.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace kxbench
{

namespace fs = std::filesystem;

namespace
{

constexpr const char *kTypeVariable = "KX_BENCH_DEVICE_TYPE";
constexpr const char *kDevicesVariable = "KX_BENCH_DEVICE_COUNT";

// The folder and the device locks, removed at exit by the program run again.
void runCleanup()
{
	std::error_code ec;
	// This is the argv[0] set before execv, so its parent is the temporary folder, not the real
	// binary's.
	fs::remove_all( fs::absolute( program_invocation_name ).parent_path(), ec );
	const std::string type = getenv( kTypeVariable );
	const int devices = atoi( getenv( kDevicesVariable ) );
	for( int d = 0; d < devices; d++ )
		fs::remove( "/dev/shm/kx_mutex_" + type + "_" + std::to_string( d ), ec );
}

}  // namespace

std::string pluginFolderEnter( char **argv, const std::string &pluginPath, const std::string &prefix, int devices )
{
	if( const char *type = getenv( kTypeVariable ) )
	{
		atexit( runCleanup );
		return type;
	}
	std::string folder = ( fs::temp_directory_path() / "kxbench-plugin-XXXXXX" ).string();
	if( !fs::exists( pluginPath ) || !mkdtemp( folder.data() ) )
		return "";
	const fs::path self = fs::read_symlink( "/proc/self/exe" );
	const fs::path link = fs::path( folder ) / self.filename();
	std::error_code ec;
	fs::create_symlink( self, link, ec );
	fs::copy_file( pluginPath, fs::path( folder ) / fs::path( pluginPath ).filename(), ec );
	if( ec )
	{
		fs::remove_all( folder, ec );
		return "";
	}
	const std::string type = prefix + std::to_string( getpid() );
	setenv( kTypeVariable, type.c_str(), 1 );
	setenv( kDevicesVariable, std::to_string( devices ).c_str(), 1 );
	// With prefix "p", process id 123 and 2 devices this is "T4Z/p123/2"; execv keeps the process
	// id.
	setenv( "KX_TEST_PLUGIN_TYPES", ( "T4Z/" + type + "/" + std::to_string( devices ) ).c_str(), 1 );
	// The allocator takes its folder from the program's name.
	std::string name = link.string();
	argv[ 0 ] = name.data();
	// A successful execv does not return, so what follows handles failure only.
	execv( link.c_str(), argv );
	std::perror( "execv" );
	fs::remove_all( folder, ec );
	return "";
}

}  // namespace kxbench
