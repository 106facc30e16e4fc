#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "Core/Runtime/kx_agent_cache.h"
#include "Core/ModelZoo/kx_model_zoo_cloud.h"
#include "Core/ModelZoo/kx_model_zoo_keeper.h"
#include "Core/ModelZoo/kx_model_zoo_local.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_file_helper.h"
#include "support/kx_test_support.h"

using namespace KX;
namespace fs = std::filesystem;

namespace
{

const std::string kErrorHead = "[ERROR]Incorrect value of parameter\n";

std::string packageText( int threadPackSize = 3 )
{
	return json{ { "ConfigVersion", 8 }, { "Checksum", "c1" },
		{ "DEVICE", { { { "DeviceType", "DUMMY" }, { "ThreadPackSize", threadPackSize } } } },
		{ "MODEL_PARAMETERS",
			{ { { "ModelPath", "m.bin" }, { "ModelInputW", 1 }, { "ModelInputH", 1 }, { "ModelInputC", 1 },
				{ "ModelInputN", 1 } } } } }
		.dump();
}

// A zoo folder holding the packages named, registered with the keeper and scanned.
ModelZooKeeper::ModelZooLocalPtr zooWith( const std::string &dir, const std::vector< std::string > &names )
{
	for( const auto &n : names )
		kxtest::fileWrite( dir + "/" + n + "/" + n + ".json", packageText() );
	auto zoo = ModelZooKeeper::instance().localZooGet( dir );
	zoo->rescanModelZooDir();
	return zoo;
}

std::set< std::string > namesOf( ModelZooLocal &zoo )
{
	std::set< std::string > names;
	for( const auto &entry : zoo.modelListGet() )
		names.insert( entry.at( "name" ).get< std::string >() );
	return names;
}

// The error message line of what `fn` raises.
template< typename Fn >
std::string messageOf( Fn &&fn )
{
	return kxtest::lineAfter( kxtest::whatOf< KXException >( fn ), kErrorHead );
}

}  // namespace

TEST( ModelZooKeeperTest, LocalZoosAreKeyedByTheFolderText )
{
	const std::string dir = kxtest::tempDir( "zoo" );
	auto &keeper = ModelZooKeeper::instance();
	auto zoo = keeper.localZooGet( dir );
	EXPECT_EQ( keeper.localZooGet( dir ), zoo );
	EXPECT_NE( keeper.localZooGet( dir + "/." ), zoo );
	EXPECT_EQ( zoo->zooDirGet(), fs::path( dir ) );
	EXPECT_TRUE( zoo->modelListGet().empty() ) << "created unscanned";
}

TEST( ModelZooKeeperTest, MalformedRequestsAreRefused )
{
	auto zoo = zooWith( kxtest::tempDir( "zoo" ), { "m" } );
	ModelZooKeeper::ModelZooCloudPtr cloud;  // never reached
	struct Case
	{
		json request;
		std::string message;
	};
	const std::vector< Case > cases = {
		{ json::object(), "Model name in not specified" },
		{ json::array( { "m" } ), "Model name in not specified" },
		{ "m", "Model name in not specified" },
		{ { { "config", json::object() } }, "Model name in not specified" },
		{ { { "name", "" } }, "Ill-formed model name (neither local, nor cloud): " },
		{ { { "name", "a/b" } }, "Ill-formed model name (neither local, nor cloud): a/b" },
		{ { { "name", "a/b/c/d" } }, "Ill-formed model name (neither local, nor cloud): a/b/c/d" },
		{ { { "name", "/" } }, "Ill-formed model name (neither local, nor cloud): /" },
		{ { { "name", "none" } }, "AI server model zoo: Cannot find the model in the model zoo with name = none" },
	};
	for( const auto &c : cases )
		EXPECT_EQ( messageOf( [ & ] { ModelZooKeeper::modelInfoGet( c.request, zoo, cloud ); } ), c.message )
			<< c.request.dump();
	EXPECT_THROW( ModelZooKeeper::modelInfoGet( { { "name", 5 } }, zoo, cloud ), json::type_error );
}

TEST( ModelZooKeeperTest, NonEmptyConfigIsMergedIntoACopy )
{
	auto zoo = zooWith( kxtest::tempDir( "zoo" ), { "m" } );
	ModelZooKeeper::ModelZooCloudPtr cloud;
	const json merged = { { "DEVICE", { { { "ThreadPackSize", 1 }, { "DeviceType", "other" } } } } };
	struct Case
	{
		json config;
		unsigned long threadPackSize;
	};
	const std::vector< Case > cases = {
		{ nullptr, 3 },
		{ json::object(), 3 },
		{ json::array(), 3 },
		{ "text", 3 },
		{ 0, 3 },
		{ false, 3 },
		{ merged, 1 },
		{ json::array( { merged } ), 3 },
	};
	for( const auto &c : cases )
	{
		const auto params = ModelZooKeeper::modelInfoGet( { { "name", "m" }, { "config", c.config } }, zoo, cloud );
		EXPECT_EQ( params.ThreadPackSize_get( 0 ), c.threadPackSize ) << c.config.dump();
		EXPECT_EQ( params.DeviceType_get( 0 ), "DUMMY" ) << "not an overridable parameter";
	}
	EXPECT_EQ( ModelZooKeeper::modelInfoGet( { { "name", "m" } }, zoo, cloud ).ThreadPackSize_get( 0 ), 3u )
		<< "the stored collection stays";
}

TEST( ModelZooKeeperTest, ManageRescansWhenAskedAndRepliesNull )
{
	const std::string dir = kxtest::tempDir( "zoo" );
	auto zoo = zooWith( dir, { "a" } );
	auto &keeper = ModelZooKeeper::instance();
	kxtest::fileWrite( dir + "/b/b.json", packageText() );
	for( const json &ignored : { json::object(), json( "rescan" ), json::array( { "rescan" } ), json(),
			 json{ { "Rescan", true } } } )
	{
		EXPECT_TRUE( keeper.zooManage( ignored ).is_null() );
		EXPECT_EQ( namesOf( *zoo ), std::set< std::string >{ "a" } ) << ignored.dump();
	}
	EXPECT_TRUE( keeper.zooManage( { { "rescan", false } } ).is_null() );
	EXPECT_EQ( namesOf( *zoo ), ( std::set< std::string >{ "a", "b" } ) );
}

TEST( ModelZooKeeperTest, ManageRescanDropsCachedAgents )
{
	auto &cache = CoreAgentCache::instance();
	const CoreAgentCache::CacheKey key{ "DUMMY", "DUMMY", 1, 42 };
	ASSERT_TRUE( cache.agentAcquire( 1, key, json::object(), "model.bin", 10000 ) );
	ASSERT_TRUE( cache.agentRelease( key ) );
	ASSERT_EQ( cache.size(), 1u );
	ModelZooKeeper::instance().zooManage( json::object() );
	EXPECT_EQ( cache.size(), 1u );
	ModelZooKeeper::instance().zooManage( { { "rescan", nullptr } } );
	EXPECT_EQ( cache.size(), 0u );
}

// Zoos "<dir>/a" and "<dir>/b"; "a" is gone when the command runs, "b" gained a package.
KX_CHILD_SCENARIO( manageStopsAtAFailedRescan )
{
	const std::string dir = args.at( 0 );
	auto a = zooWith( dir + "/a", { "m" } );
	auto b = zooWith( dir + "/b", { "m" } );
	fs::remove_all( dir + "/a" );
	kxtest::fileWrite( dir + "/b/n/n.json", packageText() );
	try
	{
		ModelZooKeeper::instance().zooManage( { { "rescan", true } } );
		return 1;
	}
	catch( const fs::filesystem_error & )
	{
	}
	if( namesOf( *a ) != std::set< std::string >{ "m" } )
		return 2;
	return namesOf( *b ) == std::set< std::string >{ "m" } ? 0 : 3;
}

TEST( ModelZooKeeperTest, FailedRescanEndsTheCommand )
{
	kxtest::Child child( "manageStopsAtAFailedRescan", { kxtest::tempDir( "zoos" ) } );
	EXPECT_EQ( child.wait(), 0 ) << child.outputRest();
}

// A server's zoos opened on a missing folder "<dir>/missing", and again on "<dir>/served" after
// that folder, opened by a server that still holds its zoo, was removed. Prints each failed check.
KX_CHILD_SCENARIO( serverZoosOfFailedOpens )
{
	const std::string dir = args.at( 0 );
	auto &keeper = ModelZooKeeper::instance();
	int failed = 0;
	const auto check = [ & ]( bool ok, const char *what ) {
		if( ok )
			return;
		printf( "failed: %s\n", what );
		failed++;
	};
	const auto raises = []( const std::function< void() > &fn ) {
		return kxtest::whatOf< std::exception >( fn ) != "<no exception>";
	};
	kxtest::fileWrite( dir + "/served/m/m.json", packageText() );
	const auto served = keeper.serverZoosOpen( dir + "/served", 1 ).first;
	check( namesOf( *served ) == std::set< std::string >{ "m" }, "the opened zoo is scanned" );

	check( raises( [ & ] { keeper.serverZoosOpen( dir + "/missing", 1 ); } ), "an open of a missing folder raises" );
	check( !raises( [ & ] { keeper.zooManage( { { "rescan", true } } ); } ), "a rescan after the failed open" );

	fs::remove_all( dir + "/served" );
	check( raises( [ & ] { keeper.serverZoosOpen( dir + "/served", 1 ); } ), "an open of a removed folder raises" );
	check( keeper.localZooGet( dir + "/served" ) == served, "the zoo held by a server stays" );
	check( raises( [ & ] { keeper.zooManage( { { "rescan", true } } ); } ), "the rescan of a removed folder" );
	return failed;
}

TEST( ModelZooKeeperTest, AFailedServerOpenLeavesOnlyZoosStillHeld )
{
	kxtest::Child child( "serverZoosOfFailedOpens", { kxtest::tempDir( "zoos" ) } );
	const std::string output = child.outputRest();
	EXPECT_EQ( child.wait(), 0 ) << output;
}

// Prints the cache folder of the zoo that each port asked for gets.
KX_CHILD_SCENARIO( cloudZooOfPorts )
{
	( void )args;
	auto &keeper = ModelZooKeeper::instance();
	auto first = keeper.cloudZooGet( 8778 );
	auto second = keeper.cloudZooGet( 9000 );
	auto lower = keeper.cloudZooGet( 80 );
	printf( "%s\n%d\n", first->cacheDirGet().c_str(), int( first == second && first == lower ) );
	return 0;
}

TEST( ModelZooKeeperTest, EveryPortSharesTheFirstCloudZoo )
{
	kxtest::Child child( "cloudZooOfPorts" );
	EXPECT_EQ( child.lineRead(), FileHelper::appdata_kx_dir() + "cloud_zoo_cache.8778" );
	EXPECT_EQ( child.lineRead(), "1" );
	EXPECT_EQ( child.wait(), 0 );
}

// Resolves cloud model "org/zoo/m1" with the "config" given as JSON text in args[0], for a
// remote peer when args[1] is "remote"; prints the error message line.
KX_CHILD_SCENARIO( cloudResolve )
{
	const json request = { { "name", "org/zoo/m1" }, { "config", json::parse( args.at( 0 ) ) } };
	auto &keeper = ModelZooKeeper::instance();
	auto local = keeper.localZooGet( "." );
	auto cloud = keeper.cloudZooGet( 1 );
	try
	{
		ModelZooKeeper::modelInfoGet( request, local, cloud, args.at( 1 ) != "remote" );
		printf( "resolved\n" );
	}
	catch( const KXException &e )
	{
		const std::string what = e.what();
		const auto start = what.find( '\n' ) + 1;
		printf( "%s\n", what.substr( start, what.find( '\n', start ) - start ).c_str() );
	}
	return 0;
}

TEST( ModelZooKeeperTest, RemotePeersNameOnlyConfiguredCloudAddresses )
{
	// Nothing listens on these ports: an address that passes the check fails in the download.
	const std::string u1 = "http://127.0.0.1:1", u2 = "http://127.0.0.1:2", other = "http://127.0.0.1:3";
	const std::string cwd = kxtest::tempDir( "cwd" );
	kxtest::fileWrite( cwd + "/kx.json", json{ { "cloud_zoo_url", u1 }, { "cloud_zoo_allowed_urls", { u2 } } }.dump() );
	const std::string refused = "AI server model zoo: Cloud zoo address '" + other + "' is not allowed for remote clients";
	const std::string failed = "AI server model zoo: Error downloading cloud model org/zoo/m1 from ";
	struct Case
	{
		json config;
		std::string peer;
		std::string message;  // the start of the printed line
	};
	const std::vector< Case > cases = {
		{ { { "CloudURL", other } }, "remote", refused },
		{ { { "CloudURL", "http://user:secret@127.0.0.1:3" } }, "remote",
			"AI server model zoo: Cloud zoo address 'http://127.0.0.1:3' is not allowed for remote clients" },
		{ { { "CloudURL", u1 + "/" } }, "remote", "AI server model zoo: Cloud zoo address '" + u1 + "/' is not allowed" },
		{ { { "CloudURL", u1 } }, "remote", failed + u1 },
		{ { { "CloudURL", u2 } }, "remote", failed + u2 },
		{ json::object(), "remote", failed + u1 },
		{ nullptr, "remote", failed + u1 },
		{ { { "CloudURL", other } }, "local", failed + other },
	};
	for( const auto &c : cases )
	{
		kxtest::ChildOptions options;
		options.cwd = cwd;
		kxtest::Child child( "cloudResolve", { c.config.dump(), c.peer }, options );
		const std::string line = child.lineRead();
		EXPECT_EQ( line.rfind( c.message, 0 ), 0u ) << c.config.dump() << " " << c.peer << ": " << line;
		EXPECT_EQ( line.find( "secret" ), std::string::npos ) << line;
		EXPECT_EQ( child.wait(), 0 );
	}
}
