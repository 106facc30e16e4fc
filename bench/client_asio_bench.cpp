// The TCP client against a raw-socket driver, both talking to one TCP server in a child process
// serving a simulated-device model at SimulateTime_ms 0, with 16-byte JSON frames.
// Streaming: ClientAsio with an observer at depth 8 against the driver (one thread writes frames,
// at most 8 outstanding, another reads each result whole, undecoded); 20,000 frames a run, median
// of 3 runs. Goal: the client at least 80 % of the driver's frames/s.
// Synchronous: predict against the driver's round trip of one frame, 2,000 each; counter p50_us.
// Goal: the client's p50 at most 1.2 times the driver's.
// Uses the simulated devices, which are host-wide: run it alone.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/kx_task_server_asio.h"
#include "client/kx_client_asio.h"
#include "bench/support/kx_bench_net.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int STREAM_FRAMES = 20000;
constexpr int PREDICT_FRAMES = 2000;
constexpr size_t DEPTH = 8;
const std::string FRAME = R"({"k":"abcdefgh"})";  // 16 bytes

int g_port = 0;

// A blocking loopback connection speaking the framing by hand.
class Raw
{
public:
	explicit Raw( int port )
	{
		m_fd = ::socket( AF_INET, SOCK_STREAM, 0 );
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons( uint16_t( port ) );
		a.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		m_ok = ::connect( m_fd, reinterpret_cast< sockaddr * >( &a ), sizeof( a ) ) == 0;
		int one = 1;
		::setsockopt( m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof( one ) );
	}
	~Raw() { ::close( m_fd ); }
	bool ok() const { return m_ok; }

	void send( const std::string &payload )
	{
		const uint32_t be = htonl( uint32_t( payload.size() ) );
		std::string bytes( reinterpret_cast< const char * >( &be ), 4 );
		bytes += payload;
		::send( m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL );
	}
	// One whole frame, undecoded; false at the end of the connection.
	bool recv( std::string &payload )
	{
		uint32_t be;
		if( !exact( reinterpret_cast< char * >( &be ), 4 ) )
			return false;
		payload.resize( ntohl( be ) );
		return exact( &payload[ 0 ], payload.size() );
	}
	void streamOpen() { send( R"({"VERSION":4,"name":"zero","op":"stream"})" ); }

private:
	bool exact( char *p, size_t n )
	{
		for( size_t got = 0; got < n; )
		{
			const ssize_t r = ::recv( m_fd, p + got, n - got, 0 );
			if( r <= 0 )
				return false;
			got += size_t( r );
		}
		return true;
	}
	int m_fd;
	bool m_ok = false;
};

KX::ServerAddress address()
{
	return KX::ServerAddress{ "127.0.0.1", g_port, KX::ServerAddress::TCP };
}

void BM_StreamClient( benchmark::State &state )
{
	const std::vector< std::vector< char > > frames = { std::vector< char >( FRAME.begin(), FRAME.end() ) };
	for( auto _ : state )
	{
		KX::ClientAsio client( address(), 10000, 180000 );
		client.openStream( "zero", DEPTH, KX::json() );
		int received = 0;
		client.resultObserve( [ &received ]( const KX::json &, const std::string & ) { received++; } );
		for( int k = 0; k < STREAM_FRAMES; k++ )
			client.dataSend( frames, "" );
		client.dataEnd();
		if( received != STREAM_FRAMES || !client.lastError().empty() )
			state.SkipWithError( "stream incomplete" );
	}
	state.counters[ "frames_per_s" ] = benchmark::Counter( STREAM_FRAMES, benchmark::Counter::kIsIterationInvariantRate );
}

void BM_StreamRawDriver( benchmark::State &state )
{
	for( auto _ : state )
	{
		Raw raw( g_port );
		raw.streamOpen();
		std::mutex mutex;
		std::condition_variable cv;
		int outstanding = 0;
		std::thread reader( [ & ] {
			std::string payload;
			for( int k = 0; k < STREAM_FRAMES && raw.recv( payload ); k++ )
			{
				{
					std::lock_guard< std::mutex > lock( mutex );
					outstanding--;
				}
				cv.notify_one();
			}
		} );
		for( int k = 0; k < STREAM_FRAMES; k++ )
		{
			{
				std::unique_lock< std::mutex > lock( mutex );
				cv.wait( lock, [ & ] { return outstanding < int( DEPTH ); } );
				outstanding++;
			}
			raw.send( FRAME );
		}
		reader.join();
		raw.send( "" );
	}
	state.counters[ "frames_per_s" ] = benchmark::Counter( STREAM_FRAMES, benchmark::Counter::kIsIterationInvariantRate );
}

// Times `round_trip` PREDICT_FRAMES times; counter p50_us.
template< typename Fn >
void latencies( benchmark::State &state, Fn &&round_trip )
{
	std::vector< double > us;
	for( auto _ : state )
	{
		us.clear();
		for( int k = 0; k < PREDICT_FRAMES; k++ )
		{
			const auto t0 = Clock::now();
			round_trip();
			us.push_back( std::chrono::duration< double, std::micro >( Clock::now() - t0 ).count() );
		}
	}
	std::nth_element( us.begin(), us.begin() + us.size() / 2, us.end() );
	state.counters[ "p50_us" ] = us[ us.size() / 2 ];
}

void BM_PredictClient( benchmark::State &state )
{
	KX::ClientAsio client( address(), 10000, 180000 );
	client.openStream( "zero", DEPTH, KX::json() );
	std::vector< std::vector< char > > frames = { std::vector< char >( FRAME.begin(), FRAME.end() ) };
	KX::json result;
	latencies( state, [ & ] { client.predict( frames, result ); } );
}

void BM_PredictRawDriver( benchmark::State &state )
{
	Raw raw( g_port );
	raw.streamOpen();
	std::string payload;
	latencies( state, [ & ] {
		raw.send( FRAME );
		raw.recv( payload );
	} );
	raw.send( "" );
}

BENCHMARK( BM_StreamClient )->Iterations( 1 )->Repetitions( 3 )->ReportAggregatesOnly( true )->UseRealTime();
BENCHMARK( BM_StreamRawDriver )->Iterations( 1 )->Repetitions( 3 )->ReportAggregatesOnly( true )->UseRealTime();
BENCHMARK( BM_PredictClient )->Iterations( 1 )->UseRealTime();
BENCHMARK( BM_PredictRawDriver )->Iterations( 1 )->UseRealTime();

// Writes the model package of the one simulated-device model into a fresh zoo folder.
std::string zooWrite()
{
	char pattern[] = "/tmp/kx-client-bench-XXXXXX";
	const std::string dir = ::mkdtemp( pattern );
	const std::string model = dir + "/zero";
	::mkdir( model.c_str(), 0755 );
	std::ofstream( model + "/zero.json" )
		<< R"({"ConfigVersion": 8, "Checksum": "c", "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": 0}],
"MODEL_PARAMETERS": [{"ModelPath": "zero.bin", "ModelInputW": 1, "ModelInputH": 1, "ModelInputC": 1, "ModelInputN": 1}],
"PRE_PROCESS": [{"InputType": "Tensor"}]})";
	return dir;
}

}  // namespace

int main( int argc, char **argv )
{
	const std::string zoo = zooWrite();
	g_port = kxbench::freePort();
	const pid_t server = ::fork();
	if( server == 0 )
	{
		KX::CoreTaskServerAsio( g_port, true, zoo );
		::_exit( 0 );
	}
	const auto deadline = Clock::now() + std::chrono::seconds( 10 );
	while( !Raw( g_port ).ok() && Clock::now() < deadline )
		std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );

	benchmark::Initialize( &argc, argv );
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	::kill( server, SIGKILL );
	::waitpid( server, nullptr, 0 );
	std::filesystem::remove_all( zoo );
	return 0;
}
