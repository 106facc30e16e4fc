// Discovery of AI servers: every host of an IPv4 subnet, or host names from a numbered pattern.
#pragma once

#include <string>
#include <tuple>
#include <vector>

namespace KX
{

enum DetectionStatus : int
{
	OK = 0,                // the candidate answered the ping
	ProtocolMismatch = 1,  // a connection was made, the ping failed
	HostAlive = 2          // declared, never produced by discovery
};

using DetectionResults = std::vector< std::tuple< std::string, DetectionStatus > >;

// The candidate addresses of one discovery, made one at a time as the probes take them, so that
// a wide subnet or range costs no memory up front.
class DiscoveryCandidates
{
public:
	// Every host of `subnet` under `netmask`, in address order; raises as detectSubnetServers.
	static DiscoveryCandidates subnet( const std::string &subnet, const std::string &netmask );
	// The names of `pattern` for n from range_start to range_end, plain then zero-filled when that
	// differs; `pattern` alone for width 0. Formatting failures raise std::runtime_error.
	static DiscoveryCandidates hostnames( const std::string &pattern, int range_start, int range_end, int numeral_width );

	// Stores the next candidate in `candidate`; false when none is left.
	bool next( std::string &candidate );

private:
	DiscoveryCandidates() = default;

	bool m_subnet = false;
	std::string m_prefix;  // host name prefix, or the whole pattern for width 0
	std::string m_port;    // port text; "" for none
	int m_width = 0;
	long long m_next = 0;  // next host address, or next number
	long long m_end = -1;  // last host address, or last number
	std::string m_padded;  // zero-filled name still to give for the current number
};

// Probes every host of `subnet` ("a.b.c.d" or "a.b.c.d:port") under `netmask`. A text that does
// not parse raises std::invalid_argument; a mask byte that is not a prefix value raises
// std::out_of_range "non-contiguous netmask", a non-zero byte after the prefix
// std::invalid_argument with that text. Candidates without a connection are left out; the order
// is that of the answers.
DetectionResults detectSubnetServers( const std::string &subnet, const std::string &netmask );

// Probes the names `pattern` prefix + n (plain and zero-filled to `numeral_width`) for n from
// range_start to range_end, keeping a ":port" of the pattern; width 0 probes `pattern` alone.
DetectionResults detectHostnameServers(
	const std::string &pattern, int range_start, int range_end, int numeral_width );

}  // namespace KX
