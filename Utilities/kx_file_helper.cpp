/*
 * Locates the module, the program and the user's data folder, and helps with folders, unused file
 * names and whole-file reads. notUsedFileInDirBackupAndGet builds its names from the stem that
 * module_path finds and takes a file locked with flock as in use.
 * lockFileStreamUnderlyingFileHandle sets that same kind of lock, so a stream locked after opening
 * keeps its file from being moved aside by a later search.
 */
#include "Utilities/kx_file_helper.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>

#include "Utilities/kx_error_handling.h"

namespace fs = std::filesystem;

namespace KX
{

namespace
{

// Reaches the protected file handle of a standard file buffer.
class LockingFileBuf : public std::filebuf
{
public:
	explicit LockingFileBuf( std::filebuf &&other ) : std::filebuf( std::move( other ) ) {}
	// _M_file is a member of libstdc++'s file buffer, so this compiles only with that library.
	int fd() { return _M_file.fd(); }
};

// Creates the folder with its parents and gives it the system's folder mode.
void createDir( const fs::path &dir )
{
	fs::create_directories( dir );
	// Creation is subject to the umask, so the mode is set explicitly, and only on the innermost
	// folder, not on parents made along the way.
	fs::permissions( dir, static_cast< fs::perms >( FileHelper::kDirMode ), fs::perm_options::replace );
}

// Whether `dir` is, or could be made, a folder of this user that is not a symbolic link.
bool ownDirEnsure( const fs::path &dir )
{
	// A failing mkdir is not final, as the folder may already exist; lstat decides, without
	// following a link. The mode is set only on a folder made here.
	if( ::mkdir( dir.c_str(), FileHelper::kDirMode ) == 0 )
		::chmod( dir.c_str(), FileHelper::kDirMode );
	struct stat st;
	return ::lstat( dir.c_str(), &st ) == 0 && S_ISDIR( st.st_mode ) && st.st_uid == ::geteuid();
}

// The temporary-folder fallback: "Kestrune", else "Kestrune-<uid>", whichever is a folder of this
// user that is not a symbolic link; a folder planted by another user is never used. Raises the
// library's file-system error when neither is.
fs::path tempFallbackDir()
{
	const fs::path tmp = fs::temp_directory_path();
	const fs::path shared = tmp / "Kestrune";
	const fs::path own = tmp / ( "Kestrune-" + std::to_string( ::getuid() ) );
	if( ownDirEnsure( shared ) )
		return shared;
	if( ownDirEnsure( own ) )
		return own;
	throw fs::filesystem_error(
		"not a folder of this user", own, std::make_error_code( std::errc::permission_denied ) );
}

}  // namespace

void FileHelper::module_path( std::string *folder, std::string *stem, bool useProcess )
{
	fs::path file;
	bool found = false;
	if( !useProcess )
	{
		Dl_info info{};
		// Looks up the object that contains this very function, so code built into a shared
		// library finds that library, not the program.
		if( dladdr( reinterpret_cast< void * >( &FileHelper::module_path ), &info ) != 0 && info.dli_fname &&
			info.dli_fname[ 0 ] )
		{
			file = info.dli_fname;
			found = true;
		}
	}
	else
	{
		std::error_code ec;
		const fs::path exe = fs::read_symlink( "/proc/self/exe", ec );
		if( !ec && !exe.empty() )
		{
			file = exe;
			found = true;
		}
	}
	if( !found )
	{
		try
		{
			// Last resort: the name the program was started with, taken unresolved if resolving it
			// raises.
			file = fs::weakly_canonical( program_invocation_name );
		}
		catch( ... )
		{
			file = program_invocation_name;
		}
	}

	if( folder )
	{
		*folder = file.parent_path().string();
		// A bare file name has no parent and leaves the folder empty; adding "/" would turn it
		// into the root.
		if( !folder->empty() && folder->back() != '/' )
			*folder += '/';
	}
	if( stem )
		*stem = file.stem().string();
}

std::string FileHelper::path_with_slash( const std::string &path )
{
	if( path.empty() )
		return "";
	if( path.back() == '/' )
		return fs::path( path ).generic_string();
	return fs::path( path + "/" ).generic_string();
}

std::string FileHelper::appdata_kx_dir()
{
	std::string home;
	if( const char *env = std::getenv( "HOME" ) )
		home = env;
	else if( const passwd *pw = getpwuid( getuid() ) )
	{
		if( pw->pw_dir )
			home = pw->pw_dir;
	}

	const fs::path dir = home.empty() ? tempFallbackDir() : fs::path( path_with_slash( home ) ) / ".local/share/Kestrune";
	if( !fs::exists( dir ) )
		createDir( dir );
	return path_with_slash( dir.string() );
}

std::string FileHelper::notUsedFileInDirBackupAndGet( const std::string &dir, const std::string &name )
{
	const fs::path namePath( name );
	const std::string nameStem = namePath.stem().string();
	const std::string nameExt = namePath.extension().string();

	std::string moduleStem;
	module_path( nullptr, &moduleStem, false );
	const std::string prefix = path_with_slash( dir ) + moduleStem + ".";

	if( !fs::exists( dir ) )
		createDir( dir );

	// With module stem "m" and name "a.log" the candidates are "m.a.log", then "m.1.a.log" up to
	// "m.99.a.log".
	for( int n = 0; n < 100; n++ )
	{
		const std::string base = prefix + ( n > 0 ? std::to_string( n ) + "." : "" ) + nameStem;
		const std::string candidate = base + nameExt;
		if( !fs::exists( candidate ) )
			return candidate;

		const int fd = ::open( candidate.c_str(), O_RDONLY | O_CLOEXEC );
		if( fd < 0 )
			continue;
		// A refused non-blocking lock is read as a file in use, which leads on to the next number.
		const bool held = ::flock( fd, LOCK_EX | LOCK_NB ) != 0;
		if( !held )
			::flock( fd, LOCK_UN );
		::close( fd );
		if( held )
			continue;

		std::error_code ec;
		// The leftover file becomes, say, "m.a.bak", replacing an earlier backup of that name; if
		// the move fails, the next number is tried.
		fs::rename( candidate, base + ".bak", ec );
		if( ec )
			continue;
		return candidate;
	}
	return "./" + moduleStem + "." + name;
}

void FileHelper::lockFileStreamUnderlyingFileHandle( std::ofstream &stream )
{
	// The buffer is moved out to reach its descriptor and has to be moved back below, or the
	// stream would lose its open file.
	LockingFileBuf buf( std::move( *stream.rdbuf() ) );
	const int fd = buf.fd();
	// Best effort: a refused lock is ignored and not reported to the caller.
	if( fd >= 0 )
		(void)::flock( fd, LOCK_EX | LOCK_NB );
	*stream.rdbuf() = std::move( buf );
}

std::uint64_t FileHelper::dir_size( const std::string &dir )
{
	std::uint64_t total = 0;
	for( const auto &entry : fs::recursive_directory_iterator( dir ) )
	{
		// is_regular_file follows links, hence the separate test that keeps the targets of
		// symbolic links out of the sum.
		if( !entry.is_symlink() && entry.is_regular_file() )
			total += entry.file_size();
	}
	return total;
}

bool FileHelper::dir_create_if_not_exist( const std::string &dir )
{
	if( fs::exists( dir ) )
		return false;
	createDir( dir );
	return true;
}

std::string FileHelper::timeLineGet()
{
	char buf[ 64 ] = {};
	const time_t now = time( nullptr );
	// ctime_r ends its text with a newline, so a failure returns a bare one to keep the layout of
	// the log.
	if( ctime_r( &now, buf ) == nullptr )
		return "\n";
	return buf;
}

std::string FileHelper::file2string( const std::string &path, bool binary )
{
	std::ifstream in( path, binary ? std::ios::in | std::ios::binary : std::ios::in );
	if( in.fail() || in.bad() )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::FileReadFailed, "Error reading file " + path );
	// The extra parentheses keep this from being parsed as a function declaration; an empty file
	// gives an empty string.
	std::string result( ( std::istreambuf_iterator< char >( in ) ), std::istreambuf_iterator< char >() );
	return result;
}

}  // namespace KX
