// The serving path against bare baselines, all driven by one load driver
// (bench/support/kx_load_driver): the TCP server, the HTTP server and the bare echo servers of this
// program (bench/support/kx_echo_servers) each run in a child process of their own.
// - payload/<tcp|ws>/<16B|64KiB|1MiB>/depth:<1|8|32>: the runtime test plug-in's echo agent (no
//   delay, 3 devices of a type unique to the run) behind a raw-tensor input and post-processing
//   "None", against the echo of the same transport; two rounds of 0.75 s each, server and echo
//   taking turns, after 0.25 s of warm-up per stream. Goals at depth 8: 16 B at least 0.25 of the
//   echo's frames/s, 64 KiB and 1 MiB at least 0.5.
// - device/<tcp|ws>/clients:<1|8|32|64>: the simulated device ("SimulateTime_ms" 5 on its 3
//   devices: a ceiling of 600 frames/s over all clients), 16-byte JSON frames, depth 8 per client,
//   10 s after 1 s of warm-up. Goal: at least 0.95 of the ceiling.
// - connect/<tcp|ws>/per-request: a connection per request (open, one 16-byte frame through the
//   echo agent, close) with the client of module Brellin (KX::AIModel: connect, open the stream,
//   predict, end), for 1 s, against the load driver doing the same on a raw connection as many
//   times; latency is a whole request's.
// Latency is from the start of a frame's send to its whole reply. The run ends with a table of
// every figure beside its baseline, the ratio and the goal, missed goals flagged.
// One figure alone: --benchmark_filter=payload/tcp/16B/depth:8/ (see bash scripts/bench-serving).
// The simulated devices are host-wide: run it alone on the host.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Core/Serving/kx_task_server_asio.h"
#include "Core/Serving/kx_task_server_http.h"
#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_model_params.h"
#include "client/kx_ai_model.h"
#include "bench/support/kx_bench_net.h"
#include "bench/support/kx_bench_plugin.h"
#include "bench/support/kx_echo_servers.h"
#include "bench/support/kx_load_driver.h"

namespace
{

namespace fs = std::filesystem;
using kxbench::LoadFigures;
using kxbench::LoadPlan;
using kxbench::Transport;
using KX::json;

constexpr int kEchoDevices = 3;
constexpr double kCeiling = 600;  // 3 devices at 5 ms a frame
const std::string kJsonFrame = R"({"frame":123456})";  // 16 bytes

struct Size
{
	const char *label;
	size_t bytes;
	double goal;  // at depth 8
};
const Size kSizes[] = { { "16B", 16, 0.25 }, { "64KiB", 64 << 10, 0.5 }, { "1MiB", 1 << 20, 0.5 } };
const int kDepths[] = { 1, 8, 32 };
const int kClients[] = { 1, 8, 32, 64 };
const Transport kTransports[] = { Transport::Tcp, Transport::WebSocket };

// Ports of the servers in the child processes.
struct Ports
{
	int tcpServer = 0;
	int httpServer = 0;
	int tcpEcho = 0;
	int wsEcho = 0;

	int server( Transport t ) const { return t == Transport::Tcp ? tcpServer : httpServer; }
	int echo( Transport t ) const { return t == Transport::Tcp ? tcpEcho : wsEcho; }
};
Ports g_ports;
std::string g_echoType;  // the test plug-in's device type of this run

// One line of the closing table.
struct Row
{
	std::string name;
	LoadFigures figure;
	std::string baselineName;
	LoadFigures baseline;  // the echo's figures; only frames/s for a ceiling
	double goal = 0;       // 0: none
	std::string error;

	double ratio() const { return baseline.framesPerSecond > 0 ? figure.framesPerSecond / baseline.framesPerSecond : 0; }
	bool missed() const { return !error.empty() || ( goal > 0 && ratio() < goal ); }
};
std::vector< Row > g_rows;

std::string opening( Transport t, const std::string &model )
{
	return t == Transport::Tcp ? json{ { "VERSION", 4 }, { "name", model }, { "op", "stream" } }.dump()
							   : json{ { "name", model } }.dump();
}

// A failed frame's result ("success" false), read from a reply of the server; "" for others.
std::string replyError( const std::string &reply )
{
	try
	{
		const json result = json::from_msgpack( reply );
		if( result.is_object() && result.value( "success", true ) == false )
			return result.value( "msg", std::string( "unspecified error" ) );
		return "";
	}
	catch( const std::exception &e )
	{
		return std::string( "reply is not MessagePack: " ) + e.what();
	}
}

// Runs the plan against the server and checks its first reply.
LoadFigures serverRun( LoadPlan plan, Transport t, const std::string &model )
{
	plan.transport = t;
	plan.port = g_ports.server( t );
	plan.opening = opening( t, model );
	LoadFigures figures = kxbench::loadRun( plan );
	if( !figures.firstReply.empty() )
	{
		const std::string error = replyError( figures.firstReply );
		if( !error.empty() )
			figures.error = error;
	}
	if( figures.error.empty() && figures.frames == 0 )
		figures.error = "no reply counted";
	return figures;
}

LoadFigures echoRun( LoadPlan plan, Transport t, const std::string &model )
{
	plan.transport = t;
	plan.port = g_ports.echo( t );
	plan.opening = opening( t, model );
	LoadFigures figures = kxbench::loadRun( plan );
	if( figures.error.empty() && figures.frames == 0 )
		figures.error = "no reply counted";
	return figures;
}

void countersSet( benchmark::State &state, const Row &row )
{
	state.SetIterationTime( row.figure.seconds );
	state.counters[ "frames_per_s" ] = row.figure.framesPerSecond;
	state.counters[ "p50_us" ] = row.figure.p50Us;
	state.counters[ "p99_us" ] = row.figure.p99Us;
	state.counters[ "baseline_frames_per_s" ] = row.baseline.framesPerSecond;
	state.counters[ "ratio" ] = row.ratio();
	if( !row.error.empty() )
		state.SkipWithError( row.error.c_str() );
}

void payloadBench( benchmark::State &state, const std::string &name, Transport t, Size size, int depth )
{
	const std::string model = "echo" + std::to_string( size.bytes );
	LoadPlan plan;
	plan.replyTimeoutSeconds = 10;
	plan.payload = std::string( size.bytes, 'a' );
	plan.depth = depth;
	plan.warmupSeconds = 0.25;
	plan.seconds = 0.75;
	Row row;
	row.name = name;
	row.baselineName = "echo";
	row.goal = depth == 8 ? size.goal : 0;
	for( auto _ : state )
	{
		std::vector< LoadFigures > server, echo;
		for( int round = 0; round < 2; round++ )
		{
			server.push_back( serverRun( plan, t, model ) );
			echo.push_back( echoRun( plan, t, model ) );
		}
		row.figure = kxbench::figuresMerge( server );
		row.baseline = kxbench::figuresMerge( echo );
		row.error = row.figure.error.empty() ? row.baseline.error : row.figure.error;
		countersSet( state, row );
	}
	g_rows.push_back( row );
}

void deviceBench( benchmark::State &state, const std::string &name, Transport t, int clients )
{
	LoadPlan plan;
	plan.replyTimeoutSeconds = 10;
	plan.payload = kJsonFrame;
	plan.depth = 8;
	plan.clients = clients;
	plan.warmupSeconds = 1;
	plan.seconds = 10;
	Row row;
	row.name = name;
	row.baselineName = "ceiling";
	row.baseline.framesPerSecond = kCeiling;
	row.goal = 0.95;
	for( auto _ : state )
	{
		row.figure = serverRun( plan, t, "sim5" );
		row.error = row.figure.error;
		countersSet( state, row );
	}
	g_rows.push_back( row );
}

// KX::AIModel sessions one after the other for `seconds` (at least `least` of them), each opened,
// given one frame and let go.
LoadFigures sessionsRun( Transport t, const std::string &model, const std::string &payload, double seconds, long least )
{
	const std::string url = std::string( t == Transport::Tcp ? "" : "http://" ) + "127.0.0.1:" + std::to_string( g_ports.server( t ) );
	const KX::ModelParamsWriter params( "{}" );
	std::vector< std::vector< char > > frames = { std::vector< char >( payload.begin(), payload.end() ) };
	LoadFigures figures;
	using Clock = std::chrono::steady_clock;
	const Clock::time_point begin = Clock::now();
	const Clock::time_point until = begin + std::chrono::duration_cast< Clock::duration >( std::chrono::duration< double >( seconds ) );
	try
	{
		while( Clock::now() < until || figures.frames < least )
		{
			const Clock::time_point start = Clock::now();
			{
				KX::AIModel session( url, model, params, 10000, 10000 );
				json result;
				session.predict( frames, result );
				if( figures.firstReply.empty() )
					figures.firstReply = result.dump();
			}
			figures.frames++;
			figures.latenciesUs.push_back( std::chrono::duration< float, std::micro >( Clock::now() - start ).count() );
		}
	}
	catch( const std::exception &e )
	{
		figures.error = e.what();
	}
	figures.seconds = std::chrono::duration< double >( Clock::now() - begin ).count();
	kxbench::rateAndPercentiles( figures );
	return figures;
}

void connectBench( benchmark::State &state, const std::string &name, Transport t )
{
	const Size size = kSizes[ 0 ];
	const std::string model = "echo" + std::to_string( size.bytes );
	const std::string payload( size.bytes, 'a' );
	Row row;
	row.name = name;
	row.baselineName = "raw";
	for( auto _ : state )
	{
		row.figure = sessionsRun( t, model, payload, 1.0, 10 );
		LoadPlan plan;
		plan.transport = t;
		plan.port = g_ports.server( t );
		plan.opening = opening( t, model );
		plan.payload = payload;
		plan.replyTimeoutSeconds = 10;
		row.baseline = row.figure.error.empty() ? kxbench::perRequestRun( plan, row.figure.frames ) : LoadFigures();
		row.error = row.figure.error.empty() ? row.baseline.error : row.figure.error;
		countersSet( state, row );
	}
	g_rows.push_back( row );
}

void benchmarksRegister()
{
	auto add = []( const std::string &name, std::function< void( benchmark::State &, const std::string & ) > run ) {
		benchmark::RegisterBenchmark( name.c_str(), [ run, name ]( benchmark::State &state ) { run( state, name ); } )
			->Iterations( 1 )
			->UseManualTime()
			->Unit( benchmark::kMillisecond );
	};
	for( Transport t : kTransports )
		for( const Size &size : kSizes )
			for( int depth : kDepths )
				add( std::string( "payload/" ) + kxbench::transportName( t ) + "/" + size.label + "/depth:" + std::to_string( depth ),
					[ = ]( benchmark::State &state, const std::string &name ) { payloadBench( state, name, t, size, depth ); } );
	for( Transport t : kTransports )
		for( int clients : kClients )
			add( std::string( "device/" ) + kxbench::transportName( t ) + "/clients:" + std::to_string( clients ),
				[ = ]( benchmark::State &state, const std::string &name ) { deviceBench( state, name, t, clients ); } );
	for( Transport t : kTransports )
		add( std::string( "connect/" ) + kxbench::transportName( t ) + "/per-request",
			[ = ]( benchmark::State &state, const std::string &name ) { connectBench( state, name, t ); } );
}

// A zoo of the echo-agent models "echo<bytes>" and the simulated-device model "sim5".
void zooWrite( const fs::path &dir )
{
	auto package = [ &dir ]( const std::string &name, const json &params ) {
		fs::create_directories( dir / name );
		std::ofstream( dir / name / ( name + ".json" ) ) << params.dump();
	};
	for( const Size &size : kSizes )
	{
		const std::string name = "echo" + std::to_string( size.bytes );
		package( name, { { "ConfigVersion", 8 }, { "Checksum", name },
						   { "MODEL_PARAMETERS", { { { "ModelPath", name + ".bin" }, { "ModelInputN", 1 }, { "ModelInputH", 1 },
													 { "ModelInputW", 1 }, { "ModelInputC", size.bytes } } } },
						   { "PRE_PROCESS", { { { "InputType", "Tensor" }, { "InputRawDataType", "KX_UINT8" }, { "InputQuantEn", true } } } },
						   { "POST_PROCESS", { { { "OutputPostprocessType", "None" }, { "PostProcessorInputs", { 0 } } } } },
						   { "DEVICE", { { { "DeviceType", g_echoType }, { "RuntimeAgent", "T4Z" } } } } } );
	}
	package( "sim5", { { "ConfigVersion", 8 }, { "Checksum", "sim5" },
						 { "MODEL_PARAMETERS", { { { "ModelPath", "sim5.bin" }, { "ModelInputN", 1 }, { "ModelInputH", 1 },
												   { "ModelInputW", 1 }, { "ModelInputC", 1 } } } },
						 { "DEVICE", { { { "DeviceType", "DUMMY" }, { "SimulateTime_ms", 5 } } } } } );
}

std::string loadAverage()
{
	std::ifstream in( "/proc/loadavg" );
	double a = 0, b = 0, c = 0;
	in >> a >> b >> c;
	char text[ 64 ];
	std::snprintf( text, sizeof( text ), "%.2f %.2f %.2f", a, b, c );
	return text;
}

void tablePrint( const std::string &loadBefore )
{
	if( g_rows.empty() )
		return;
	std::printf( "\nServing figures (load average before %s, after %s)\n", loadBefore.c_str(), loadAverage().c_str() );
	std::printf( "%-28s %11s %9s %9s | %-8s %11s %9s %9s | %6s %7s\n", "figure", "frames/s", "p50 us", "p99 us", "baseline",
		"frames/s", "p50 us", "p99 us", "ratio", "goal" );
	int goals = 0, missed = 0;
	for( const Row &row : g_rows )
	{
		std::string goal = row.goal > 0 ? ">= " + std::to_string( row.goal ).substr( 0, 4 ) : "";
		if( row.goal > 0 )
			goals++;
		if( row.missed() )
			missed++;
		const bool latencies = row.baselineName != "ceiling";  // a ceiling has none
		std::printf( "%-28s %11.0f %9.0f %9.0f | %-8s %11.0f %9s %9s | %6.3f %7s%s%s\n", row.name.c_str(),
			row.figure.framesPerSecond, row.figure.p50Us, row.figure.p99Us, row.baselineName.c_str(),
			row.baseline.framesPerSecond, latencies ? std::to_string( long( row.baseline.p50Us + 0.5 ) ).c_str() : "",
			latencies ? std::to_string( long( row.baseline.p99Us + 0.5 ) ).c_str() : "", row.ratio(), goal.c_str(),
			row.missed() ? "  MISSED" : "", row.error.empty() ? "" : ( "  (" + row.error + ")" ).c_str() );
	}
	std::printf( "goals missed: %d of %d\n", missed, goals );
}

}  // namespace

int main( int argc, char **argv )
{
	g_echoType = kxbench::pluginFolderEnter(
		argv, std::string( KX_TEST_PLUGIN_DIR ) + "/kx_runtime_test_plugin.kxp", "BENCHSERVE", kEchoDevices );
	if( g_echoType.empty() )
	{
		std::fprintf( stderr, "serving_bench: the runtime test plug-in (%s) is missing\n", KX_TEST_PLUGIN_DIR );
		return 1;
	}
	benchmark::Initialize( &argc, argv );
	if( benchmark::ReportUnrecognizedArguments( argc, argv ) )
		return 1;

	// The servers' cloud zoo keeps its cache below HOME: a temporary one, beside the zoo.
	std::string scratch = ( fs::temp_directory_path() / "kxbench-serving-XXXXXX" ).string();
	if( !mkdtemp( scratch.data() ) )
		return 1;
	setenv( "HOME", scratch.c_str(), 1 );
	const fs::path zoo = fs::path( scratch ) / "zoo";
	zooWrite( zoo );

	// Every child before any thread of this process.
	g_ports = { kxbench::freePort(), kxbench::freePort(), kxbench::freePort(), kxbench::freePort() };
	const std::vector< pid_t > children = {
		kxbench::childServe( g_ports.tcpServer, [ & ] { KX::CoreTaskServerAsio( g_ports.tcpServer, true, zoo.string() ); } ),
		kxbench::childServe( g_ports.httpServer, [ & ] { KX::CoreTaskServerHttp( g_ports.httpServer, true, zoo.string() ); } ),
		kxbench::childServe( g_ports.tcpEcho, [] { kxbench::tcpEchoServe( g_ports.tcpEcho ); } ),
		kxbench::childServe( g_ports.wsEcho, [] { kxbench::wsEchoServe( g_ports.wsEcho ); } ) };

	const std::string loadBefore = loadAverage();
	benchmarksRegister();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	tablePrint( loadBefore );

	for( pid_t pid : children )
		kxbench::childEnd( pid );
	std::error_code ec;
	fs::remove_all( scratch, ec );
	return 0;
}
