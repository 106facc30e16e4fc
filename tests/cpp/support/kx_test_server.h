// An AI server of the tests (TCP or HTTP): on a free port, on a thread of its own, stopped
// (bounded) at the end.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Core/Serving/kx_task_server_asio.h"
#include "Core/Serving/kx_task_server_http.h"

namespace kxtest
{

template< typename S >
class TestServerOf
{
public:
	using Clock = std::chrono::steady_clock;

	explicit TestServerOf( const std::string &zoo_dir ) : m_server( std::make_shared< S >( 0, false, zoo_dir ) )
	{
		m_done = std::async( std::launch::async, [ s = m_server ] { s->start(); } );
		const auto deadline = Clock::now() + std::chrono::seconds( 5 );
		while( !m_server->is_running() && Clock::now() < deadline )
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		EXPECT_TRUE( m_server->is_running() );
	}
	~TestServerOf() { EXPECT_TRUE( stopAndWait( std::chrono::seconds( 15 ) ) ); }

	int port() const { return m_server->port(); }
	S &server() { return *m_server; }

	// stop(), then whether start() returned within `limit`.
	bool stopAndWait( Clock::duration limit )
	{
		m_server->stop();
		return m_done.wait_for( limit ) == std::future_status::ready;
	}
	bool ended( Clock::duration limit ) { return m_done.wait_for( limit ) == std::future_status::ready; }

private:
	std::shared_ptr< S > m_server;
	std::future< void > m_done;
};

using TestServer = TestServerOf< KX::CoreTaskServerAsio >;
using TestServerHttp = TestServerOf< KX::CoreTaskServerHttp >;

}  // namespace kxtest
