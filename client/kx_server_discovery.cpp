#include "client/kx_server_discovery.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "client/kx_client.h"

namespace KX
{

namespace
{

constexpr size_t PROBE_BATCH = 255;
// Each connection attempt of a probe; a host that never answers costs three of them.
constexpr size_t PROBE_CONNECTION_TIMEOUT_MS = 1000;

// Text before and after the first ":" (empty port text without one).
std::pair< std::string, std::string > portSplit( const std::string &text )
{
	const auto colon = text.find( ':' );
	if( colon == std::string::npos )
		return { text, "" };
	return { text.substr( 0, colon ), text.substr( colon + 1 ) };
}

std::string withPort( const std::string &host, const std::string &port )
{
	return port.empty() ? host : host + ":" + port;
}

// Host byte order.
uint32_t ipv4Parse( const std::string &text )
{
	in_addr addr{};
	if( inet_pton( AF_INET, text.c_str(), &addr ) != 1 )
		throw std::invalid_argument( std::generic_category().message( EINVAL ) );
	return ntohl( addr.s_addr );
}

std::string ipv4Text( uint32_t address )
{
	in_addr addr{};
	addr.s_addr = htonl( address );
	char text[ INET_ADDRSTRLEN ] = {};
	inet_ntop( AF_INET, &addr, text, sizeof text );
	return text;
}

int prefixLength( uint32_t mask )
{
	int prefix = 0;
	bool ended = false;
	for( int shift = 24; shift >= 0; shift -= 8 )
	{
		const unsigned byte = ( mask >> shift ) & 0xFF;
		if( ended )
		{
			if( byte != 0 )
				throw std::invalid_argument( "non-contiguous netmask" );
			continue;
		}
		switch( byte )
		{
		case 255: prefix += 8; break;
		case 254: prefix += 7; ended = true; break;
		case 252: prefix += 6; ended = true; break;
		case 248: prefix += 5; ended = true; break;
		case 240: prefix += 4; ended = true; break;
		case 224: prefix += 3; ended = true; break;
		case 192: prefix += 2; ended = true; break;
		case 128: prefix += 1; ended = true; break;
		case 0: ended = true; break;
		default: throw std::out_of_range( "non-contiguous netmask" );
		}
	}
	return prefix;
}

std::string hostnameFromPattern( const std::string &prefix, bool padded, int width, int n, const std::string &port )
{
	char number[ 64 ];
	const int written =
		padded ? std::snprintf( number, sizeof number, "%0*d", width, n ) : std::snprintf( number, sizeof number, "%d", n );
	if( written < 0 || size_t( written ) >= sizeof number )
		throw std::runtime_error( "Error during formatting." );
	return withPort( prefix + number, port );
}

DetectionResults detectServers( const std::set< std::string > &candidates )
{
	DetectionResults results;
	std::mutex resultsMutex;
	const auto probe = [ & ]( const std::string &candidate ) {
		try
		{
			bool answered = false;
			{
				auto client = Client::create( candidate, PROBE_CONNECTION_TIMEOUT_MS, DEFAULT_INFERENCE_TIMEOUT_MS );
				answered = client->ping( 0.0, true );
			}
			std::lock_guard< std::mutex > lock( resultsMutex );
			results.emplace_back( candidate, answered ? OK : ProtocolMismatch );
		}
		catch( ... )
		{
			// No connection: not a candidate to report.
		}
	};

	auto it = candidates.begin();
	while( it != candidates.end() )
	{
		std::vector< std::future< void > > batch;
		for( size_t i = 0; i < PROBE_BATCH && it != candidates.end(); ++i, ++it )
			batch.push_back( std::async( std::launch::async, probe, std::cref( *it ) ) );
		for( auto &task : batch )
			task.get();
	}
	return results;
}

}  // namespace

DetectionResults detectSubnetServers( const std::string &subnet, const std::string &netmask )
{
	const auto [ addressText, port ] = portSplit( subnet );
	const uint32_t address = ipv4Parse( addressText );
	const int prefix = prefixLength( ipv4Parse( netmask ) );

	std::set< std::string > candidates;
	if( prefix == 32 )
		candidates.insert( withPort( ipv4Text( address ), port ) );
	else
	{
		const uint32_t hostBits = prefix == 0 ? 0xFFFFFFFFu : ( 0xFFFFFFFFu >> prefix );
		const uint64_t network = address & ~hostBits;
		const uint64_t broadcast = network | hostBits;
		for( uint64_t host = network + 1; host < broadcast; ++host )
			candidates.insert( withPort( ipv4Text( uint32_t( host ) ), port ) );
	}
	return detectServers( candidates );
}

DetectionResults detectHostnameServers(
	const std::string &pattern, int range_start, int range_end, int numeral_width )
{
	std::set< std::string > candidates;
	if( numeral_width == 0 )
		candidates.insert( pattern );
	else
	{
		const auto [ prefix, port ] = portSplit( pattern );
		for( long long n = range_start; n <= range_end; ++n )
		{
			candidates.insert( hostnameFromPattern( prefix, false, numeral_width, int( n ), port ) );
			candidates.insert( hostnameFromPattern( prefix, true, numeral_width, int( n ), port ) );
		}
	}
	return detectServers( candidates );
}

}  // namespace KX
