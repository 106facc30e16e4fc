// Per-frame cost of the Python post-processor against calling the same Python `forward`
// directly from C++ with the same arrays. Both run in an embedded interpreter; forward returns
// a constant, so the figures show what the post-processor adds around the user's code.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "Core/PrePostProcessors/kx_postprocess_python.h"
#include "Utilities/Python/kx_python_helpers.h"
#include "tests/cpp/support/kx_embedded_python.h"

namespace py = pybind11;

namespace
{

const char *const s_source =
	"class PostProcessor:\n"
	"    def __init__(self, params):\n"
	"        pass\n"
	"    def forward(self, arrays, details):\n"
	"        return '[]'\n";

// The post-processor file, written once into a private temporary folder.
const std::string &moduleFile()
{
	static const std::string path = [] {
		std::string dir = ( std::filesystem::temp_directory_path() / "kx-python-bench-XXXXXX" ).string();
		if( ::mkdtemp( dir.data() ) == nullptr )
			throw std::runtime_error( "mkdtemp failed" );
		const std::string file = dir + "/const_post.py";
		std::ofstream( file ) << s_source;
		return file;
	}();
	return path;
}

// Output tensors of a typical detector: boxes, classes, scores and a count; the first
// `count` of them.
KX::BasicTensorVector outputs( size_t count )
{
	KX::BasicTensorVector v;
	v.emplace_back( 0, "boxes", std::vector< size_t >{ 1, 100, 4 }, KX_FLT );
	v.emplace_back( 1, "classes", std::vector< size_t >{ 1, 100 }, KX_FLT );
	v.emplace_back( 2, "scores", std::vector< size_t >{ 1, 100 }, KX_FLT );
	v.emplace_back( 3, "count", std::vector< size_t >{ 1 }, KX_FLT );
	v.resize( std::min( count, v.size() ) );
	return v;
}

KX::json params()
{
	return KX::json{ { "ConfigVersion", 1 }, { "POST_PROCESS", { { { "PythonFile", moduleFile() } } } } };
}

// One frame through the post-processor: LoadInput, then forward.
void BM_PostprocessFrame( benchmark::State &state )
{
	const auto tensors = outputs( static_cast< size_t >( state.range( 0 ) ) );
	std::unique_ptr< KX::Postprocess > p( KX::Postprocess::createPostprocess( params() ) );
	for( auto _ : state )
	{
		p->LoadInput( tensors );
		benchmark::DoNotOptimize( p->forward() );
	}
}

// The same forward called from C++ with arrays and details made once.
void BM_DirectForwardCall( benchmark::State &state )
{
	const auto tensors = outputs( static_cast< size_t >( state.range( 0 ) ) );
	KXPython::Runtime::instance.initCheck();
	std::unique_ptr< py::object > forward;
	std::unique_ptr< py::list > arrays, details;
	{
		py::gil_scoped_acquire gil;
		forward.reset( new py::object( KXPython::moduleLoad( moduleFile() ).attr( "PostProcessor" )( "{}" ).attr( "forward" ) ) );
		arrays.reset( new py::list );
		details.reset( new py::list );
		for( const auto &t : tensors )
		{
			arrays->append( py::array( KXPython::dtypeGet( t ), t.shape(), {}, t.data() ) );
			details->append( KXPython::tfLiteDetailsGet( t ) );
		}
	}
	for( auto _ : state )
	{
		py::gil_scoped_acquire gil;
		const py::object result = ( *forward )( *arrays, *details );
		benchmark::DoNotOptimize( result.ptr() );
	}
	py::gil_scoped_acquire gil;
	forward.reset();
	arrays.reset();
	details.reset();
}

// The same forward called from C++ with the arguments made afresh per call, as the
// post-processor makes them: array views over the tensors' buffers and details dictionaries.
void BM_DirectForwardCallFreshArguments( benchmark::State &state )
{
	const auto tensors = outputs( static_cast< size_t >( state.range( 0 ) ) );
	KXPython::Runtime::instance.initCheck();
	std::unique_ptr< py::object > forward, owner;
	{
		py::gil_scoped_acquire gil;
		forward.reset( new py::object( KXPython::moduleLoad( moduleFile() ).attr( "PostProcessor" )( "{}" ).attr( "forward" ) ) );
		owner.reset( new py::object( py::capsule( &tensors, []( void * ) {} ) ) );
	}
	for( auto _ : state )
	{
		py::gil_scoped_acquire gil;
		py::list arrays, details;
		for( const auto &t : tensors )
		{
			arrays.append( py::array( KXPython::dtypeGet( t ), t.shape(), {}, t.data(), *owner ) );
			details.append( KXPython::tfLiteDetailsGet( t ) );
		}
		const py::object result = ( *forward )( arrays, details );
		benchmark::DoNotOptimize( result.ptr() );
	}
	py::gil_scoped_acquire gil;
	forward.reset();
	owner.reset();
}

BENCHMARK( BM_PostprocessFrame )->Arg( 1 )->Arg( 4 );
BENCHMARK( BM_DirectForwardCall )->Arg( 1 )->Arg( 4 );
BENCHMARK( BM_DirectForwardCallFreshArguments )->Arg( 1 )->Arg( 4 );

}  // namespace

int main( int argc, char **argv )
{
	kxtest::embeddedPythonPrepare();
	benchmark::Initialize( &argc, argv );
	if( benchmark::ReportUnrecognizedArguments( argc, argv ) )
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	std::filesystem::remove_all( std::filesystem::path( moduleFile() ).parent_path() );
	return 0;
}
