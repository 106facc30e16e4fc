/*
 * Checks how the base folder is chosen from a "kx.json" file, the "kx_base_path" variable and the
 * current folder, in that order of preference. The fixture gives each test an empty starting
 * point, because all three sources are state of the whole process. Most tests call deduce, which
 * works the answer out anew on each call. basePathGet keeps its first success for the life of the
 * process, so it is exercised in child processes and in one last test.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "Utilities/kx_base_path.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_json_helper.h"
#include "support/kx_test_support.h"

using namespace KX;
namespace fs = std::filesystem;

namespace
{

// Runs the test in a fresh current folder with "kx_base_path" unset; restores both afterwards.
class BasePathTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_savedCwd = fs::current_path();
		const char *env = getenv( "kx_base_path" );
		// Copied into a string before unsetenv, since the pointer from getenv need not stay valid
		// once the environment changes.
		m_savedEnv = env ? env : "";
		m_hadEnv = env != nullptr;
		unsetenv( "kx_base_path" );
		m_cwd = kxtest::tempDir( "cwd" );
		fs::current_path( m_cwd );
	}
	void TearDown() override
	{
		fs::current_path( m_savedCwd );
		if( m_hadEnv )
			setenv( "kx_base_path", m_savedEnv.c_str(), 1 );
		else
			unsetenv( "kx_base_path" );
	}

	fs::path m_savedCwd;
	std::string m_savedEnv;
	// Tells an unset variable from one set to empty; m_savedEnv is "" for both, and TearDown must
	// restore them differently.
	bool m_hadEnv = false;
	std::string m_cwd;
};

}  // namespace

TEST_F( BasePathTest, Deduce )
{
	const std::string existing = kxtest::tempDir( "existing" );
	const std::string fileBase = existing + "/a-file";
	kxtest::fileWrite( fileBase, "" );
	struct Case
	{
		std::string what;
		std::string config;  // "kx.json" in the current folder; "" for none
		const char *env;     // "kx_base_path"; null for unset
		std::string expected;
	};
	// An unusable base_path, be it a missing folder, an absent key or an array document, falls
	// through to the environment, and an unusable environment value falls through to the current
	// folder. In the nesting cases the outer object counts as one level: 255 arrays inside it make
	// 256 and are accepted, 256 make 257 and the file is ignored.
	const Case cases[] = {
		{ "nothing", "", nullptr, m_cwd + "/" },
		{ "configuration file", R"({"base_path": ")" + existing + R"("})", "/", existing + "/" },
		{ "configuration value kept as written", R"({"base_path": ")" + existing + R"(/../)" +
			fs::path( existing ).filename().string() + R"("})", nullptr,
			existing + "/../" + fs::path( existing ).filename().string() + "/" },
		{ "a regular file is accepted", R"({"base_path": ")" + fileBase + R"("})", nullptr, fileBase + "/" },
		{ "missing configured folder", R"({"base_path": "/no/such/folder"})", existing.c_str(), existing + "/" },
		{ "no base_path key", R"({"cache_memory_bytes": 5})", existing.c_str(), existing + "/" },
		{ "array", R"([{"base_path": "/"}])", existing.c_str(), existing + "/" },
		{ "malformed", R"({"base_path": "/")", nullptr, m_cwd + "/" },
		{ "comments are not JSON", R"({"base_path": "/"} // c)", nullptr, m_cwd + "/" },
		{ "nested deeper than 256 levels", R"({"base_path": ")" + existing + R"(", "x": )" + std::string( 256, '[' ) +
			std::string( 256, ']' ) + "}", nullptr, m_cwd + "/" },
		{ "nested 256 levels", R"({"base_path": ")" + existing + R"(", "x": )" + std::string( 255, '[' ) +
			std::string( 255, ']' ) + "}", nullptr, existing + "/" },
		{ "empty environment", "", "", m_cwd + "/" },
		{ "missing environment folder", "", "/no/such/folder", m_cwd + "/" },
		{ "environment", "", existing.c_str(), existing + "/" },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		// Removes the previous case's file, or a case without a configuration would read it;
		// removing a missing file is no error.
		fs::remove( m_cwd + "/kx.json" );
		if( !c.config.empty() )
			kxtest::fileWrite( m_cwd + "/kx.json", c.config );
		if( c.env )
			setenv( "kx_base_path", c.env, 1 );
		else
			unsetenv( "kx_base_path" );
		EXPECT_EQ( BasePath::deduce(), c.expected );
	}
}

TEST_F( BasePathTest, DeduceFailures )
{
	// Valid JSON with a base_path of the wrong type is an error that reaches the caller, unlike
	// malformed JSON, which is passed over.
	kxtest::fileWrite( m_cwd + "/kx.json", R"({"base_path": 5})" );
	EXPECT_THROW( BasePath::deduce(), json::type_error );

	// A "kx.json" that exists but cannot be opened for reading: a socket.
	fs::remove( m_cwd + "/kx.json" );
	// Opening a socket's path fails even for root, whereas removing read permission would not stop
	// root.
	const int fd = ::socket( AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	const std::string socketPath = m_cwd + "/kx.json";
	// sun_path is a small fixed array. The strict comparison leaves room for the closing zero,
	// which the zero-initialised address already holds.
	ASSERT_LT( socketPath.size(), sizeof( address.sun_path ) );
	std::copy( socketPath.begin(), socketPath.end(), address.sun_path );
	// Binding is what creates the "kx.json" entry in the folder.
	ASSERT_EQ( ::bind( fd, reinterpret_cast< sockaddr * >( &address ), sizeof( address ) ), 0 );
	const std::string what = kxtest::whatOf< KXException >( [] { BasePath::deduce(); } );
	::close( fd );
	EXPECT_EQ( what.rfind( "[ERROR]File reading failure\nError reading file " + socketPath + "\n", 0 ), 0u ) << what;
}

TEST_F( BasePathTest, ConfigFileInTheCurrentFolder )
{
	std::string path;
	// The path is reported even when no file is there, and a null pointer is accepted by a caller
	// that wants only the answer.
	EXPECT_FALSE( BasePath::configFileGet( &path ) );
	EXPECT_EQ( path, m_cwd + "/kx.json" );
	EXPECT_FALSE( BasePath::configFileGet( nullptr ) );
	kxtest::fileWrite( m_cwd + "/kx.json", "{}" );
	EXPECT_TRUE( BasePath::configFileGet( &path ) );
	EXPECT_EQ( path, m_cwd + "/kx.json" );
}

TEST( BasePath, CurrentFolderBase )
{
	struct Case
	{
		std::string cwd;
		std::string devRoot;
		std::string expected;
	};
	// The development root wins only when the current folder is that root or lies inside it,
	// compared by whole folder names: "/work/project2" begins with "/work/proj" but is not in it.
	// Backslashes come out as slashes, and a root with or without a trailing slash gives exactly
	// one.
	const Case cases[] = {
		{ "/work/x", "", "/work/x/" },
		{ "/work/proj/build/tests", "/work/proj", "/work/proj/" },
		{ "/work/proj", "/work/proj/", "/work/proj/" },
		{ "/work/project2", "/work/proj", "/work/project2/" },
		{ "/other", "/work/proj", "/other/" },
		{ "C:\\work\\proj\\sub", "C:/work/proj", "C:/work/proj/" },
	};
	for( const auto &c : cases )
		EXPECT_EQ( BasePath::currentFolderBase( c.cwd, c.devRoot ), c.expected ) << c.cwd << " " << c.devRoot;
}

// Prints where "kx.json" was looked for and the base folder.
KX_CHILD_SCENARIO( basePathPrint )
{
	(void)args;
	std::string path;
	// The parent test reads these three lines in this order, the flag arriving as "1" or "0".
	std::cout << BasePath::configFileGet( &path ) << "\n" << path << "\n" << BasePath::basePathGet() << "\n";
	return 0;
}

TEST_F( BasePathTest, ConfigFileBesideTheProgramWins )
{
	// A copy of this program in a folder of its own, with a "kx.json" beside it.
	const std::string bin = kxtest::tempDir( "bin" );
	// The file is looked for beside the running executable, so a copy lets the test place one
	// without touching the real program's folder.
	fs::copy_file( fs::read_symlink( "/proc/self/exe" ), bin + "/prog" );
	const std::string fromProgram = kxtest::tempDir( "program-base" );
	const std::string fromCwd = kxtest::tempDir( "cwd-base" );
	const std::string fromEnv = kxtest::tempDir( "env-base" );
	kxtest::fileWrite( m_cwd + "/kx.json", R"({"base_path": ")" + fromCwd + R"("})" );

	kxtest::ChildOptions options;
	options.program = bin + "/prog";
	options.cwd = m_cwd;
	options.env = { { "kx_base_path", fromEnv } };
	struct Case
	{
		std::string what;
		std::string besideProgram;  // "" for no file
		std::string configPath;
		std::string expected;
	};
	// The current folder's file and the environment are both set in every case. The second case
	// therefore shows that a file beside the program hides the one in the current folder even when
	// it has no base_path: the result is fromEnv, not fromCwd.
	const Case cases[] = {
		{ "beside the program", R"({"base_path": ")" + fromProgram + R"("})", bin + "/kx.json", fromProgram + "/" },
		{ "beside the program, no usable base_path", R"({"other": 1})", bin + "/kx.json", fromEnv + "/" },
		{ "current folder", "", m_cwd + "/kx.json", fromCwd + "/" },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		fs::remove( bin + "/kx.json" );
		if( !c.besideProgram.empty() )
			kxtest::fileWrite( bin + "/kx.json", c.besideProgram );
		kxtest::Child child( "basePathPrint", {}, options );
		EXPECT_EQ( child.lineRead(), "1" );
		EXPECT_EQ( child.lineRead(), c.configPath );
		EXPECT_EQ( child.lineRead(), c.expected );
		EXPECT_EQ( child.wait(), 0 );
	}
}

// Needs a process in which basePathGet has not yet succeeded, as a kept result would prevent the
// expected throw. Afterwards the kept value names this test's folder for whatever runs later in
// the same process.
TEST_F( BasePathTest, DeducedOnceAndRetriedAfterFailure )
{
	const std::string first = kxtest::tempDir( "first" );
	const std::string second = kxtest::tempDir( "second" );
	kxtest::fileWrite( m_cwd + "/kx.json", R"({"base_path": 5})" );
	EXPECT_THROW( BasePath::basePathGet(), json::type_error );

	kxtest::fileWrite( m_cwd + "/kx.json", R"({"base_path": ")" + first + R"("})" );
	// Sized before the threads start, so each thread's reference stays valid and each writes only
	// its own element, needing no lock.
	std::vector< std::string > results( 8 );
	std::vector< std::thread > threads;
	for( auto &r : results )
		threads.emplace_back( [&r] { r = BasePath::basePathGet(); } );
	for( auto &t : threads )
		t.join();
	for( const auto &r : results )
		EXPECT_EQ( r, first + "/" );

	// Kept for the rest of the process.
	kxtest::fileWrite( m_cwd + "/kx.json", R"({"base_path": ")" + second + R"("})" );
	// The file now names another existing folder, so getting the first one back proves that
	// nothing was deduced again.
	EXPECT_EQ( BasePath::basePathGet(), first + "/" );
}
