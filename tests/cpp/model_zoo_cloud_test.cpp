// Cloud model zoo with the archive download faked by a subclass: installation, freshness, what a
// reinstall drops, failures, refused names, eviction, concurrent requests and the private folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "Core/PrePostProcessors/kx_label_dict.h"
#include "Core/Runtime/kx_agent_cache.h"
#include "Core/ModelZoo/kx_model_zoo_cloud.h"
#include "Core/Runtime/kx_resource_allocator.h"
#include "Core/Runtime/kx_runtime_agent_if.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_file_helper.h"
#include "Utilities/kx_http_client.h"
#include "support/kx_test_support.h"
#include "support/kx_test_zip.h"

using namespace KX;
namespace fs = std::filesystem;

namespace
{

const std::string kUrl = "http://127.0.0.1:1";
const std::string kHostFolder = "127.0.0.1%3A1";

// The files of a package named `model` with checksum `checksum`; the model file has `binSize` bytes.
std::vector< kxtest::Entry > package( const std::string &model, const std::string &checksum,
	const std::string &label = "cat", size_t binSize = 1000 )
{
	const json params = { { "ConfigVersion", 8 }, { "Checksum", checksum },
		{ "DEVICE", { { { "DeviceType", "DUMMY" }, { "RuntimeAgent", "DUMMY" } } } },
		{ "MODEL_PARAMETERS",
			{ { { "ModelPath", "/far/" + model + ".bin" }, { "ModelInputW", 4 }, { "ModelInputH", 3 }, { "ModelInputC", 2 },
				{ "ModelInputN", 1 } } } },
		{ "POST_PROCESS", { { { "LabelsPath", "labels.json" } } } } };
	return { { model + ".json", params.dump() }, { model + ".bin", std::string( binSize, 'b' ) },
		{ "labels.json", json( { { "0", label } } ).dump() } };
}

// A cloud zoo whose service is a map of packages; counts freshness queries and downloads.
class FakeCloudZoo : public ModelZooCloud
{
public:
	explicit FakeCloudZoo( const std::string &suffix, bool processPrivate = false ) :
		ModelZooCloud( processPrivate, suffix )
	{}

	void serve( const std::string &name, std::vector< kxtest::Entry > files, const std::string &checksum )
	{
		std::lock_guard< std::mutex > lock( m_serveMutex );
		m_packages[ name ] = { std::move( files ), checksum };
	}

	bool modelArchiveDownload( const std::string &, const std::string &, const std::string &name,
		const std::string &checksum, const fs::path &archivePath ) override
	{
		std::pair< std::vector< kxtest::Entry >, std::string > served;
		{
			std::lock_guard< std::mutex > lock( m_serveMutex );
			served = m_packages.at( name );
		}
		if( !checksum.empty() )
		{
			checks++;
			if( checksum == served.second )
				return false;
		}
		downloads++;
		downloading = true;
		std::this_thread::sleep_for( delay );
		kxtest::zipWrite( archivePath.string(), served.first );
		return true;
	}

	void limitSet( size_t bytes ) { m_sizeLimit = bytes; }
	ModelMap &table() { return m_models; }
	std::mutex &tableMutex() { return m_mutex; }
	size_t totalSize() { return m_totalSize; }

	std::atomic< int > checks{ 0 };
	std::atomic< int > downloads{ 0 };
	std::atomic< bool > downloading{ false };
	std::chrono::milliseconds delay{ 0 };

private:
	std::mutex m_serveMutex;
	std::map< std::string, std::pair< std::vector< kxtest::Entry >, std::string > > m_packages;
};

// Resolves `name` with the cloud address and optional overrides.
ModelParamsWriter resolve( FakeCloudZoo &zoo, const std::string &name, json config = json::object() )
{
	config[ "CloudURL" ] = kUrl;
	const ModelParamsReadAccess view( config );
	return zoo.modelInfoGet( name, view );
}

fs::path modelDirOf( FakeCloudZoo &zoo, const std::string &name )
{
	return zoo.cacheDirGet() / ModelZooCloud::modelNameEncode( name, kUrl );
}

std::string suffixUnique( const std::string &tag )
{
	static int counter = 0;
	return tag + "_" + std::to_string( ::getpid() ) + "_" + std::to_string( ++counter );
}

// The folder suffix a zoo was made with: another zoo with it shares the cache folder.
std::string suffixOf( FakeCloudZoo &zoo )
{
	const std::string dir = zoo.cacheDirGet().string();
	return dir.substr( dir.rfind( "cloud_zoo_cache." ) + std::string( "cloud_zoo_cache." ).size() );
}

TEST( ModelZooCloudNames, KindsSplitsAndEncoding )
{
	const std::pair< std::string, int > kinds[] = { { "m", 0 }, { "a/b/c", 1 }, { "a//b", 1 }, { "/a/b", 1 }, { "//", 1 },
		{ "", -1 }, { "a/b", -1 }, { "a/b/c/d", -1 }, { "/", -1 } };
	for( const auto &k : kinds )
		EXPECT_EQ( ModelZooCloud::modelTypeDeduce( k.first ), k.second ) << k.first;

	using Parts = std::tuple< std::string, std::string, std::string >;
	EXPECT_EQ( ModelZooCloud::modelNameSplit( "o/z/m" ), Parts( "o", "z", "m" ) );
	EXPECT_EQ( ModelZooCloud::modelNameSplit( "o//m" ), Parts( "o", "", "m" ) );
	EXPECT_EQ( ModelZooCloud::modelNameSplit( "o/z/m/x" ), Parts( "o", "z", "m" ) );

	EXPECT_EQ( ModelZooCloud::modelNameEncode( "o/z/m", "http://127.0.0.1:8/p" ), "127.0.0.1%3A8%2Fp/o/z/m" );
	EXPECT_EQ( ModelZooCloud::modelNameEncode( "o r/z/m+1", "host" ), "host/o%20r/z/m%2B1" );
	// Credentials never name a folder.
	EXPECT_EQ( ModelZooCloud::modelNameEncode( "o/z/m", "https://user:secret@host:9" ), "host%3A9/o/z/m" );
}

TEST( ModelZooCloud, CacheFolderNames )
{
	const std::string appdata = FileHelper::appdata_kx_dir();
	EXPECT_EQ( ModelZooCloud( false, "8778" ).cacheDirGet(), appdata + "cloud_zoo_cache.8778" );
	EXPECT_EQ( ModelZooCloud( false, ".x" ).cacheDirGet(), appdata + "cloud_zoo_cache.x" );
	EXPECT_EQ( ModelZooCloud( false, "" ).cacheDirGet(), appdata + "cloud_zoo_cache" );
	EXPECT_EQ( ModelZooCloud( true, "" ).cacheDirGet(), appdata + "cloud_zoo_cache.local." + std::to_string( ::getpid() ) );
}

TEST( ModelZooCloud, FirstRequestInstallsLaterOnesCheckFreshness )
{
	FakeCloudZoo zoo( suffixUnique( "install" ) );
	zoo.serve( "org/zoo/m1", package( "m1", "c1" ), "c1" );

	ModelParamsWriter first = resolve( zoo, "org/zoo/m1", { { "DEVICE", { { { "DeviceMask", 3 } } } } } );
	EXPECT_EQ( zoo.checks, 0 );
	EXPECT_EQ( zoo.downloads, 1 );
	EXPECT_EQ( first.CloudModelName_get( 0 ), "org/zoo/m1" );
	EXPECT_EQ( first.DeviceMask_get( 0 ), 3u );
	const fs::path dir = modelDirOf( zoo, "org/zoo/m1" );
	EXPECT_EQ( dir, zoo.cacheDirGet() / kHostFolder / "org" / "zoo" / "m1" );
	EXPECT_EQ( first.ModelPath_get( 0 ), ( dir / "m1.bin" ).string() );
	EXPECT_EQ( first.LabelsPath_get( 0 ), ( dir / "labels.json" ).string() );
	std::set< std::string > files;
	for( const auto &e : fs::directory_iterator( dir ) )
		files.insert( e.path().filename().string() );
	EXPECT_EQ( files, ( std::set< std::string >{ "labels.json", "m1.bin", "m1.json" } ) );

	// The stored collection keeps no override.
	ModelParamsWriter current = resolve( zoo, "org/zoo/m1" );
	EXPECT_EQ( zoo.checks, 1 );
	EXPECT_EQ( zoo.downloads, 1 );
	EXPECT_FALSE( current.DeviceMask_exist( 0 ) );

	zoo.serve( "org/zoo/m1", package( "m1", "c2" ), "c2" );
	EXPECT_EQ( resolve( zoo, "org/zoo/m1" ).jsonGet().at( "Checksum" ), "c2" );
	EXPECT_EQ( zoo.checks, 2 );
	EXPECT_EQ( zoo.downloads, 2 );

	// A later zoo on the same folder finds the package under the same key.
	FakeCloudZoo again( suffixOf( zoo ) );
	again.rescanModelZooDir();
	again.serve( "org/zoo/m1", package( "m1", "c2" ), "c2" );
	EXPECT_EQ( resolve( again, "org/zoo/m1" ).jsonGet().at( "Checksum" ), "c2" );
	EXPECT_EQ( again.downloads, 0 );
	EXPECT_EQ( again.checks, 1 );
}

TEST( ModelZooCloud, ReinstallDropsCachedLabelsAndAgents )
{
	FakeCloudZoo zoo( suffixUnique( "reinstall" ) );
	zoo.serve( "org/zoo/m1", package( "m1", "c1", "cat" ), "c1" );
	const ModelParamsWriter params = resolve( zoo, "org/zoo/m1" );
	const std::string labels = params.LabelsPath_get( 0 );
	EXPECT_EQ( ClassLabelsRegistry::instance().dictionaryGet( labels )->at( "0" ), "cat" );

	auto &cache = CoreAgentCache::instance();
	const CoreAgentCache::CacheKey key{ "DUMMY", "DUMMY", 1, std::hash< std::string >()( params.ModelPath_get( 0 ) ) };
	const size_t before = cache.size();
	ASSERT_TRUE( cache.agentAcquire( 1, key, params.jsonGet(), params.ModelPath_get( 0 ), -1 ) );
	cache.agentRelease( key );
	EXPECT_EQ( cache.size(), before + 1 );

	// A current package changes nothing.
	resolve( zoo, "org/zoo/m1" );
	EXPECT_EQ( cache.size(), before + 1 );

	zoo.serve( "org/zoo/m1", package( "m1", "c2", "dog" ), "c2" );
	resolve( zoo, "org/zoo/m1" );
	EXPECT_EQ( cache.size(), before );
	EXPECT_EQ( ClassLabelsRegistry::instance().dictionaryGet( labels )->at( "0" ), "dog" );
}

TEST( ModelZooCloud, ArchiveEntriesStayInsideTheModelFolder )
{
	FakeCloudZoo zoo( suffixUnique( "entries" ) );
	auto files = package( "m1", "c1" );
	files.push_back( { "../../evil", "x" } );
	files.push_back( { "/abs", "y" } );
	files.push_back( { "link", "/etc/hostname", kxtest::Kind::Link } );
	files.push_back( { "sub/m1.zip", "not the archive" } );
	zoo.serve( "org/zoo/m1", files, "c1" );

	const ModelParamsWriter params = resolve( zoo, "org/zoo/m1" );
	const fs::path dir = modelDirOf( zoo, "org/zoo/m1" );
	EXPECT_EQ( params.ModelPath_get( 0 ), ( dir / "m1.bin" ).string() );
	EXPECT_TRUE( fs::exists( dir / "evil" ) );
	EXPECT_TRUE( fs::exists( dir / "abs" ) );
	EXPECT_FALSE( fs::exists( dir / "link" ) );
	EXPECT_FALSE( fs::exists( dir / "m1.zip" ) );
	for( const auto &e : fs::recursive_directory_iterator( zoo.cacheDirGet() ) )
		EXPECT_EQ( e.path().parent_path(), e.is_directory() ? e.path().parent_path() : dir ) << e.path();
	EXPECT_FALSE( fs::exists( zoo.cacheDirGet() / kHostFolder / "evil" ) );
}

TEST( ModelZooCloud, FailedInstallRemovesNewFolderAndIsRetried )
{
	FakeCloudZoo zoo( suffixUnique( "failure" ) );
	zoo.serve( "org/zoo/m1", { { "other.json", "{}" } }, "c1" );
	const std::string what = kxtest::whatOf< KXException >( [ & ] { resolve( zoo, "org/zoo/m1" ); } );
	EXPECT_NE( what.find( "AI server model zoo: Cannot find model parameters file m1.json in the downloaded model "
						  "archive for model org/zoo/m1 downloaded from " +
					 kUrl ),
		std::string::npos )
		<< what;
	EXPECT_FALSE( fs::exists( modelDirOf( zoo, "org/zoo/m1" ) ) );
	{
		std::lock_guard< std::mutex > lock( zoo.tableMutex() );
		const auto &entry = zoo.table().at( ModelZooCloud::modelNameEncode( "org/zoo/m1", kUrl ) );
		EXPECT_EQ( entry.status, ModelZooLocal::Invalid );
		EXPECT_EQ( entry.message, what );
	}

	// Not usable on this machine: the load message.
	auto noDevice = package( "m1", "c1" );
	json p = json::parse( noDevice[ 0 ].content );
	p[ "DEVICE" ][ 0 ][ "DeviceType" ] = "NOSUCH";
	noDevice[ 0 ].content = p.dump();
	zoo.serve( "org/zoo/m1", noDevice, "c1" );
	EXPECT_NE( kxtest::whatOf< KXException >( [ & ] { resolve( zoo, "org/zoo/m1" ); } )
				   .find( "AI server model zoo: Model 'org/zoo/m1' requires 'DUMMY/NOSUCH' device" ),
		std::string::npos );
	EXPECT_FALSE( fs::exists( modelDirOf( zoo, "org/zoo/m1" ) ) );

	// A file reference that names no file.
	p = json::parse( package( "m1", "c1" )[ 0 ].content );
	p[ "MODEL_PARAMETERS" ][ 0 ][ "ModelPath" ] = "sub/..";
	zoo.serve( "org/zoo/m1", { { "m1.json", p.dump() } }, "c1" );
	EXPECT_NE( kxtest::whatOf< KXException >( [ & ] { resolve( zoo, "org/zoo/m1" ); } )
				   .find( "AI server model zoo: Error loading model 'org/zoo/m1': " ),
		std::string::npos );
	EXPECT_FALSE( fs::exists( modelDirOf( zoo, "org/zoo/m1" ) ) );

	zoo.serve( "org/zoo/m1", package( "m1", "c1" ), "c1" );
	EXPECT_EQ( resolve( zoo, "org/zoo/m1" ).jsonGet().at( "Checksum" ), "c1" );
	EXPECT_EQ( zoo.checks, 0 );
	EXPECT_EQ( zoo.downloads, 4 );

	// A broken new package leaves the installed one in place.
	zoo.serve( "org/zoo/m1", { { "m1.bin", "new" } }, "c2" );
	EXPECT_NE( kxtest::whatOf< KXException >( [ & ] { resolve( zoo, "org/zoo/m1" ); } ).find( "Cannot find model parameters file" ),
		std::string::npos );
	EXPECT_EQ( kxtest::fileRead( ( modelDirOf( zoo, "org/zoo/m1" ) / "m1.bin" ).string() ), std::string( 1000, 'b' ) );
	EXPECT_TRUE( fs::exists( modelDirOf( zoo, "org/zoo/m1" ) / "m1.json" ) );
}

TEST( ModelZooCloud, RefusedNamesAndAddressesTouchNothing )
{
	FakeCloudZoo zoo( suffixUnique( "refused" ) );
	const std::string head = "[ERROR]Incorrect value of parameter\n";
	for( const std::string name : { "../z/m", "o/../m", "o//m", "./z/m", "o/z/..", "o/z/.", "/z/m", "o/z/", "a/b", "m" } )
		EXPECT_EQ( kxtest::lineAfter( kxtest::whatOf< KXException >( [ & ] { resolve( zoo, name ); } ), head ),
			"AI server model zoo: Invalid cloud model name: " + name );
	for( const std::string url : { "http://..", "http://.", "http://", "..", "https://user:pw@.." } )
	{
		const json config = { { "CloudURL", url } };
		const ModelParamsReadAccess view( config );
		const std::string what = kxtest::whatOf< KXException >( [ & ] { zoo.modelInfoGet( "org/zoo/m1", view ); } );
		EXPECT_EQ( kxtest::lineAfter( what, head ),
			"AI server model zoo: Invalid cloud zoo address: " + HttpClient::credentialsStrip( url ) );
		EXPECT_EQ( what.find( "pw@" ), std::string::npos );
	}
	// Without an address and without "kx.json".
	const json none = json::object();
	EXPECT_EQ( kxtest::lineAfter( kxtest::whatOf< KXException >( [ & ] { zoo.modelInfoGet( "org/zoo/m1", ModelParamsReadAccess( none ) ); } ),
				   head ),
		"AI server model zoo: No cloud zoo address is configured for model org/zoo/m1" );
	EXPECT_EQ( zoo.checks + zoo.downloads, 0 );
	EXPECT_FALSE( fs::exists( zoo.cacheDirGet() ) );
	EXPECT_TRUE( zoo.table().empty() );
}

TEST( ModelZooCloud, EvictsLeastRecentlyUsedFirst )
{
	FakeCloudZoo zoo( suffixUnique( "evict" ) );
	for( const std::string m : { "m1", "m2", "m3", "m4" } )
		zoo.serve( "org/zoo/" + m, package( m, "c" ), "c" );
	resolve( zoo, "org/zoo/m1" );
	const size_t one = zoo.totalSize();
	ASSERT_GT( one, 1000u );
	zoo.limitSet( one * 5 / 2 );

	resolve( zoo, "org/zoo/m2" );
	resolve( zoo, "org/zoo/m3" );  // over the limit: m1 goes
	EXPECT_FALSE( fs::exists( modelDirOf( zoo, "org/zoo/m1" ) ) );
	resolve( zoo, "org/zoo/m2" );  // renewed
	resolve( zoo, "org/zoo/m4" );  // over again: m3, the oldest now
	EXPECT_FALSE( fs::exists( modelDirOf( zoo, "org/zoo/m3" ) ) );
	EXPECT_TRUE( fs::exists( modelDirOf( zoo, "org/zoo/m2" ) ) );
	EXPECT_TRUE( fs::exists( modelDirOf( zoo, "org/zoo/m4" ) ) );
	EXPECT_EQ( zoo.table().size(), 2u );
	EXPECT_EQ( zoo.totalSize(), 2 * one );

	// The requesting model stays even alone above the limit; so does an entry in Downloading.
	zoo.limitSet( 1 );
	{
		std::lock_guard< std::mutex > lock( zoo.tableMutex() );
		zoo.table().at( ModelZooCloud::modelNameEncode( "org/zoo/m2", kUrl ) ).status = ModelZooLocal::Downloading;
		zoo.table().at( ModelZooCloud::modelNameEncode( "org/zoo/m4", kUrl ) ).status = ModelZooLocal::Downloading;
		zoo.zooCleanup();
		EXPECT_EQ( zoo.table().size(), 2u );
		zoo.table().at( ModelZooCloud::modelNameEncode( "org/zoo/m2", kUrl ) ).status = ModelZooLocal::Ready;
		zoo.zooCleanup();
		EXPECT_EQ( zoo.table().size(), 1u );
		zoo.table().at( ModelZooCloud::modelNameEncode( "org/zoo/m4", kUrl ) ).status = ModelZooLocal::Ready;
	}
	EXPECT_FALSE( fs::exists( modelDirOf( zoo, "org/zoo/m2" ) ) );
	resolve( zoo, "org/zoo/m4" );
	EXPECT_TRUE( fs::exists( modelDirOf( zoo, "org/zoo/m4" ) ) );
}

TEST( ModelZooCloud, ConcurrentFirstRequestsDownloadOnce )
{
	for( const bool rescan : { false, true } )
	{
		FakeCloudZoo zoo( suffixUnique( "concurrent" ) );
		zoo.serve( "org/zoo/m1", package( "m1", "c1" ), "c1" );
		zoo.delay = std::chrono::milliseconds( 1000 );
		std::string errors[ 2 ];
		std::thread requests[ 2 ];
		for( int i = 0; i < 2; i++ )
			requests[ i ] = std::thread( [ &, i ] {
				try
				{
					resolve( zoo, "org/zoo/m1" );
				}
				catch( const std::exception &e )
				{
					errors[ i ] = e.what();
				}
			} );
		if( rescan )
		{
			while( !zoo.downloading )
				std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
			zoo.rescanModelZooDir();
		}
		for( auto &t : requests )
			t.join();
		EXPECT_EQ( errors[ 0 ] + errors[ 1 ], "" );
		EXPECT_EQ( zoo.downloads, 1 ) << "rescan " << rescan;
		EXPECT_EQ( zoo.checks, 1 ) << "rescan " << rescan;
	}
}

TEST( ModelZooCloud, PrivateFolderIsRemovedByItsOwnerOnly )
{
	auto zoo = std::make_unique< FakeCloudZoo >( "", true );
	zoo->serve( "org/zoo/m1", package( "m1", "c1" ), "c1" );
	resolve( *zoo, "org/zoo/m1" );
	const fs::path dir = zoo->cacheDirGet();
	ASSERT_TRUE( fs::exists( dir ) );

	const pid_t child = fork();
	ASSERT_GE( child, 0 );
	if( child == 0 )
	{
		zoo.reset();
		_exit( 0 );
	}
	int status = 0;
	ASSERT_EQ( waitpid( child, &status, 0 ), child );
	EXPECT_TRUE( WIFEXITED( status ) && WEXITSTATUS( status ) == 0 );
	EXPECT_TRUE( fs::exists( dir ) );

	zoo.reset();
	EXPECT_FALSE( fs::exists( dir ) );

	// A shared zoo's folder stays.
	FakeCloudZoo shared( suffixUnique( "shared" ) );
	shared.serve( "org/zoo/m1", package( "m1", "c1" ), "c1" );
	resolve( shared, "org/zoo/m1" );
	const fs::path sharedDir = shared.cacheDirGet();
	{
		FakeCloudZoo gone( suffixOf( shared ) );
	}
	EXPECT_TRUE( fs::exists( sharedDir ) );
}

}  // namespace
