/*
 * Checks the registry that reads class-label files and hands out shared dictionaries. The tests
 * compare pointers, since equal pointers mean a cached object and different ones a new read. One
 * registry instance serves them all and its entries outlive a test, so a path text used earlier
 * would return the earlier content unless erased; the files therefore live under kxtest::tempDir.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "Core/PrePostProcessors/kx_label_dict.h"
#include "support/kx_test_support.h"

using KX::ClassLabelsRegistry;

namespace
{

ClassLabelsRegistry &registry()
{
	return ClassLabelsRegistry::instance();
}

}  // namespace

TEST( LabelDict, EmptyPathGivesFreshEmptyObjects )
{
	const auto a = registry().dictionaryGet( "" );
	const auto b = registry().dictionaryGet( "" );
	ASSERT_TRUE( a && b );
	EXPECT_TRUE( a->is_object() && a->empty() );
	// The empty path is not cached: two callers must not end up sharing one object.
	EXPECT_NE( a.get(), b.get() );
}

TEST( LabelDict, FileIsReadOnceAndShared )
{
	const std::string path = kxtest::tempDir( "labels" ) + "/labels.json";
	kxtest::fileWrite( path, R"({"0": "person", "1": "cat"})" );
	const auto first = registry().dictionaryGet( path );
	EXPECT_EQ( ( *first )[ "1" ], "cat" );

	// Once cached, the file on disk is not read again.
	kxtest::fileWrite( path, R"({"0": "changed"})" );
	const auto second = registry().dictionaryGet( path );
	EXPECT_EQ( first.get(), second.get() );

	// After erase a holder keeps the old dictionary and the next fetch reads anew.
	registry().dictionaryErase( path );
	EXPECT_EQ( ( *first )[ "0" ], "person" );
	const auto third = registry().dictionaryGet( path );
	// first still holds the old dictionary, so its address cannot be reused and the comparison is
	// reliable.
	EXPECT_NE( third.get(), first.get() );
	EXPECT_EQ( ( *third )[ "0" ], "changed" );

	// Unknown paths are ignored; an empty path drops every entry.
	registry().dictionaryErase( path + ".unknown" );
	EXPECT_EQ( registry().dictionaryGet( path ).get(), third.get() );
	registry().dictionaryErase( "" );
	EXPECT_NE( registry().dictionaryGet( path ).get(), third.get() );
}

TEST( LabelDict, PathTextIsTheKey )
{
	const std::string dir = kxtest::tempDir( "labels" );
	kxtest::fileWrite( dir + "/l.json", R"({"3": "dog"})" );
	const auto absolute = registry().dictionaryGet( dir + "/l.json" );
	const auto other = registry().dictionaryGet( dir + "/./l.json" );
	// The registry does not normalise paths: two spellings of one file make two entries with equal
	// content.
	EXPECT_NE( absolute.get(), other.get() );
	EXPECT_EQ( *absolute, *other );
}

TEST( LabelDict, FailuresCacheNothing )
{
	const std::string dir = kxtest::tempDir( "labels" );
	struct Case
	{
		const char *file;
		const char *content;  // null: no file at all
		// How the message must begin; the text after it is not compared.
		std::string head;
	};
	const Case cases[] = {
		{ "missing.json", nullptr, "[ERROR]File reading failure\nError reading file " + dir + "/missing.json\n" },
		{ "bad.json", "{\"1\": ", "[ERROR]Parsing error\n" },
		{ "array.json", "[\"cat\"]", "[ERROR]Execution failed\nCondition 'dict.is_object() is true' is not met: "
			"dict.is_object() is false\n" },
	};
	for( const auto &c : cases )
	{
		const std::string path = dir + "/" + c.file;
		if( c.content )
			kxtest::fileWrite( path, c.content );
		const std::string what = kxtest::whatOf< KXException >( [&] { registry().dictionaryGet( path ); } );
		// rfind from position 0 can match only at the start, so this tests for a prefix.
		EXPECT_EQ( what.rfind( c.head, 0 ), 0u ) << what;

		// Fixed on disk, the next call reads the file again.
		kxtest::fileWrite( path, R"({"1": "fixed"})" );
		// A failed load must leave no entry behind, or this call would not see the new content.
		EXPECT_EQ( ( *registry().dictionaryGet( path ) )[ "1" ], "fixed" ) << c.file;
	}
}

TEST( LabelDict, ConcurrentFirstRequestsShareOneDictionary )
{
	const std::string path = kxtest::tempDir( "labels" ) + "/l.json";
	kxtest::fileWrite( path, R"({"0": "a"})" );
	// Sized before the threads start, so each writes its own element without a lock and nothing is
	// reallocated.
	std::vector< ClassLabelsRegistry::Dictionary > got( 8 );
	std::vector< std::thread > threads;
	for( size_t i = 0; i < got.size(); i++ )
		threads.emplace_back( [&, i] { got[ i ] = registry().dictionaryGet( path ); } );
	// Joining first makes the results visible to this thread before they are compared.
	for( auto &t : threads )
		t.join();
	for( const auto &d : got )
		EXPECT_EQ( d.get(), got[ 0 ].get() );
}
