/*
 * Finds the folder that anchors relative paths and keeps it in a static guarded by a mutex.
 * basePathGet holds that mutex while deduce runs, so concurrent first callers wait for one result.
 * deduce asks configFileGet for the file, then reads the environment, and at last hands the
 * current folder to currentFolderBase, where a root compiled in through KX_DEV_ROOT can take over.
 */
#include "Utilities/kx_base_path.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "Utilities/kx_file_helper.h"
#include "Utilities/kx_fork_guard.h"
#include "Utilities/kx_json_helper.h"

#ifndef KX_DEV_ROOT
#define KX_DEV_ROOT ""
#endif

namespace fs = std::filesystem;

namespace KX
{

std::string BasePath::m_basePath;
std::mutex BasePath::m_initialization_mutex;
const bool BasePath::m_initializationGuarded = ForkGuard::mutexHold( m_initialization_mutex, ForkGuard::RankBasePath );

std::string BasePath::basePathGet()
{
	std::lock_guard< std::mutex > lock( m_initialization_mutex );
	// Empty stands for "not deduced yet"; the assignment happens only after deduce returns, so an
	// exception leaves it empty.
	if( m_basePath.empty() )
		m_basePath = deduce();
	return m_basePath;
}

bool BasePath::configFileGet( std::string *path )
{
	static const char *const configName = "kx.json";

	std::string programFolder;
	FileHelper::module_path( &programFolder, nullptr, true );
	std::string candidate = ( fs::path( programFolder ) / configName ).string();
	bool found = fs::exists( candidate );
	if( !found )
	{
		candidate = ( fs::current_path() / configName ).string();
		found = fs::exists( candidate );
	}
	if( path )
		*path = candidate;
	return found;
}

std::string BasePath::currentFolderBase( const std::string &cwd, const std::string &devRoot )
{
	std::string folder = cwd;
	std::replace( folder.begin(), folder.end(), '\\', '/' );
	if( !devRoot.empty() )
	{
		const std::string root = FileHelper::path_with_slash( devRoot );
		const std::string current = FileHelper::path_with_slash( folder );
		// Both sides end in "/", so root "/a/dev" matches "/a/dev/x" but not "/a/device".
		if( current.compare( 0, root.size(), root ) == 0 )
			return root;
	}
	return FileHelper::path_with_slash( folder );
}

std::string BasePath::deduce()
{
	std::string configPath;
	if( configFileGet( &configPath ) )
	{
		const std::string text = FileHelper::file2string( configPath, false );
		json config;
		bool parsed = true;
		try
		{
			config = jsonParseStrict( text );
		}
		catch( ... )
		{
			// Text that does not parse is treated like a file without "base_path": the search goes
			// on with the environment.
			parsed = false;
		}
		if( parsed && config.is_object() && config.contains( "base_path" ) )
		{
			const std::string base = config[ "base_path" ].get< std::string >();
			if( !base.empty() && fs::exists( base ) )
				return FileHelper::path_with_slash( base );
		}
	}

	if( const char *env = std::getenv( "kx_base_path" ) )
	{
		const std::string base = env;
		if( !base.empty() && fs::exists( base ) )
			return FileHelper::path_with_slash( base );
	}

	return currentFolderBase( fs::current_path().string(), KX_DEV_ROOT );
}

}  // namespace KX
