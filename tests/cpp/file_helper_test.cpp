/*
 * Checks FileHelper against the real file system, comparing returned paths, file contents and
 * permission bits with expected values. Tests that write files do so in folders from
 * kxtest::tempDir. Those that change the environment or the file-creation mask of this process
 * create an EnvGuard first, so that later tests see the old state. Locks are taken with flock on
 * separately opened descriptors, which conflict even within one process, so a HeldLock can stand
 * for another running program. Changing to another user cannot be undone here, so that test runs
 * the helper in a child process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_file_helper.h"
#include "support/kx_test_support.h"

using namespace KX;
namespace fs = std::filesystem;

namespace
{

const std::string kStem = "file_helper_test";  // this program's module stem

// Uses lstat, so a symbolic link reports its own bits and not those of its target. On failure the
// result has a bit outside 07777, so it cannot equal a mode that a test expects.
unsigned modeOf( const std::string &path )
{
	struct stat st;
	if( ::lstat( path.c_str(), &st ) != 0 )
		return 01000000;
	return st.st_mode & 07777;
}

// Restores an environment variable and the file-creation mask when the test ends.
class EnvGuard
{
public:
	// umask can be read only by setting it, so the 022 passed here is a throwaway value and the
	// old mask is put back at once.
	explicit EnvGuard( std::vector< std::string > names ) : m_mask( ::umask( 022 ) )
	{
		::umask( m_mask );
		for( auto &n : names )
		{
			// The value is copied into a string because a later setenv may invalidate the pointer.
			// An unset variable is kept as nullopt, apart from an empty one, so the destructor
			// removes it again and does not leave it set to "".
			const char *v = getenv( n.c_str() );
			m_saved.emplace_back( n, v ? std::optional< std::string >( v ) : std::nullopt );
		}
	}
	~EnvGuard()
	{
		for( auto &s : m_saved )
			s.second ? setenv( s.first.c_str(), s.second->c_str(), 1 ) : unsetenv( s.first.c_str() );
		::umask( m_mask );
	}

private:
	mode_t m_mask;
	std::vector< std::pair< std::string, std::optional< std::string > > > m_saved;
};

// An open descriptor holding an exclusive advisory lock, as another process holds its file.
struct HeldLock
{
	// An flock lock belongs to the open file description, so any other open of the same path meets
	// it as a foreign lock. LOCK_NB makes a conflict fail at once where it would otherwise hang
	// the test.
	explicit HeldLock( const std::string &path ) : fd( ::open( path.c_str(), O_RDONLY | O_CLOEXEC ) )
	{
		if( fd < 0 || ::flock( fd, LOCK_EX | LOCK_NB ) != 0 )
			throw std::runtime_error( "cannot lock " + path );
	}
	~HeldLock() { ::close( fd ); }
	// A copy would close the same descriptor a second time, and the first close would already end
	// the lock.
	HeldLock( const HeldLock & ) = delete;
	int fd;
};

// Maps each file name to its content, so one comparison shows files that were added, removed,
// renamed or changed, whatever order the directory lists them in. It does not descend into
// subfolders.
std::map< std::string, std::string > folderFiles( const std::string &dir )
{
	std::map< std::string, std::string > files;
	for( const auto &e : fs::directory_iterator( dir ) )
		files[ e.path().filename().string() ] = kxtest::fileRead( e.path().string() );
	return files;
}

}  // namespace

TEST( FileHelper, PathWithSlash )
{
	// Input and expected result. The empty path stays empty: adding a slash would turn it into the
	// root folder.
	const std::pair< std::string, std::string > cases[] = {
		{ "", "" }, { "a", "a/" }, { "a/", "a/" }, { "/x/y", "/x/y/" }, { "/", "/" } };
	for( const auto &c : cases )
		EXPECT_EQ( FileHelper::path_with_slash( c.first ), c.second ) << c.first;
}

TEST( FileHelper, ModulePath )
{
	const fs::path exe = fs::read_symlink( "/proc/self/exe" );
	for( const bool useProcess : { false, true } )
	{
		std::string folder, stem;
		FileHelper::module_path( &folder, &stem, useProcess );
		ASSERT_FALSE( folder.empty() );
		EXPECT_EQ( folder.back(), '/' );
		// Compares the identity of the folders and not their text, so another spelling of the same
		// path also passes.
		EXPECT_TRUE( fs::equivalent( folder, exe.parent_path() ) ) << folder;
		EXPECT_EQ( stem, kStem ) << useProcess;
		// Both outputs are optional; this call passes by not crashing.
		FileHelper::module_path( nullptr, nullptr, useProcess );
	}
}

TEST( FileHelper, AppDataFolderUnderHome )
{
	EnvGuard guard( { "HOME" } );
	struct Case
	{
		std::string home;  // under the test folder
		mode_t mask;
	};
	const std::string root = kxtest::tempDir( "appdata" );
	// The masks show that the mode does not depend on the caller: with 077 a plain mkdir asking
	// for 0777 would give 0700, and with 0 it would give 0777, yet 0755 is expected each time. The
	// slash at the end of "/h2/" must not be doubled in the result.
	for( const Case &c : { Case{ "/h1", 0 }, Case{ "/h2/", 077 }, Case{ "/h3", 022 } } )
	{
		setenv( "HOME", ( root + c.home ).c_str(), 1 );
		::umask( c.mask );
		const std::string expected = FileHelper::path_with_slash( root + c.home ) + ".local/share/Kestrune/";
		EXPECT_EQ( FileHelper::appdata_kx_dir(), expected );
		EXPECT_EQ( modeOf( expected ), 0755u ) << c.home;
	}
	// An existing folder keeps its bits.
	fs::create_directories( root + "/h4/.local/share/Kestrune" );
	::chmod( ( root + "/h4/.local/share/Kestrune" ).c_str(), 0700 );
	setenv( "HOME", ( root + "/h4" ).c_str(), 1 );
	EXPECT_EQ( FileHelper::appdata_kx_dir(), root + "/h4/.local/share/Kestrune/" );
	EXPECT_EQ( modeOf( root + "/h4/.local/share/Kestrune" ), 0700u );
}

TEST( FileHelper, AppDataFolderInTemporaryFolder )
{
	EnvGuard guard( { "HOME", "TMPDIR" } );
	const std::string uidName = "Kestrune-" + std::to_string( getuid() );
	// One state of the temporary folder before the call. An empty expected name means that the
	// call must throw, and mode is then not looked at.
	struct Case
	{
		std::string what;
		std::function< void( const std::string &tmp ) > setup;
		std::string expected;
		unsigned mode;
		bool needsRoot;
	};
	// "Kestrune" is preferred; the name with the user id is the fallback when the first is a link,
	// not a folder, or owned by someone else. The same conditions rule out the fallback, and then
	// the call throws.
	const Case cases[] = {
		{ "absent", []( const std::string & ) {}, "Kestrune", 0755, false },
		{ "own folder",
			[]( const std::string &tmp ) {
				fs::create_directory( tmp + "/Kestrune" );
				fs::permissions( tmp + "/Kestrune", fs::perms::owner_all, fs::perm_options::replace );
			},
			"Kestrune", 0700, false },
		{ "symbolic link to a folder",
			[]( const std::string &tmp ) {
				fs::create_directory( tmp + "/elsewhere" );
				fs::create_directory_symlink( tmp + "/elsewhere", tmp + "/Kestrune" );
			},
			uidName, 0755, false },
		{ "regular file", []( const std::string &tmp ) { kxtest::fileWrite( tmp + "/Kestrune", "x" ); }, uidName, 0755,
			false },
		{ "folder of another user",
			[]( const std::string &tmp ) {
				fs::create_directory( tmp + "/Kestrune" );
				// Giving a folder away needs root, hence needsRoot on this case.
				if( ::chown( ( tmp + "/Kestrune" ).c_str(), 54321, 54321 ) != 0 )
					throw std::runtime_error( "chown" );
			},
			uidName, 0755, true },
		// Neither name usable: refused ("" expected).
		{ "both symbolic links to a folder",
			[ & ]( const std::string &tmp ) {
				fs::create_directory( tmp + "/elsewhere" );
				fs::create_directory_symlink( tmp + "/elsewhere", tmp + "/Kestrune" );
				fs::create_directory_symlink( tmp + "/elsewhere", tmp + "/" + uidName );
			},
			"", 0, false },
		{ "both regular files",
			[ & ]( const std::string &tmp ) {
				kxtest::fileWrite( tmp + "/Kestrune", "x" );
				kxtest::fileWrite( tmp + "/" + uidName, "x" );
			},
			"", 0, false },
		{ "user folder of another user",
			[ & ]( const std::string &tmp ) {
				kxtest::fileWrite( tmp + "/Kestrune", "x" );
				fs::create_directory( tmp + "/" + uidName );
				if( ::chown( ( tmp + "/" + uidName ).c_str(), 54321, 54321 ) != 0 )
					throw std::runtime_error( "chown" );
			},
			"", 0, true },
	};
	for( const auto &c : cases )
	{
		if( c.needsRoot && geteuid() != 0 )
			continue;
		SCOPED_TRACE( c.what );
		const std::string tmp = kxtest::tempDir( "tmp" );
		c.setup( tmp );
		setenv( "TMPDIR", tmp.c_str(), 1 );
		// An empty HOME must lead to the temporary folder, as no home would, and not to a path
		// starting at the root.
		setenv( "HOME", "", 1 );
		::umask( 077 );
		if( c.expected.empty() )
		{
			EXPECT_THROW( FileHelper::appdata_kx_dir(), fs::filesystem_error );
			// Present just in the case with two links. The folder they lead to must stay empty,
			// which shows that nothing was created through a link before the refusal.
			if( fs::exists( tmp + "/elsewhere" ) )
			{
				EXPECT_TRUE( fs::is_empty( tmp + "/elsewhere" ) );
			}
			continue;
		}
		EXPECT_EQ( FileHelper::appdata_kx_dir(), tmp + "/" + c.expected + "/" );
		EXPECT_EQ( modeOf( tmp + "/" + c.expected ), c.mode );
	}
}

// Prints the data folder of a user without a user database entry and without HOME.
KX_CHILD_SCENARIO( appdataAsUnknownUser )
{
	// The group has to change first: once the user id is no longer root, the process may not
	// switch its group.
	if( setgid( 54321 ) != 0 || setuid( 54321 ) != 0 )
		return 2;
	(void)args;
	std::cout << FileHelper::appdata_kx_dir() << "\n";
	return 0;
}

TEST( FileHelper, AppDataFolderWithoutHomeOrUserEntry )
{
	if( geteuid() != 0 )
		GTEST_SKIP() << "needs to switch to a user without an entry";
	const std::string tmp = kxtest::tempDir( "tmp" );
	// The other user must reach the temporary folder; "Kestrune" there belongs to this user.
	const fs::path home = getenv( "HOME" );
	// Adds search permission on each folder from the parent of tmp up to HOME, or up to the root
	// if HOME is not on the way. Without it the other user could not reach tmp, whatever the mode
	// of tmp itself.
	for( fs::path p = fs::path( tmp ).parent_path(); ; p = p.parent_path() )
	{
		fs::permissions( p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add );
		if( p == home || p == p.root_path() )
			break;
	}
	// Gives mode 01777, as a shared temporary folder usually has: anyone may create entries, but
	// not remove those of others.
	fs::permissions( tmp, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace );
	fs::create_directory( tmp + "/Kestrune" );

	kxtest::ChildOptions options;
	options.env = { { "TMPDIR", tmp } };
	options.unsetEnv = { "HOME" };
	kxtest::Child child( "appdataAsUnknownUser", {}, options );
	EXPECT_EQ( child.lineRead(), tmp + "/Kestrune-54321/" );
	EXPECT_EQ( child.wait(), 0 );
	struct stat st;
	ASSERT_EQ( ::stat( ( tmp + "/Kestrune-54321" ).c_str(), &st ), 0 );
	EXPECT_EQ( st.st_uid, 54321u );
	EXPECT_EQ( st.st_mode & 07777, 0755u );
}

TEST( FileHelper, NotUsedFileNaming )
{
	// Compares the folder before and after one call. The returned file itself is not created, so
	// it is missing from "after" unless it was already held.
	struct Case
	{
		std::string what;
		std::string name;
		std::map< std::string, std::string > before;  // files in the folder
		std::set< std::string > locked;               // of those, held by "another process"
		std::string result;                            // relative to the folder
		std::map< std::string, std::string > after;
	};
	const std::string log = kStem + ".kx_log.txt";
	const std::string log1 = kStem + ".1.kx_log.txt";
	// The result is the module stem, a dot and the given name, with a number between them when the
	// plain name is held. An unheld old file is moved to a .bak name that replaces the extension:
	// file_helper_test.kx_log.txt becomes file_helper_test.kx_log.bak, overwriting an older
	// backup. A name without an extension gets .bak appended, as in file_helper_test.journal.bak.
	const Case cases[] = {
		{ "empty folder", "kx_log.txt", {}, {}, log, {} },
		{ "unheld previous file", "kx_log.txt", { { log, "old" }, { kStem + ".kx_log.bak", "older" } }, {}, log,
			{ { kStem + ".kx_log.bak", "old" } } },
		{ "held file", "kx_log.txt", { { log, "held" } }, { log }, log1, { { log, "held" } } },
		{ "held file, unheld second name", "kx_log.txt", { { log, "held" }, { log1, "old1" } }, { log }, log1,
			{ { log, "held" }, { kStem + ".1.kx_log.bak", "old1" } } },
		{ "name without extension", "journal", { { kStem + ".journal", "j" } }, {}, kStem + ".journal",
			{ { kStem + ".journal.bak", "j" } } },
		{ "other files untouched", "kx_log.txt", { { "kx_log.txt", "a" }, { "other." + log, "b" } }, {}, log,
			{ { "kx_log.txt", "a" }, { "other." + log, "b" } } },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		// These subfolders do not exist yet. In the "empty folder" case the call has to create
		// them, or listing the folder afterwards would throw.
		const std::string dir = kxtest::tempDir( "naming" ) + "/sub/traces";
		for( const auto &f : c.before )
			kxtest::fileWrite( dir + "/" + f.first, f.second );
		// Held through pointers because HeldLock cannot be copied. The locks last until the end of
		// the round, so they are in force during the call and the comparison.
		std::vector< std::unique_ptr< HeldLock > > locks;
		for( const auto &f : c.locked )
			locks.push_back( std::make_unique< HeldLock >( dir + "/" + f ) );
		EXPECT_EQ( FileHelper::notUsedFileInDirBackupAndGet( dir, c.name ), dir + "/" + c.result );
		EXPECT_EQ( folderFiles( dir ), c.after );
	}
}

TEST( FileHelper, NotUsedFileNamingCreatesTheFolder )
{
	const std::string dir = kxtest::tempDir( "naming" ) + "/a/b";
	// With no names given, the guard just restores the mask.
	EnvGuard guard( {} );
	::umask( 077 );
	EXPECT_EQ( FileHelper::notUsedFileInDirBackupAndGet( dir + "/", "kx_log.txt" ), dir + "/" + kStem + ".kx_log.txt" );
	EXPECT_EQ( modeOf( dir ), 0755u );
}

TEST( FileHelper, NotUsedFileNamingWithEveryNameHeld )
{
	const std::string dir = kxtest::tempDir( "naming" );
	std::vector< std::unique_ptr< HeldLock > > locks;
	for( int n = 0; n < 100; n++ )
	{
		// 0 gives file_helper_test.kx_log.txt and 7 gives file_helper_test.7.kx_log.txt, so the
		// loop occupies the plain name and the numbers 1 to 99.
		const std::string path = dir + "/" + kStem + "." + ( n ? std::to_string( n ) + "." : "" ) + "kx_log.txt";
		kxtest::fileWrite( path, std::to_string( n ) );
		locks.push_back( std::make_unique< HeldLock >( path ) );
	}
	// With all of these names held, the call does not fail but falls back to the plain name in the
	// current directory.
	EXPECT_EQ( FileHelper::notUsedFileInDirBackupAndGet( dir, "kx_log.txt" ), "./" + kStem + ".kx_log.txt" );
	EXPECT_EQ( folderFiles( dir ).size(), 100u );  // nothing moved
}

TEST( FileHelper, LockedStreamHoldsItsFileAndKeepsWriting )
{
	const std::string path = kxtest::tempDir( "lock" ) + "/f.txt";
	std::ofstream out( path, std::ios::out | std::ios::trunc );
	// Not flushed, so this text may still be in the stream's buffer when the lock is taken; the
	// content check below shows that it is neither lost nor reordered.
	out << "before ";
	FileHelper::lockFileStreamUnderlyingFileHandle( out );
	out << "after" << std::flush;
	EXPECT_TRUE( out.good() );
	EXPECT_TRUE( out.is_open() );

	// A second open has its own lock ownership, so it is refused while the stream holds the file.
	// The descriptor stays open to try again after the close.
	const int fd = ::open( path.c_str(), O_RDONLY | O_CLOEXEC );
	ASSERT_GE( fd, 0 );
	EXPECT_NE( ::flock( fd, LOCK_EX | LOCK_NB ), 0 );
	EXPECT_EQ( kxtest::fileRead( path ), "before after" );
	// The name is in use while the stream is open, and free again once it is closed.
	const std::string dir = fs::path( path ).parent_path().string();
	kxtest::fileWrite( dir + "/" + kStem + ".log", "" );
	std::ofstream held( dir + "/" + kStem + ".log", std::ios::out | std::ios::app );
	FileHelper::lockFileStreamUnderlyingFileHandle( held );
	EXPECT_EQ( FileHelper::notUsedFileInDirBackupAndGet( dir, "log" ), dir + "/" + kStem + ".1.log" );
	held.close();
	EXPECT_EQ( FileHelper::notUsedFileInDirBackupAndGet( dir, "log" ), dir + "/" + kStem + ".log" );
	out.close();
	// Succeeds only if no duplicate of the stream's descriptor was left open, since that would
	// keep the lock alive.
	EXPECT_EQ( ::flock( fd, LOCK_EX | LOCK_NB ), 0 );
	::close( fd );
}

TEST( FileHelper, DirSize )
{
	const std::string dir = kxtest::tempDir( "size" );
	EXPECT_EQ( FileHelper::dir_size( dir ), 0u );
	kxtest::fileWrite( dir + "/a", std::string( 10, 'a' ) );
	kxtest::fileWrite( dir + "/sub/deeper/b", std::string( 5, 'b' ) );
	const std::string outside = kxtest::tempDir( "outside" );
	kxtest::fileWrite( outside + "/big", std::string( 1000, 'c' ) );
	fs::create_symlink( outside + "/big", dir + "/link-to-file" );
	fs::create_directory_symlink( outside, dir + "/sub/link-to-folder" );
	// 10 + 5 bytes from the two regular files, one of them two levels down. The 1000 bytes outside
	// are reachable through both links and must not be counted by either.
	EXPECT_EQ( FileHelper::dir_size( dir ), 15u );
	EXPECT_THROW( FileHelper::dir_size( dir + "/missing" ), fs::filesystem_error );
}

TEST( FileHelper, DirCreateIfNotExist )
{
	const std::string dir = kxtest::tempDir( "create" );
	EnvGuard guard( {} );
	::umask( 077 );
	EXPECT_TRUE( FileHelper::dir_create_if_not_exist( dir + "/x/y" ) );
	EXPECT_TRUE( fs::is_directory( dir + "/x/y" ) );
	EXPECT_EQ( modeOf( dir + "/x/y" ), 0755u );
	EXPECT_FALSE( FileHelper::dir_create_if_not_exist( dir + "/x/y" ) );
	kxtest::fileWrite( dir + "/file", "f" );
	// False means that nothing was created, not that a folder is there: a regular file in the way
	// gives the same answer and is left as it was.
	EXPECT_FALSE( FileHelper::dir_create_if_not_exist( dir + "/file" ) );
	EXPECT_TRUE( fs::is_regular_file( dir + "/file" ) );
}

TEST( FileHelper, File2String )
{
	const std::string dir = kxtest::tempDir( "read" );
	kxtest::fileWrite( dir + "/empty", "" );
	// The length is given because the text contains a zero byte, at which a plain C string would
	// end. The carriage return and the 0xff byte would reveal a newline or character conversion.
	const std::string bytes( "a\0b\r\nc\xff", 7 );
	kxtest::fileWrite( dir + "/bytes", bytes );
	EXPECT_EQ( FileHelper::file2string( dir + "/empty", false ), "" );
	EXPECT_EQ( FileHelper::file2string( dir + "/bytes", true ), bytes );
	EXPECT_EQ( FileHelper::file2string( dir + "/bytes", false ), bytes );

	const std::string what = kxtest::whatOf< KXException >( [&] { FileHelper::file2string( dir + "/missing", true ); } );
	// Drops the last line of the message, which holds the source position. The search starts
	// before the final newline, finds the one that ends the previous line and keeps the text up to
	// it. The position is then checked in parts, so the test does not depend on a line number.
	EXPECT_EQ( what.substr( 0, what.rfind( '\n', what.size() - 2 ) + 1 ),
		"[ERROR]File reading failure\nError reading file " + dir + "/missing\n" );
	EXPECT_NE( what.find( "kx_file_helper.cpp: " ), std::string::npos );
	EXPECT_NE( what.find( " [KX::FileHelper::file2string]\n" ), std::string::npos );
}
