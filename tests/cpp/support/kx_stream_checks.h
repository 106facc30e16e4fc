// Checks of a client's stream against a server of this process whose zoo holds the simulated-
// device models "one" (answers at once) and "slow" (50 ms a frame), the same for either transport.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Utilities/kx_client_structs.h"
#include "Utilities/kx_error_handling.h"
#include "client/kx_client.h"
#include "support/kx_test_support.h"

namespace kxtest
{

// Results an observer received, with their frame information.
struct StreamSeen
{
	std::mutex mutex;
	std::vector< std::pair< KX::json, std::string > > results;

	void add( const KX::json &result, const std::string &info )
	{
		std::lock_guard< std::mutex > lock( mutex );
		results.emplace_back( result, info );
	}
	size_t count()
	{
		std::lock_guard< std::mutex > lock( mutex );
		return results.size();
	}
};

inline std::vector< std::vector< char > > streamFrame( const std::string &text )
{
	return { std::vector< char >( text.begin(), text.end() ) };
}

// The time-out counts from the last result or the end of the last delivery, and not while the
// observer runs: an observer that posts the next frame set keeps the count of outstanding frame
// sets flat for many time-outs, and one slower than the time-out holds up dataEnd and dataSend.
// C: a KX::Client built from address and time-outs.
template< typename C >
void streamWaitsLastCheck( const KX::ServerAddress &address )
{
	using namespace std::chrono_literals;
	struct Case
	{
		const char *model;
		size_t depth;
		size_t timeout_ms;
		int first;  // frame sets the caller posts; the observer posts the rest, one per result
		int total;
		std::chrono::milliseconds pause;  // the observer's own time
	};
	const Case cases[] = {
		{ "slow", 2, 800, 2, 41, 0ms },  // room for a device shared with other tests
		{ "one", 8, 200, 3, 3, 400ms },
		{ "one", 1, 200, 3, 3, 400ms },
		{ "one", 2, 300, 6, 6, 500ms },  // the caller posts into a full queue
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.model ) + " depth " + std::to_string( c.depth ) );
		C client( address, 10000, c.timeout_ms );
		StreamSeen seen;
		std::atomic< int > posted{ 0 };
		const auto post = [ & ] {
			const int k = posted++;
			if( k < c.total )
				client.dataSend( streamFrame( KX::json{ { "i", k } }.dump() ), std::to_string( k ) );
		};
		client.openStream( c.model, c.depth, KX::json() );
		client.resultObserve( [ & ]( const KX::json &r, const std::string &info ) {
			seen.add( r, info );
			std::this_thread::sleep_for( c.pause );
			if( c.first < c.total )
				post();
		} );
		for( int k = 0; k < c.first; k++ )
			EXPECT_NO_THROW( post() );
		EXPECT_NO_THROW( client.dataEnd() );
		EXPECT_EQ( client.lastError(), "" );
		ASSERT_EQ( seen.count(), size_t( c.total ) );
		for( int k = 0; k < c.total; k++ )
		{
			EXPECT_EQ( seen.results[ k ].second, std::to_string( k ) );
			EXPECT_EQ( seen.results[ k ].first, ( KX::json{ { "i", k } } ) );
		}
		client.closeStream();
	}
}

// A frame set that fails (not JSON for the simulated device) is delivered as its error result, and
// so are the frame sets sent before the failure was recorded; every later one raises its text,
// also after dataEnd, until the next stream opens.
template< typename C >
void streamFailedFrameSetCheck( const KX::ServerAddress &address )
{
	C client( address, 10000, 10000 );
	StreamSeen seen;
	client.openStream( "slow", 8, KX::json() );
	client.resultObserve( [ &seen ]( const KX::json &r, const std::string &info ) { seen.add( r, info ); } );
	// Six frame sets of 50 ms each: all are sent before the first result.
	for( int k = 0; k < 6; k++ )
		client.dataSend( streamFrame( k == 2 ? "not json" : KX::json{ { "i", k } }.dump() ), std::to_string( k ) );
	client.dataEnd();
	const std::string error = client.lastError();
	EXPECT_NE( error.find( "parse error" ), std::string::npos ) << error;
	ASSERT_EQ( seen.count(), 6u );
	for( int k = 0; k < 6; k++ )
	{
		EXPECT_EQ( seen.results[ k ].second, std::to_string( k ) );
		EXPECT_EQ( KX::errorCheck( seen.results[ k ].first ), k == 2 ? error : "" );
	}
	EXPECT_EQ( whatOf< KXException >( [ & ] { client.dataSend( streamFrame( "{}" ), "late" ); } ), error );
	EXPECT_EQ( client.outstandingResultsCountGet(), 0 );

	client.openStream( "one", 8, KX::json() );
	client.dataSend( streamFrame( "{}" ), "again" );
	client.dataEnd();
	EXPECT_EQ( client.lastError(), "" );
	ASSERT_EQ( seen.count(), 7u );
	EXPECT_EQ( seen.results[ 6 ].second, "again" );
	client.closeStream();
}

}  // namespace kxtest
