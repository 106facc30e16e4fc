/*
 * Checks two behaviours of AcceptBackoff: which accept failures in a sequence are to be reported,
 * and that the retry comes after the pause but not after a cancelled wait. Both tests run on one
 * thread without a real socket.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "Core/Serving/kx_accept_backoff.h"

using namespace KX;
namespace error = boost::asio::error;

TEST( AcceptBackoff, ReportsTheFirstFailureOfEachRun )
{
	const boost::system::error_code none;
	const boost::system::error_code files = error::no_descriptors;
	const boost::system::error_code buffers = error::no_buffer_space;
	struct Step
	{
		boost::system::error_code ec;  // none: an accepted connection
		bool report;
	};
	const struct Case
	{
		const char *what;
		std::vector< Step > steps;
	} cases[] = {
		{ "a run reports once", { { files, true }, { files, false }, { files, false } } },
		{ "another error is reported", { { files, true }, { buffers, true }, { buffers, false }, { files, true } } },
		{ "an accept ends the run", { { files, true }, { files, false }, { none, false }, { files, true } } },
		{ "accepts alone report nothing", { { none, false }, { none, false } } },
	};
	for( const Case &c : cases )
	{
		// A new object for each case, so that no run of failures carries over into the next.
		AcceptBackoff backoff;
		for( size_t i = 0; i < c.steps.size(); i++ )
		{
			const Step &s = c.steps[ i ];
			// A default-constructed error code tests as false, so `none` steps take the accept
			// branch, where `report` is not looked at.
			if( s.ec )
				EXPECT_EQ( backoff.failed( s.ec ), s.report ) << c.what << ", step " << i;
			else
				backoff.accepted();
		}
	}
}

TEST( AcceptBackoff, RetriesAfterThePauseUnlessCancelled )
{
	boost::asio::io_context context;
	boost::asio::steady_timer timer( context );
	std::vector< std::string > calls;

	const auto begin = std::chrono::steady_clock::now();
	AcceptBackoff::pauseThen( timer, [ & ] { calls.push_back( "retry" ); } );
	// The retry must not be called from within pauseThen; it may run only once the context does.
	EXPECT_TRUE( calls.empty() );
	context.run();
	EXPECT_EQ( calls, std::vector< std::string >{ "retry" } );
	EXPECT_GE( std::chrono::steady_clock::now() - begin, AcceptBackoff::PAUSE );

	// A stopping server cancels the wait: no retry follows.
	context.restart();
	AcceptBackoff::pauseThen( timer, [ & ] { calls.push_back( "late" ); } );
	timer.cancel();
	// Runs the cancelled wait's handler; the list must still hold just the first retry.
	context.run();
	EXPECT_EQ( calls, std::vector< std::string >{ "retry" } );
}
