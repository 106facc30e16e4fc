// KX::AIModelAsync with an empty callback against an AI server named by the environment variable
// KX_BENCH_SERVER ("127.0.0.1:P" or "http://127.0.0.1:Q"): model KX_BENCH_MODEL (default "bench"),
// KX_BENCH_FRAMES frames (default 20000) of 16 bytes, depth 8, session set-up included; counter
// "frames_per_second". bench/ai_model_async_bench.py starts the servers and runs this program.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Utilities/kx_model_params.h"
#include "client/kx_ai_model.h"

namespace
{

std::string envOr( const char *name, const std::string &fallback )
{
	const char *value = std::getenv( name );
	return value && *value ? value : fallback;
}

void BM_AIModelAsync( benchmark::State &state )
{
	const std::string server = envOr( "KX_BENCH_SERVER", "" );
	if( server.empty() )
	{
		state.SkipWithError( "KX_BENCH_SERVER is not set" );
		return;
	}
	const std::string model = envOr( "KX_BENCH_MODEL", "bench" );
	const int frames = std::atoi( envOr( "KX_BENCH_FRAMES", "20000" ).c_str() );
	const std::string text = "{\"k\":1234567890}";
	std::vector< std::vector< char > > frame = { std::vector< char >( text.begin(), text.end() ) };
	const KX::ModelParamsWriter params( "{}" );
	for( auto _ : state )
	{
		KX::AIModelAsync session(
			server, model, []( const KX::json &, const std::string & ) {}, params, 8, 10000, 180000 );
		for( int i = 0; i < frames; i++ )
			session.predict( frame, "" );
		session.waitCompletion();
	}
	state.counters[ "frames_per_second" ] =
		benchmark::Counter( double( frames ) * double( state.iterations() ), benchmark::Counter::kIsRate );
}

}  // namespace

BENCHMARK( BM_AIModelAsync )->UseRealTime()->Unit( benchmark::kMillisecond )->Iterations( 1 )->Repetitions( 3 );

BENCHMARK_MAIN();
