/*
 * Turns a subnet or a numbered host name pattern into candidate addresses and pings them in
 * parallel to find which ones answer as servers. The two detect functions at the end build a
 * DiscoveryCandidates, whose parsing errors surface before any connection is tried, and hand it to
 * detectServers. That loop pulls candidates through next() on the calling thread alone, so the
 * generator needs no lock; the probe tasks share just the result list, under a mutex local to the
 * call.
 */
#include "client/kx_server_discovery.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Utilities/kx_forced_unwind.h"
#include "client/kx_client.h"

namespace KX
{

namespace
{

// Also the limit on simultaneous probe threads, as each candidate of a batch gets its own; the 254
// hosts of a /24 fit in one batch.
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
	// inet_pton takes only the full four-part dotted form, so a shortened "10.1" is refused.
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
	// snprintf returns the length it wanted, so a result of 64 or more means the number was cut; a
	// width of 64 fails here, as the terminator needs a place too.
	if( written < 0 || size_t( written ) >= sizeof number )
		throw std::runtime_error( "Error during formatting." );
	return withPort( prefix + number, port );
}

DetectionResults detectServers( DiscoveryCandidates &candidates )
{
	DetectionResults results;
	std::mutex resultsMutex;
	const auto probe = [ & ]( const std::string &candidate ) {
		try
		{
			bool answered = false;
			{
				// The client lives in its own scope so that it is destroyed before the results
				// mutex is taken; a slow teardown then holds up no other probe.
				auto client = Client::create( candidate, PROBE_CONNECTION_TIMEOUT_MS, DEFAULT_INFERENCE_TIMEOUT_MS );
				answered = client->ping( 0.0, true );
			}
			std::lock_guard< std::mutex > lock( resultsMutex );
			results.emplace_back( candidate, answered ? OK : ProtocolMismatch );
		}
		KX_FORCED_UNWIND_PASS
		catch( ... )
		{
			// No connection: not a candidate to report.
		}
	};

	// Only the candidates of one batch exist at a time.
	for( ;; )
	{
		std::vector< std::string > batch;
		std::string candidate;
		// The size is tested before next() is called: the other way round, a full batch would take
		// one more candidate and drop it.
		while( batch.size() < PROBE_BATCH && candidates.next( candidate ) )
			batch.push_back( std::move( candidate ) );
		if( batch.empty() )
			break;
		std::vector< std::future< void > > tasks;
		// The tasks hold references into `batch`, which must not change until they are done.
		// Declared after it, the futures are destroyed first and wait for their threads, even when
		// starting a later task raises.
		for( const std::string &c : batch )
			tasks.push_back( std::async( std::launch::async, probe, std::cref( c ) ) );
		for( auto &task : tasks )
			task.get();
	}
	return results;
}

}  // namespace

DiscoveryCandidates DiscoveryCandidates::subnet( const std::string &subnet, const std::string &netmask )
{
	const auto [ addressText, port ] = portSplit( subnet );
	const uint32_t address = ipv4Parse( addressText );
	const int prefix = prefixLength( ipv4Parse( netmask ) );

	DiscoveryCandidates candidates;
	candidates.m_subnet = true;
	candidates.m_port = port;
	if( prefix == 32 )
		candidates.m_next = candidates.m_end = address;
	else
	{
		// Network and broadcast addresses are left out; a /31 has no hosts.
		const uint32_t hostBits = prefix == 0 ? 0xFFFFFFFFu : ( 0xFFFFFFFFu >> prefix );
		const uint32_t network = address & ~hostBits;
		candidates.m_next = static_cast< long long >( network ) + 1;
		candidates.m_end = static_cast< long long >( network | hostBits ) - 1;
	}
	return candidates;
}

DiscoveryCandidates DiscoveryCandidates::hostnames(
	const std::string &pattern, int range_start, int range_end, int numeral_width )
{
	DiscoveryCandidates candidates;
	candidates.m_width = numeral_width;
	if( numeral_width == 0 )
	{
		// The pattern stays whole, any port included, and the range 0 to 0 makes next() give it
		// exactly once, whatever range was passed.
		candidates.m_prefix = pattern;
		candidates.m_next = candidates.m_end = 0;
		return candidates;
	}
	std::tie( candidates.m_prefix, candidates.m_port ) = portSplit( pattern );
	candidates.m_next = range_start;
	candidates.m_end = range_end;
	// A width that cannot be formatted fails before anything is probed.
	if( range_start <= range_end )
		hostnameFromPattern( candidates.m_prefix, true, numeral_width, range_start, candidates.m_port );
	return candidates;
}

bool DiscoveryCandidates::next( std::string &candidate )
{
	// The number this name belongs to was already stepped past, so it must go out before the end
	// test, or the last number would lose its zero-filled form.
	if( !m_padded.empty() )
	{
		candidate = std::move( m_padded );
		m_padded.clear();
		return true;
	}
	if( m_next > m_end )
		return false;
	const long long n = m_next++;
	if( m_subnet )
		candidate = withPort( ipv4Text( static_cast< uint32_t >( n ) ), m_port );
	else if( m_width == 0 )
		candidate = m_prefix;
	else
	{
		// With width 2, 9 gives "9" now and "09" on the next call, while 10 reads the same both
		// ways and is given once.
		candidate = hostnameFromPattern( m_prefix, false, m_width, static_cast< int >( n ), m_port );
		std::string padded = hostnameFromPattern( m_prefix, true, m_width, static_cast< int >( n ), m_port );
		if( padded != candidate )
			m_padded = std::move( padded );
	}
	return true;
}

DetectionResults detectSubnetServers( const std::string &subnet, const std::string &netmask )
{
	DiscoveryCandidates candidates = DiscoveryCandidates::subnet( subnet, netmask );
	return detectServers( candidates );
}

DetectionResults detectHostnameServers(
	const std::string &pattern, int range_start, int range_end, int numeral_width )
{
	DiscoveryCandidates candidates = DiscoveryCandidates::hostnames( pattern, range_start, range_end, numeral_width );
	return detectServers( candidates );
}

}  // namespace KX
