// Discovery candidates on their own: nothing is probed.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/kx_server_discovery.h"

using namespace KX;

namespace
{

std::vector< std::string > all( DiscoveryCandidates candidates )
{
	std::vector< std::string > out;
	std::string c;
	while( candidates.next( c ) )
		out.push_back( c );
	return out;
}

// "<base><k><suffix>" for k from first to last.
std::vector< std::string > numbered( const std::string &base, int first, int last, const std::string &suffix = "" )
{
	std::vector< std::string > out;
	for( int k = first; k <= last; k++ )
		out.push_back( base + std::to_string( k ) + suffix );
	return out;
}

}  // namespace

TEST( DiscoveryCandidates, SubnetHostsInAddressOrder )
{
	struct Case
	{
		std::string subnet, netmask;
		std::vector< std::string > expected;
	};
	const Case cases[] = {
		{ "192.168.1.77", "255.255.255.0", numbered( "192.168.1.", 1, 254 ) },
		{ "192.168.1.77:9000", "255.255.255.0", numbered( "192.168.1.", 1, 254, ":9000" ) },
		{ "10.0.0.9", "255.255.255.252", { "10.0.0.9", "10.0.0.10" } },
		{ "10.0.0.9:1", "255.255.255.255", { "10.0.0.9:1" } },
		{ "10.0.0.9", "255.255.255.254", {} },
		{ "255.255.255.200", "255.255.255.0", numbered( "255.255.255.", 1, 254 ) },
	};
	for( const Case &c : cases )
		EXPECT_EQ( all( DiscoveryCandidates::subnet( c.subnet, c.netmask ) ), c.expected ) << c.subnet << " " << c.netmask;

	// A /16 ends at the last host before the broadcast address.
	const std::vector< std::string > wide = all( DiscoveryCandidates::subnet( "172.16.9.9", "255.255.0.0" ) );
	ASSERT_EQ( wide.size(), 65534u );
	EXPECT_EQ( wide.front(), "172.16.0.1" );
	EXPECT_EQ( wide[ 255 ], "172.16.1.0" );
	EXPECT_EQ( wide.back(), "172.16.255.254" );
}

TEST( DiscoveryCandidates, WholeAddressSpaceIsMadeAsTaken )
{
	// 2^32 - 2 candidates: the first come at once, none is made ahead.
	DiscoveryCandidates every = DiscoveryCandidates::subnet( "127.0.0.1:8778", "0.0.0.0" );
	std::string c;
	for( const std::string expected : { "0.0.0.1:8778", "0.0.0.2:8778", "0.0.0.3:8778" } )
	{
		ASSERT_TRUE( every.next( c ) );
		EXPECT_EQ( c, expected );
	}
	// A /1: the upper half of the space, from the host after its network address.
	DiscoveryCandidates upper = DiscoveryCandidates::subnet( "200.0.0.0", "128.0.0.0" );
	ASSERT_TRUE( upper.next( c ) );
	EXPECT_EQ( c, "128.0.0.1" );
}

TEST( DiscoveryCandidates, BadSubnetTexts )
{
	const std::vector< std::pair< std::string, std::string > > invalid = { { "1.2.3.4", "255.0.255.0" }, { "x", "255.0.0.0" },
		{ "1.2.3.4", "255.255.255" }, { "", "0.0.0.0" } };
	for( const auto &c : invalid )
		EXPECT_THROW( DiscoveryCandidates::subnet( c.first, c.second ), std::invalid_argument ) << c.first << " " << c.second;
	EXPECT_THROW( DiscoveryCandidates::subnet( "1.2.3.4", "255.255.253.0" ), std::out_of_range );
}

TEST( DiscoveryCandidates, HostNames )
{
	struct Case
	{
		std::string pattern;
		int first, last, width;
		std::vector< std::string > expected;
	};
	const Case cases[] = {
		{ "host", 1, 3, 3, { "host1", "host001", "host2", "host002", "host3", "host003" } },
		{ "host", 1, 3, 1, { "host1", "host2", "host3" } },
		{ "host:8778", 9, 10, 2, { "host9:8778", "host09:8778", "host10:8778" } },
		{ "host:8778", 5, 9, 0, { "host:8778" } },
		{ "host", 3, 1, 2, {} },
		{ "h%d", -2, -1, 3, { "h%d-2", "h%d-02", "h%d-1", "h%d-01" } },
	};
	for( const Case &c : cases )
		EXPECT_EQ( all( DiscoveryCandidates::hostnames( c.pattern, c.first, c.last, c.width ) ), c.expected ) << c.pattern;

	// A wide range is made as taken too.
	DiscoveryCandidates wide = DiscoveryCandidates::hostnames( "n", -2147483647 - 1, 2147483647, 1 );
	std::string c;
	ASSERT_TRUE( wide.next( c ) );
	EXPECT_EQ( c, "n-2147483648" );

	// A width no number fits fails before anything is given.
	EXPECT_THROW( DiscoveryCandidates::hostnames( "n", 1, 2, 100 ), std::runtime_error );
}
