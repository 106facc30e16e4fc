// Clients streaming while their server stops: each of several clients streams frames on a thread
// of its own until its stream fails; once every client has results, the server is stopped. Every
// stream must then end with an error within bounds, its results a gap-free prefix of its frames
// in order.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Utilities/kx_client_structs.h"
#include "Utilities/kx_json_helper.h"

namespace kxtest
{

// One streaming client's record: the frame information of each result, then its end.
struct StreamLane
{
	std::mutex mutex;
	std::vector< std::string > infos;
	std::string error;

	size_t count()
	{
		std::lock_guard< std::mutex > lock( mutex );
		return infos.size();
	}
};

// Streams `model` (frames {"i": k}, 8 outstanding) from `clients` clients of type C (a KX::Client
// built from address and time-outs) and calls `stop` once each has 20 results; `stop` must return
// within `stopLimit` and every stream end within 30 s after it.
template< typename C >
void streamsStoppedCheck( const KX::ServerAddress &address, const std::string &model, size_t clients,
	const std::function< void() > &stop, std::chrono::milliseconds stopLimit )
{
	using Clock = std::chrono::steady_clock;
	constexpr size_t kFramesMax = 1000000;
	std::atomic< bool > quit{ false };
	std::vector< std::unique_ptr< StreamLane > > lanes;
	std::vector< std::future< void > > runs;
	for( size_t c = 0; c < clients; c++ )
	{
		lanes.push_back( std::make_unique< StreamLane >() );
		runs.push_back( std::async( std::launch::async, [ &, lane = lanes.back().get() ] {
			std::string error;
			try
			{
				C client( address, 10000, 10000 );
				client.openStream( model, 8, KX::json() );
				client.resultObserve( [ lane ]( const KX::json &, const std::string &info ) {
					std::lock_guard< std::mutex > lock( lane->mutex );
					lane->infos.push_back( info );
				} );
				for( size_t k = 0; !quit && k < kFramesMax && client.lastError().empty(); k++ )
				{
					const std::string text = KX::json{ { "i", k } }.dump();
					client.dataSend( { std::vector< char >( text.begin(), text.end() ) }, std::to_string( k ) );
				}
				client.dataEnd();
				error = client.lastError();
			}
			catch( const std::exception &e )
			{
				error = e.what();
			}
			std::lock_guard< std::mutex > lock( lane->mutex );
			lane->error = error.empty() ? "<none>" : error;
		} ) );
	}

	const auto streaming = Clock::now() + std::chrono::seconds( 30 );
	for( auto &lane : lanes )
		while( lane->count() < 20 && Clock::now() < streaming )
			std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
	const auto t0 = Clock::now();
	stop();
	EXPECT_LT( Clock::now() - t0, stopLimit );
	for( auto &run : runs )
		if( run.wait_for( std::chrono::seconds( 30 ) ) != std::future_status::ready )
		{
			ADD_FAILURE() << "a stream did not end after its server stopped";
			quit = true;
		}
	for( auto &run : runs )
		run.get();

	for( auto &lane : lanes )
	{
		std::lock_guard< std::mutex > lock( lane->mutex );
		EXPECT_GE( lane->infos.size(), 20u );
		EXPECT_NE( lane->error, "<none>" ) << "the stream ended without an error";
		for( size_t k = 0; k < lane->infos.size(); k++ )
			ASSERT_EQ( lane->infos[ k ], std::to_string( k ) );
	}
}

}  // namespace kxtest
