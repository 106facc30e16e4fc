/*
 * Checks ZipReadHelper from the outside: the tests put an archive on disk, construct the helper on
 * its path, call extractFilesTo with a folder, then compare what landed there or the text of the
 * KXException. Opening happens in the constructor and extraction in a separate call, so failures
 * of the two steps are tested apart. Successful runs are judged by a full listing of the folder,
 * which makes an unexpected extra file fail as surely as a missing one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <zip.h>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_zip_read_helper.h"
#include "support/kx_test_support.h"
#include "support/kx_test_zip.h"

using namespace KX;
namespace fs = std::filesystem;

using kxtest::Entry;
using kxtest::Kind;
using kxtest::zipWrite;

namespace
{

// Every entry of a folder: a file's content, "<folder>" or "-> target".
std::map< std::string, std::string > folderContent( const std::string &dir )
{
	std::map< std::string, std::string > content;
	// Not recursive: a subfolder shows up only as "<folder>", whatever it holds.
	for( const auto &e : fs::directory_iterator( dir ) )
	{
		const std::string name = e.path().filename().string();
		// Links must be tested first, because is_directory follows them and would report a link to
		// a folder as a folder.
		if( e.is_symlink() )
			content[ name ] = "-> " + fs::read_symlink( e.path() ).string();
		else if( e.is_directory() )
			content[ name ] = "<folder>";
		else
			content[ name ] = kxtest::fileRead( e.path().string() );
	}
	return content;
}

}  // namespace

TEST( ZipReadHelper, ExtractsEveryFileUnderItsLastNameComponent )
{
	const std::string big( 300000, 'z' );
	struct Case
	{
		std::string what;
		std::vector< Entry > entries;
		std::map< std::string, std::string > expected;
	};
	// The key is the part after the last slash, so "a/x.txt" and "b/c/x.txt" both become "x.txt"
	// and the second content stays. "../up.txt" becomes "up.txt", while "a/.." and "." reduce to a
	// dot name and yield no file.
	const Case cases[] = {
		{ "top level", { { "model.json", "{}" }, { "model.bin", std::string( "\0\1\2", 3 ) } },
			{ { "model.json", "{}" }, { "model.bin", std::string( "\0\1\2", 3 ) } } },
		{ "folders flattened, later name wins",
			{ { "a/", "", Kind::Folder }, { "a/x.txt", "first" }, { "b/c/", "", Kind::Folder }, { "b/c/x.txt", "second" },
				{ "b/y.bin", big }, { "s.txt", "stored", Kind::StoredFile } },
			{ { "x.txt", "second" }, { "y.bin", big }, { "s.txt", "stored" } } },
		{ "names that would leave the folder",
			{ { "../up.txt", "u" }, { "/abs/root.txt", "r" }, { "..", "dots" }, { "a/..", "dots" }, { "a/.", "dot" },
				{ ".", "dot" } },
			{ { "up.txt", "u" }, { "root.txt", "r" } } },
		{ "symbolic links skipped", { { "link", "/etc/passwd", Kind::Link }, { "f", "file" } }, { { "f", "file" } } },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		const std::string tmp = kxtest::tempDir( "zip" );
		zipWrite( tmp + "/a.zip", c.entries );
		// Neither "out" nor "out/model" exists yet, so extraction has to create both levels.
		const std::string dir = tmp + "/out/model";
		ZipReadHelper( tmp + "/a.zip" ).extractFilesTo( dir );
		EXPECT_EQ( folderContent( dir ), c.expected );
		// Nothing beside the destination.
		EXPECT_EQ( folderContent( tmp + "/out" ), ( std::map< std::string, std::string >{ { "model", "<folder>" } } ) );
		// The two are a.zip and out; a third would be a file that escaped upwards.
		EXPECT_EQ( folderContent( tmp ).size(), 2u );
	}
}

TEST( ZipReadHelper, EmptyArchiveFile )
{
	// The end-of-central-directory record alone.
	const std::string tmp = kxtest::tempDir( "zip" );
	// 4 signature bytes and 18 zero bytes make the 22-byte record, with an entry count of 0 and no
	// archive comment.
	kxtest::fileWrite( tmp + "/empty.zip", std::string( "PK\x05\x06", 4 ) + std::string( 18, '\0' ) );
	EXPECT_NO_THROW( ZipReadHelper( tmp + "/empty.zip" ).extractFilesTo( tmp + "/out" ) );
	// is_empty throws on a missing path, so this also requires the folder to be created when there
	// is nothing to extract.
	EXPECT_TRUE( fs::is_empty( tmp + "/out" ) );
}

TEST( ZipReadHelper, SymbolicLinkAtTheDestinationIsReplaced )
{
	const std::string tmp = kxtest::tempDir( "zip" );
	kxtest::fileWrite( tmp + "/victim", "keep" );
	fs::create_directories( tmp + "/out" );
	fs::create_symlink( tmp + "/victim", tmp + "/out/model.json" );
	// A dangling link: writing through it would create "nowhere", which the last check would
	// notice.
	fs::create_symlink( tmp + "/nowhere", tmp + "/out/dangling" );
	zipWrite( tmp + "/a.zip", { { "model.json", "new" }, { "dangling", "d" } } );
	ZipReadHelper( tmp + "/a.zip" ).extractFilesTo( tmp + "/out" );
	EXPECT_EQ( folderContent( tmp + "/out" ),
		( std::map< std::string, std::string >{ { "model.json", "new" }, { "dangling", "d" } } ) );
	EXPECT_EQ( kxtest::fileRead( tmp + "/victim" ), "keep" );
	EXPECT_FALSE( fs::exists( tmp + "/nowhere" ) );
}

TEST( ZipReadHelper, ArchiveThatCannotBeOpened )
{
	const std::string tmp = kxtest::tempDir( "zip" );
	kxtest::fileWrite( tmp + "/text.zip", "this is not a zip archive at all, just some text" );
	const std::pair< std::string, int > cases[] = { { tmp + "/missing.zip", ZIP_ER_NOENT }, { tmp + "/text.zip", ZIP_ER_NOZIP } };
	for( const auto &c : cases )
	{
		// Only construction runs here, so the exception must come from opening the archive, before
		// any extraction.
		const std::string what = kxtest::whatOf< KXException >( [&] { ZipReadHelper helper( c.first ); } );
		EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]File reading failure\n" ),
			"Error opening .zip archive '" + c.first + "' for reading (error code " + std::to_string( c.second ) + ")" );
		EXPECT_NE( what.find( "kx_zip_read_helper.cpp: " ), std::string::npos ) << what;
	}
}

TEST( ZipReadHelper, FailingEntryStopsTheExtraction )
{
	const std::string content = "0123456789abcdef";
	struct Case
	{
		std::string what;
		// Runs after the archive and the destination folder exist and before the helper opens the
		// archive.
		std::function< void( const std::string &archive, const std::string &dir ) > spoil;
		int code;
	};
	const Case cases[] = {
		{ "destination taken by a folder",
			[]( const std::string &, const std::string &dir ) { fs::create_directories( dir + "/b.txt" ); }, ZIP_ER_OPEN },
		{ "corrupted data",
			[&]( const std::string &archive, const std::string & ) {
				std::string bytes = kxtest::fileRead( archive );
				// The text can be found because b.txt is stored uncompressed. Changing one byte in
				// place keeps sizes and offsets valid, so just the checksum no longer matches.
				const auto at = bytes.find( content );
				// On failure this leaves only the lambda; the test body carries on.
				ASSERT_NE( at, std::string::npos );
				bytes[ at ] = 'X';
				kxtest::fileWrite( archive, bytes );
			},
			ZIP_ER_CRC },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		const std::string tmp = kxtest::tempDir( "zip" );
		const std::string archive = tmp + "/a.zip";
		const std::string dir = tmp + "/out";
		// Order matters: a.txt precedes the failing b.txt and c.txt follows it, showing what
		// happens on both sides of the failure.
		zipWrite( archive, { { "a.txt", "first" }, { "b.txt", content, Kind::StoredFile }, { "c.txt", "never" } } );
		fs::create_directories( dir );
		c.spoil( archive, dir );
		// Built outside whatOf, so an error on opening is not mistaken for the expected extraction
		// error.
		ZipReadHelper helper( archive );
		const std::string what = kxtest::whatOf< KXException >( [&] { helper.extractFilesTo( dir ); } );
		EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]File reading failure\n" ), "Error extracting files from .zip archive '" + archive + "' to '" + dir +
			"' (error code " + std::to_string( c.code ) + ")" );
		// Files extracted before the failure stay in place; there is no rollback.
		EXPECT_EQ( kxtest::fileRead( dir + "/a.txt" ), "first" );
		EXPECT_FALSE( fs::exists( dir + "/c.txt" ) );
	}
}
