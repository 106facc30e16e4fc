// A cloud request for a cached model whose freshness query answers true, against its floor: one
// bare libcurl GET of the same query URL with a fresh handle. Goal: at most 1.5 times the floor.
// The service is a minimal HTTP/1.1 server on a thread of this program, on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "Core/ModelZoo/kx_model_zoo_cloud.h"

namespace fs = std::filesystem;

namespace
{

// Answers every request of every connection with {"status": true}; one thread per connection.
class CheckServer
{
public:
	CheckServer()
	{
		m_listen = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
		const int on = 1;
		setsockopt( m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof( on ) );
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		bind( m_listen, reinterpret_cast< sockaddr * >( &addr ), sizeof( addr ) );
		listen( m_listen, 64 );
		socklen_t len = sizeof( addr );
		getsockname( m_listen, reinterpret_cast< sockaddr * >( &addr ), &len );
		m_port = ntohs( addr.sin_port );
		m_acceptor = std::thread( [ this ] { acceptLoop(); } );
	}

	~CheckServer()
	{
		m_stop = true;
		shutdown( m_listen, SHUT_RDWR );
		close( m_listen );
		m_acceptor.join();
	}

	int port() const { return m_port; }

private:
	void acceptLoop()
	{
		while( !m_stop )
		{
			const int fd = accept4( m_listen, nullptr, nullptr, SOCK_CLOEXEC );
			if( fd < 0 )
				continue;
			std::thread( [ fd ] { serve( fd ); } ).detach();
		}
	}

	static void serve( int fd )
	{
		const int on = 1;
		setsockopt( fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof( on ) );
		static const std::string reply =
			"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"status\": true}";
		std::string pending;
		char buffer[ 4096 ];
		for( ;; )
		{
			const ssize_t n = recv( fd, buffer, sizeof( buffer ), 0 );
			if( n <= 0 )
				break;
			pending.append( buffer, static_cast< size_t >( n ) );
			size_t end;
			while( ( end = pending.find( "\r\n\r\n" ) ) != std::string::npos )
			{
				pending.erase( 0, end + 4 );
				if( send( fd, reply.data(), reply.size(), MSG_NOSIGNAL ) < 0 )
					break;
			}
		}
		close( fd );
	}

	int m_listen = -1;
	int m_port = 0;
	std::atomic< bool > m_stop{ false };
	std::thread m_acceptor;
};

// The cache of this run lives below a fresh HOME, removed at exit.
struct BenchHome
{
	BenchHome()
	{
		dir = ( fs::temp_directory_path() / "kx_cloud_bench_XXXXXX" ).string();
		if( mkdtemp( dir.data() ) == nullptr )
			abort();
		setenv( "HOME", dir.c_str(), 1 );
	}
	~BenchHome()
	{
		std::error_code ec;
		fs::remove_all( dir, ec );
	}
	std::string dir;
};

void homeSet()
{
	static BenchHome home;
}

size_t bodyDiscard( char *, size_t size, size_t count, void *user )
{
	static_cast< std::string * >( user )->append( "x" );
	return size * count;
}

// One GET of `url` with a fresh handle and the "token" header; false when it failed.
bool bareGet( const std::string &url )
{
	CURL *curl = curl_easy_init();
	curl_slist *headers = curl_slist_append( nullptr, "token: t" );
	std::string body;
	curl_easy_setopt( curl, CURLOPT_URL, url.c_str() );
	curl_easy_setopt( curl, CURLOPT_HTTPHEADER, headers );
	curl_easy_setopt( curl, CURLOPT_NOSIGNAL, 1L );
	curl_easy_setopt( curl, CURLOPT_WRITEFUNCTION, &bodyDiscard );
	curl_easy_setopt( curl, CURLOPT_WRITEDATA, &body );
	const bool ok = curl_easy_perform( curl ) == CURLE_OK;
	curl_slist_free_all( headers );
	curl_easy_cleanup( curl );
	return ok;
}

std::string checkUrl( const CheckServer &server )
{
	return "http://127.0.0.1:" + std::to_string( server.port() ) + "/zoo/v1/public/models/org/zoo/m1/check?checksum=c1";
}

void BM_BareCurlGet( benchmark::State &state )
{
	CheckServer server;
	const std::string url = checkUrl( server );
	curl_global_init( CURL_GLOBAL_DEFAULT );
	for( auto _ : state )
		if( !bareGet( url ) )
			state.SkipWithError( "GET failed" );
}

// A cloud zoo of its own whose cache holds org/zoo/m1 of the server's address: a rescan finds
// the package, so requests only ask for freshness.
struct CachedZoo
{
	explicit CachedZoo( const CheckServer &server ) :
		url( "http://127.0.0.1:" + std::to_string( server.port() ) ), zoo( false, "bench" ),
		config( { { "CloudURL", url }, { "CloudToken", "t" } } ), view( config )
	{
		const fs::path dir = zoo.cacheDirGet() / KX::ModelZooCloud::modelNameEncode( "org/zoo/m1", url );
		fs::create_directories( dir );
		std::ofstream( dir / "m1.json" ) << R"({"ConfigVersion": 8, "Checksum": "c1", "DEVICE": [{"DeviceType": "DUMMY"}],
			"MODEL_PARAMETERS": [{"ModelPath": "m1.bin"}]})";
		std::ofstream( dir / "m1.bin" ) << "weights";
		zoo.rescanModelZooDir();
	}

	void request()
	{
		KX::ModelParamsWriter params = zoo.modelInfoGet( "org/zoo/m1", view );
		benchmark::DoNotOptimize( params.jsonGet() );
	}

	const std::string url;
	KX::ModelZooCloud zoo;
	const KX::json config;
	const KX::ModelParamsReadAccess view;
};

void BM_CachedCloudRequest( benchmark::State &state )
{
	homeSet();
	CheckServer server;
	CachedZoo cached( server );
	for( auto _ : state )
		cached.request();
}

// Both in turn in one loop, so that a changing machine load hits both alike; the counters give
// the median of each and their ratio.
void BM_CachedToBareRatio( benchmark::State &state )
{
	homeSet();
	CheckServer server;
	CachedZoo cached( server );
	const std::string url = checkUrl( server );
	using Clock = std::chrono::steady_clock;
	std::vector< double > bare, zoo;
	for( auto _ : state )
	{
		const auto t0 = Clock::now();
		if( !bareGet( url ) )
			state.SkipWithError( "GET failed" );
		const auto t1 = Clock::now();
		cached.request();
		const auto t2 = Clock::now();
		bare.push_back( std::chrono::duration< double, std::micro >( t1 - t0 ).count() );
		zoo.push_back( std::chrono::duration< double, std::micro >( t2 - t1 ).count() );
	}
	const auto median = []( std::vector< double > &v ) {
		std::nth_element( v.begin(), v.begin() + v.size() / 2, v.end() );
		return v[ v.size() / 2 ];
	};
	state.counters[ "bare_us" ] = median( bare );
	state.counters[ "cached_us" ] = median( zoo );
	state.counters[ "ratio" ] = state.counters[ "cached_us" ] / state.counters[ "bare_us" ];
}

}  // namespace

BENCHMARK( BM_BareCurlGet )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_CachedCloudRequest )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_CachedToBareRatio )->Unit( benchmark::kMicrosecond );

BENCHMARK_MAIN();
