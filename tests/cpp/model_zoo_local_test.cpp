#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "Core/ModelZoo/kx_model_zoo_local.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_trace.h"
#include "support/kx_test_support.h"
#include "support/kx_trace_test_support.h"

using namespace KX;
namespace fs = std::filesystem;

KX_TRACE_GROUP( CoreModelZoo );

namespace
{

const std::string kErrorHead = "[ERROR]Incorrect value of parameter\n";

// A package's parameter document on the simulated device; `change` edits it before writing.
json packageParams( const std::function< void( json & ) > &change = {} )
{
	json p = { { "ConfigVersion", 8 }, { "Checksum", "c1" },
		{ "DEVICE", { { { "DeviceType", "DUMMY" }, { "RuntimeAgent", "DUMMY" } } } },
		{ "MODEL_PARAMETERS",
			{ { { "ModelPath", "/elsewhere/abc.bin" }, { "ModelInputW", 4 }, { "ModelInputH", 3 }, { "ModelInputC", 2 },
				{ "ModelInputN", 1 } } } } };
	if( change )
		change( p );
	return p;
}

void packageWrite( const std::string &path, const json &params = packageParams() )
{
	kxtest::fileWrite( path, params.dump() );
}

std::set< std::string > namesOf( ModelZooLocal &zoo )
{
	std::set< std::string > names;
	for( const auto &entry : zoo.modelListGet() )
		names.insert( entry.at( "name" ).get< std::string >() );
	return names;
}

// Gives tests the table of a zoo.
class ZooProbe : public ModelZooLocal
{
public:
	using ModelZooLocal::ModelZooLocal;
	ModelMap &table() { return m_models; }
	size_t totalSize() { return m_totalSize; }
};

}  // namespace

TEST( ModelZooLocalTest, NameHashFollowsTheMultiplyShiftAlgorithm )
{
	EXPECT_EQ( ModelZooLocal::modelNameHash( "abc" ), 3663726644998027833ULL );
	EXPECT_EQ( ModelZooLocal::modelNameHash( "" ), 6142509188972423790ULL );
	// Every tail length and more than one full block; libstdc++'s string hash is the same algorithm.
	std::string name;
	for( int n = 0; n < 20; n++, name += char( 'a' + n * 7 % 26 ) )
		EXPECT_EQ( ModelZooLocal::modelNameHash( name ), std::hash< std::string >()( name ) ) << name;
	EXPECT_EQ( ModelZooLocal::modelNameHash( "\xff\x80 m" ), std::hash< std::string >()( "\xff\x80 m" ) );
}

TEST( ModelZooLocalTest, CompletePackageIsListedWithResolvedParameters )
{
	const std::string dir = kxtest::tempDir( "zoo" );
	packageWrite( dir + "/abc/abc.json" );
	kxtest::fileWrite( dir + "/abc/abc.bin", "12345" );

	ModelZooLocal zoo( dir, false );
	EXPECT_TRUE( zoo.modelListGet().empty() ) << "not scanned before the first rescan";
	zoo.rescanModelZooDir();
	const auto list = zoo.modelListGet();
	ASSERT_EQ( list.size(), 1u );
	const json &e = list[ 0 ];
	const json expected = { { "name", "abc" }, { "id", 3663726644998027833ULL }, { "W", 4 }, { "H", 3 }, { "C", 2 },
		{ "N", 1 }, { "Postprocess", "None" }, { "DeviceType", "DUMMY" }, { "RuntimeAgent", "DUMMY" },
		{ "Quantized", false }, { "Pruned", false }, { "InputType", "Image" }, { "InputTensorLayout", "NHWC" },
		{ "InputColorSpace", "RGB" }, { "InputImageFormat", "JPEG" }, { "InputRawDataType", "KX_UINT8" } };
	json withoutParams = e;
	withoutParams.erase( "ModelParams" );
	EXPECT_EQ( withoutParams, expected );
	EXPECT_EQ( e.size(), 17u );
	EXPECT_TRUE( e.at( "id" ).is_number_unsigned() );

	const std::string text = e.at( "ModelParams" ).get< std::string >();
	EXPECT_NE( text.find( "\"ModelPath\":\"" + dir + "/abc/abc.bin\"" ), std::string::npos ) << text;
	EXPECT_EQ( text.find( ' ' ), std::string::npos ) << "compact text";
	// The full view: overridable parameters filled in with their defaults.
	EXPECT_EQ( json::parse( text ).at( "DEVICE" )[ 0 ].at( "ThreadPackSize" ), 2 );

	EXPECT_EQ( zoo.modelInfoGet( "abc" ).ModelPath_get( 0 ), dir + "/abc/abc.bin" );
}

TEST( ModelZooLocalTest, ListValuesComeFromTheirKeysAndFallbacks )
{
	const std::string dir = kxtest::tempDir( "zoo" );
	packageWrite( dir + "/m_pruned.json", packageParams( []( json &p ) {
		p[ "PRE_PROCESS" ] = { { { "InputW", 40 }, { "InputH", 30 }, { "InputC", 20 }, { "InputN", 10 },
			{ "InputType", "Audio" }, { "InputFmt", "NCHW" }, { "InputColorSpace", "BGR" }, { "InputImgFmt", "RAW" },
			{ "InputImgRawDataType", "KX_FLT" } } };
		p[ "POST_PROCESS" ] = { { { "OutputPostprocessType", "Classification" } } };
		p[ "MODEL_PARAMETERS" ][ 0 ][ "ModelQuantEn" ] = true;
	} ) );
	packageWrite( dir + "/Pruned.json", packageParams( []( json &p ) {
		p[ "PRE_PROCESS" ] = { { { "InputTensorLayout", "NCHW" }, { "InputRawDataType", "KX_INT8" } } };
		p[ "MODEL_PARAMETERS" ][ 0 ][ "ModelFmt" ] = "NHWC-model";
	} ) );
	packageWrite( dir + "/fmt.json", packageParams( []( json &p ) { p[ "MODEL_PARAMETERS" ][ 0 ][ "ModelFmt" ] = "NCHW"; } ) );

	ModelZooLocal zoo( dir, false );
	zoo.rescanModelZooDir();
	const auto list = zoo.modelListGet();
	ASSERT_EQ( list.size(), 3u );
	// Name order: "Pruned", "fmt", "m_pruned".
	EXPECT_EQ( list[ 0 ].at( "name" ), "Pruned" );
	EXPECT_EQ( list[ 0 ].at( "Pruned" ), false );
	EXPECT_EQ( list[ 0 ].at( "InputTensorLayout" ), "NCHW" );
	EXPECT_EQ( list[ 0 ].at( "InputRawDataType" ), "KX_INT8" );
	EXPECT_EQ( list[ 0 ].at( "W" ), 4 );
	EXPECT_EQ( list[ 1 ].at( "InputTensorLayout" ), "NCHW" ) << "ModelFmt is the last fallback";

	const json &m = list[ 2 ];
	EXPECT_EQ( m.at( "Pruned" ), true );
	EXPECT_EQ( m.at( "W" ), 40 );
	EXPECT_EQ( m.at( "H" ), 30 );
	EXPECT_EQ( m.at( "C" ), 20 );
	EXPECT_EQ( m.at( "N" ), 10 );
	EXPECT_EQ( m.at( "InputType" ), "Audio" );
	EXPECT_EQ( m.at( "InputTensorLayout" ), "NCHW" );
	EXPECT_EQ( m.at( "InputColorSpace" ), "BGR" );
	EXPECT_EQ( m.at( "InputImageFormat" ), "RAW" );
	EXPECT_EQ( m.at( "InputRawDataType" ), "KX_FLT" );
	EXPECT_EQ( m.at( "Postprocess" ), "Classification" );
	EXPECT_EQ( m.at( "Quantized" ), true );
}

TEST( ModelZooLocalTest, ListFailsWhenAnInputSizeIsMissing )
{
	const std::string dir = kxtest::tempDir( "zoo" );
	packageWrite( dir + "/m.json", packageParams( []( json &p ) { p[ "MODEL_PARAMETERS" ][ 0 ].erase( "ModelInputH" ); } ) );
	ModelZooLocal zoo( dir, false );
	zoo.rescanModelZooDir();
	const std::string what = kxtest::whatOf< KXException >( [ & ] { zoo.modelListGet(); } );
	EXPECT_NE( what.find( "Incorrect JSON configuration: parameter 'ModelInputH'" ), std::string::npos ) << what;
}

TEST( ModelZooLocalTest, OnlyUsablePackagesAreListed )
{
	const std::string dir = kxtest::tempDir( "zoo" );
	packageWrite( dir + "/good/good.json" );
	packageWrite( dir + "/upper/m.JSON" );
	packageWrite( dir + "/xpu/xpu.json", packageParams( []( json &p ) { p[ "DEVICE" ][ 0 ] = { { "DeviceType", "XPU" } }; } ) );
	packageWrite( dir + "/nosum/nosum.json", packageParams( []( json &p ) { p.erase( "Checksum" ); } ) );
	packageWrite( dir + "/nover/nover.json", packageParams( []( json &p ) { p.erase( "ConfigVersion" ); } ) );
	kxtest::fileWrite( dir + "/broken/broken.json", "{ not json" );
	kxtest::fileWrite( dir + "/array/array.json", "[1, 2]" );
	kxtest::fileWrite( dir + "/other/readme.txt", "text" );
	fs::create_directories( dir + "/folder.json" );
	fs::create_symlink( dir + "/good/good.json", dir + "/other/n.json" );
	fs::create_symlink( dir + "/nowhere.json", dir + "/other/dangling.json" );

	ModelZooLocal zoo( dir, false );
	zoo.rescanModelZooDir();
	EXPECT_EQ( namesOf( zoo ), ( std::set< std::string >{ "good", "n" } ) );
	for( const std::string name : { "m", "xpu", "nosum", "nover", "broken", "array", "folder" } )
	{
		const std::string what = kxtest::whatOf< KXException >( [ & ] { zoo.modelInfoGet( name ); } );
		EXPECT_EQ( kxtest::lineAfter( what, kErrorHead ),
			"AI server model zoo: Cannot find the model in the model zoo with name = " + name );
		EXPECT_TRUE( std::regex_search( what, std::regex( kxtest::locationPattern( "kx_model_zoo_local.cpp",
														  "KX::ModelZooLocal::modelInfoGet" ) ) ) )
			<< what;
	}
	// A link resolves its files beside the link.
	EXPECT_EQ( zoo.modelInfoGet( "n" ).ModelPath_get( 0 ), dir + "/other/abc.bin" );
}

TEST( ModelZooLocalTest, FirstReadyPackageOfANameWins )
{
	const std::string dir = kxtest::tempDir( "zoo" );
	packageWrite( dir + "/a/m.json", packageParams( []( json &p ) { p[ "Checksum" ] = "first"; } ) );
	packageWrite( dir + "/b/m.json", packageParams( []( json &p ) { p[ "Checksum" ] = "second"; } ) );
	// The order the walk meets them in: a recursive listing in the file system's order.
	std::string first;
	for( const auto &entry : fs::recursive_directory_iterator( dir ) )
		if( entry.path().filename() == "m.json" && first.empty() )
			first = entry.path().parent_path().filename().string();

	ModelZooLocal zoo( dir, false );
	zoo.rescanModelZooDir();
	EXPECT_EQ( zoo.modelInfoGet( "m" ).Checksum_get( 0 ), first == "a" ? "first" : "second" );

	// An unusable package met first does not hold the name.
	const std::string firstDir = dir + "/" + first + "/m.json";
	packageWrite( firstDir, packageParams( []( json &p ) { p.erase( "Checksum" ); } ) );
	zoo.rescanModelZooDir();
	EXPECT_EQ( zoo.modelInfoGet( "m" ).Checksum_get( 0 ), first == "a" ? "second" : "first" );
}

TEST( ModelZooLocalTest, FileReferencesPointBesideTheParameterFile )
{
	const std::string dir = kxtest::tempDir( "zoo" );
	struct Case
	{
		const char *section;
		const char *key;
		std::string value;
		std::string expected;  // "" when the value stays as it was
	};
	const std::vector< Case > cases = {
		{ "MODEL_PARAMETERS", "ModelPath", "/elsewhere/x.bin", dir + "/p/x.bin" },
		{ "MODEL_PARAMETERS", "ModelPath", "sub/dir/x.bin", dir + "/p/x.bin" },
		{ "MODEL_PARAMETERS", "ModelPath", "x.bin", dir + "/p/x.bin" },
		{ "MODEL_PARAMETERS", "ModelPath", "", "" },
		{ "POST_PROCESS", "LabelsPath", "../labels.json", dir + "/p/labels.json" },
		{ "POST_PROCESS", "LabelsPath", "", "" },
		{ "POST_PROCESS", "PythonFile", "/a/b/post.py", dir + "/p/post.py" },
	};
	for( const auto &c : cases )
	{
		packageWrite( dir + "/p/p.json", packageParams( [ & ]( json &p ) { p[ c.section ][ 0 ][ c.key ] = c.value; } ) );
		const auto info = ModelZooLocal::modelFileLoad( dir + "/p/p.json", "p" );
		ASSERT_EQ( info.status, ModelZooLocal::Ready ) << info.message;
		EXPECT_EQ( info.params.jsonGet()[ c.section ][ 0 ][ c.key ], c.expected ) << c.key << " " << c.value;
	}
	// Absent references stay absent.
	packageWrite( dir + "/p/p.json" );
	const auto info = ModelZooLocal::modelFileLoad( dir + "/p/p.json", "p" );
	EXPECT_FALSE( info.params.jsonGet().contains( "POST_PROCESS" ) );
}

TEST( ModelZooLocalTest, LoadFailuresBecomeStatusAndMessage )
{
	const std::string dir = kxtest::tempDir( "zoo" );
	const std::string file = dir + "/p/p.json";
	struct Case
	{
		std::string name;
		std::function< void( json & ) > change;
		ModelZooLocal::ModelStatus status;
		std::string messageStart;
	};
	const std::string loading = "Error loading model 'p': ";
	const std::vector< Case > cases = {
		{ "no version", []( json &p ) { p.erase( "ConfigVersion" ); }, ModelZooLocal::Invalid,
			"'ConfigVersion' parameter is not specified for model 'p'" },
		{ "no checksum", []( json &p ) { p.erase( "Checksum" ); }, ModelZooLocal::Invalid,
			"'Checksum' parameter is not specified for model 'p'" },
		{ "no device", []( json &p ) { p[ "DEVICE" ][ 0 ] = { { "DeviceType", "XPU" } }; }, ModelZooLocal::NoDevice,
			"Model 'p' requires 'Default/XPU' device, but no such device is found in the system" },
		{ "unknown agent", []( json &p ) { p[ "DEVICE" ][ 0 ] = { { "DeviceType", "GPU" }, { "RuntimeAgent", "X" } }; },
			ModelZooLocal::NoDevice, "Model 'p' requires 'X/GPU' device" },
		{ "device type not a string", []( json &p ) { p[ "DEVICE" ][ 0 ][ "DeviceType" ] = 3; }, ModelZooLocal::Invalid,
			loading + "[json.exception.type_error" },
		{ "model path not a string", []( json &p ) { p[ "MODEL_PARAMETERS" ][ 0 ][ "ModelPath" ] = 1; },
			ModelZooLocal::Invalid, loading + "[json.exception.type_error" },
		{ "model path a folder", []( json &p ) { p[ "MODEL_PARAMETERS" ][ 0 ][ "ModelPath" ] = "dir/"; },
			ModelZooLocal::Invalid, loading + "[ERROR]Incorrect value of parameter\nParameter 'ModelPath' does not name a file: 'dir/'" },
		{ "model path dot", []( json &p ) { p[ "MODEL_PARAMETERS" ][ 0 ][ "ModelPath" ] = "."; }, ModelZooLocal::Invalid,
			loading + "[ERROR]Incorrect value of parameter\nParameter 'ModelPath' does not name a file: '.'" },
		{ "labels dot dot", []( json &p ) { p[ "POST_PROCESS" ] = { { { "LabelsPath", "a/.." } } }; },
			ModelZooLocal::Invalid, loading + "[ERROR]Incorrect value of parameter\nParameter 'LabelsPath' does not name a file: 'a/..'" },
		{ "python file root", []( json &p ) { p[ "POST_PROCESS" ] = { { { "PythonFile", "/" } } }; },
			ModelZooLocal::Invalid, loading + "[ERROR]Incorrect value of parameter\nParameter 'PythonFile' does not name a file: '/'" },
	};
	for( const auto &c : cases )
	{
		packageWrite( file, packageParams( c.change ) );
		const auto info = ModelZooLocal::modelFileLoad( file, "p" );
		EXPECT_EQ( info.status, c.status ) << c.name;
		EXPECT_EQ( info.message.rfind( c.messageStart, 0 ), 0u ) << c.name << ": " << info.message;
	}

	const std::vector< std::pair< std::string, std::string > > texts = {
		{ "{ not json", loading + "[ERROR]Parsing error\n" },
		{ "[1]", loading + "[ERROR]Execution failed\n" },
	};
	for( const auto &t : texts )
	{
		kxtest::fileWrite( file, t.first );
		const auto info = ModelZooLocal::modelFileLoad( file, "p" );
		EXPECT_EQ( info.status, ModelZooLocal::Invalid );
		EXPECT_EQ( info.message.rfind( t.second, 0 ), 0u ) << info.message;
	}
	const auto missing = ModelZooLocal::modelFileLoad( dir + "/none.json", "p" );
	EXPECT_EQ( missing.status, ModelZooLocal::Invalid );
	EXPECT_NE( missing.message.find( "Error reading file " + dir + "/none.json" ), std::string::npos ) << missing.message;
}

TEST( ModelZooLocalTest, ReadyEntryMeasuresItsFolder )
{
	const std::string dir = kxtest::tempDir( "zoo" );
	packageWrite( dir + "/p/p.json" );
	kxtest::fileWrite( dir + "/p/model.bin", std::string( 1000, 'x' ) );
	kxtest::fileWrite( dir + "/p/sub/more.bin", std::string( 24, 'y' ) );
	fs::create_symlink( dir + "/p/model.bin", dir + "/p/link.bin" );
	const auto before = std::chrono::steady_clock::now();
	const auto info = ModelZooLocal::modelFileLoad( dir + "/p/p.json", "p" );
	ASSERT_EQ( info.status, ModelZooLocal::Ready );
	EXPECT_EQ( info.size, 1024 + fs::file_size( dir + "/p/p.json" ) );
	EXPECT_EQ( info.folder, dir + "/p" );
	EXPECT_TRUE( info.message.empty() );
	EXPECT_GE( info.lastUsed, before );

	ZooProbe zoo( dir, false );
	zoo.rescanModelZooDir();
	EXPECT_EQ( zoo.totalSize(), info.size );
}

TEST( ModelZooLocalTest, CloudLayoutNamesModelsByTheirFolder )
{
	const std::string cache = kxtest::tempDir( "cache" ) + "/not/yet";
	packageWrite( cache + "/h%3A1/o/z/m/m.json" );
	packageWrite( cache + "/h/o/z/m2/other.json" );  // stem differs from its folder's
	packageWrite( cache + "/top.json" );
	packageWrite( cache + "/h/o/z/v1.0/v1.json" );  // folder stem "v1" equals the file stem
	for( const std::string &folder : { cache, cache + "/" } )
	{
		ModelZooLocal zoo( folder, true );
		zoo.rescanModelZooDir();
		EXPECT_EQ( namesOf( zoo ), ( std::set< std::string >{ "h%3A1/o/z/m", "h/o/z/v1.0" } ) ) << folder;
	}

	// The cloud layout creates a missing cache folder.
	const std::string fresh = kxtest::tempDir( "cache" ) + "/a/b";
	ModelZooLocal cloud( fresh, true );
	cloud.rescanModelZooDir();
	EXPECT_TRUE( fs::is_directory( fresh ) );
	EXPECT_TRUE( cloud.modelListGet().empty() );
}

TEST( ModelZooLocalTest, FailedRescanKeepsTheTable )
{
	const std::string dir = kxtest::tempDir( "zoo" );
	packageWrite( dir + "/m/m.json" );
	ZooProbe zoo( dir, false );
	zoo.rescanModelZooDir();
	const size_t total = zoo.totalSize();
	fs::remove_all( dir );
	EXPECT_THROW( zoo.rescanModelZooDir(), fs::filesystem_error );
	EXPECT_EQ( namesOf( zoo ), std::set< std::string >{ "m" } );
	EXPECT_EQ( zoo.totalSize(), total );

	ModelZooLocal missing( dir + "/none", false );
	EXPECT_THROW( missing.rescanModelZooDir(), fs::filesystem_error );
}

TEST( ModelZooLocalTest, EmptyFolderTextScansTheCurrentFolder )
{
	const std::string dir = kxtest::tempDir( "zoo" );
	packageWrite( dir + "/here/here.json" );
	const fs::path saved = fs::current_path();
	fs::current_path( dir );
	ModelZooLocal zoo( "", false );
	EXPECT_EQ( zoo.zooDirGet(), fs::path( "." ) );
	zoo.rescanModelZooDir();
	fs::current_path( saved );
	EXPECT_EQ( namesOf( zoo ), std::set< std::string >{ "here" } );
	EXPECT_EQ( zoo.modelInfoGet( "here" ).ModelPath_get( 0 ), "./here/abc.bin" );

	ModelZooLocal empty( kxtest::tempDir( "zoo" ), false );
	empty.rescanModelZooDir();
	EXPECT_TRUE( empty.modelListGet().empty() );
}

TEST( ModelZooLocalTest, ResolvedCopyLeavesTheTableAlone )
{
	const std::string dir = kxtest::tempDir( "zoo" );
	packageWrite( dir + "/m/m.json" );
	ModelZooLocal zoo( dir, false );
	zoo.rescanModelZooDir();
	auto copy = zoo.modelInfoGet( "m" );
	copy.ThreadPackSize_set( 7, 0 );
	EXPECT_EQ( zoo.modelInfoGet( "m" ).ThreadPackSize_get( 0 ), 2u );
	EXPECT_FALSE( zoo.modelInfoGet( "m" ).is_dirty() );
}

TEST( ModelZooLocalTest, RescanCarriesDownloadingEntriesOver )
{
	const std::string cache = kxtest::tempDir( "cache" );
	packageWrite( cache + "/h/o/z/m/m.json" );
	packageWrite( cache + "/h/o/z/ready/ready.json" );
	ZooProbe zoo( cache, true );
	zoo.rescanModelZooDir();
	ModelZooLocal::ZooModelInfo &busy = zoo.table().at( "h/o/z/m" );
	busy.status = ModelZooLocal::Downloading;
	busy.size = 5;
	zoo.table().emplace( "h/o/z/new", ModelZooLocal::ZooModelInfo( ModelZooLocal::Downloading ) );
	ModelZooLocal::ZooModelInfo &fresh = zoo.table().at( "h/o/z/new" );
	zoo.table().emplace( "h/o/z/failed", ModelZooLocal::ZooModelInfo( ModelZooLocal::Invalid, "x" ) );

	zoo.rescanModelZooDir();
	// The requests working on those entries still hold them, at the same place.
	EXPECT_EQ( &zoo.table().at( "h/o/z/m" ), &busy );
	EXPECT_EQ( busy.status, ModelZooLocal::Downloading );
	EXPECT_EQ( &zoo.table().at( "h/o/z/new" ), &fresh );
	EXPECT_EQ( zoo.table().count( "h/o/z/failed" ), 0u );
	EXPECT_EQ( zoo.table().at( "h/o/z/ready" ).status, ModelZooLocal::Ready );
	EXPECT_EQ( zoo.totalSize(), 5 + zoo.table().at( "h/o/z/ready" ).size );
	// The list shows Ready entries only.
	EXPECT_EQ( namesOf( zoo ), std::set< std::string >{ "h/o/z/ready" } );
}

TEST( ModelZooLocalTest, SubfoldersThatCannotBeOpenedAreSkipped )
{
	if( ::geteuid() == 0 )
		GTEST_SKIP() << "permissions do not stop the superuser";
	const std::string dir = kxtest::tempDir( "zoo" );
	packageWrite( dir + "/open/open.json" );
	packageWrite( dir + "/closed/closed.json" );
	fs::permissions( dir + "/closed", fs::perms::none );
	ModelZooLocal zoo( dir, false );
	zoo.rescanModelZooDir();
	EXPECT_EQ( namesOf( zoo ), std::set< std::string >{ "open" } );
	fs::permissions( dir + "/closed", fs::perms::owner_all );
}

TEST( ModelZooLocalTest, TracePointsCarryNamesAsPlainText )
{
	__kx_trace_CoreModelZoo = KXTrace::LevelFull;
	const std::string dir = kxtest::tempDir( "zoo" );
	packageWrite( dir + "/m%s%d/m%s%d.json" );
	packageWrite( dir + "/x/x.json", packageParams( []( json &p ) { p[ "DEVICE" ][ 0 ] = { { "DeviceType", "XPU" } }; } ) );
	ModelZooLocal zoo( dir, false );
	zoo.rescanModelZooDir();
	zoo.modelInfoGet( "m%s%d" );
	zoo.modelListGet();
	__kx_trace_CoreModelZoo = KXTrace::LevelNone;

	auto *facility = manageTracingFacility( nullptr );
	facility->flushAndWait();
	const std::string text = kxtest::fileRead( facility->traceFilePathGet() );
	for( const std::string &needle : std::vector< std::string >{ "CoreModelZoo::ModelZooLocal::rescanModelZooDir",
			 "CoreModelZoo::ModelZooLocal::modelInfoGet", "m%s%d", "CoreModelZoo::ModelZooLocal::modelFileLoad",
			 dir + "/m%s%d/m%s%d.json", "Model loaded", "Model not supported" } )
		EXPECT_NE( text.find( needle ), std::string::npos ) << needle;
}
