// Rescan of a local zoo of 1000 packages (one folder each: a parameter file, a model file and a
// label file) against a bare recursive walk that reads and parses the same JSON files.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Core/ModelZoo/kx_model_zoo_local.h"
#include "Utilities/kx_json_helper.h"

namespace fs = std::filesystem;

namespace
{

constexpr int kPackages = 1000;

// The zoo folder, filled once per process and removed at exit.
const std::string &zooDir()
{
	static const std::string dir = [] {
		std::string tmpl = ( fs::temp_directory_path() / "kx-zoo-bench-XXXXXX" ).string();
		if( !mkdtemp( tmpl.data() ) )
			throw std::runtime_error( "mkdtemp failed" );
		for( int i = 0; i < kPackages; i++ )
		{
			const std::string name = "model_" + std::to_string( i );
			fs::create_directories( tmpl + "/" + name );
			const KX::json params = { { "ConfigVersion", 8 }, { "Checksum", "c" + std::to_string( i ) },
				{ "DEVICE", { { { "DeviceType", "DUMMY" }, { "RuntimeAgent", "DUMMY" } } } },
				{ "PRE_PROCESS", { { { "InputType", "Image" }, { "InputImgFmt", "JPEG" }, { "InputColorSpace", "RGB" } } } },
				{ "MODEL_PARAMETERS",
					{ { { "ModelPath", name + ".bin" }, { "ModelInputW", 224 }, { "ModelInputH", 224 },
						{ "ModelInputC", 3 }, { "ModelInputN", 1 } } } },
				{ "POST_PROCESS",
					{ { { "OutputPostprocessType", "Classification" }, { "LabelsPath", "labels.json" },
						{ "OutputTopK", 5 } } } } };
			std::ofstream( tmpl + "/" + name + "/" + name + ".json" ) << params.dump( 2 );
			std::ofstream( tmpl + "/" + name + "/" + name + ".bin" ) << std::string( 4096, 'w' );
			std::ofstream( tmpl + "/" + name + "/labels.json" ) << R"({"0": "cat", "1": "dog"})";
		}
		return tmpl;
	}();
	return dir;
}

struct ZooRemover
{
	~ZooRemover()
	{
		std::error_code ec;
		fs::remove_all( zooDir(), ec );
	}
} zooRemover;

void BM_BareWalkReadParse( benchmark::State &state )
{
	const std::string &dir = zooDir();
	for( auto _ : state )
	{
		size_t parsed = 0;
		for( const auto &entry : fs::recursive_directory_iterator( dir ) )
		{
			if( !entry.is_regular_file() || entry.path().extension() != ".json" )
				continue;
			std::ifstream in( entry.path() );
			std::stringstream text;
			text << in.rdbuf();
			const KX::json params = KX::json::parse( text.str() );
			parsed += params.is_object() ? 1 : 0;
		}
		if( parsed != 2 * kPackages )
			state.SkipWithError( "not every package parsed" );
	}
}
BENCHMARK( BM_BareWalkReadParse )->Unit( benchmark::kMillisecond );

void BM_Rescan( benchmark::State &state )
{
	KX::ModelZooLocal zoo( zooDir(), false );
	zoo.rescanModelZooDir();  // the allocator is created by the first scan, outside the timing
	for( auto _ : state )
		zoo.rescanModelZooDir();
	if( zoo.modelListGet().size() != kPackages )
		state.SkipWithError( "not every package listed" );
}
BENCHMARK( BM_Rescan )->Unit( benchmark::kMillisecond );

}  // namespace

BENCHMARK_MAIN();
