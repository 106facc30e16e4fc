// One HTTP connection of the HTTP server: requests read one at a time, each answered before the
// next is read; a WebSocket upgrade to "/v1/stream" hands the socket to a stream connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "Core/Serving/kx_http_server_common.h"

namespace KX
{

class CoreTaskServerHttpImpl;

class HttpSession : public std::enable_shared_from_this< HttpSession >
{
public:
	// Borrows `server`, which outlives its connections.
	HttpSession( tcp::socket &&socket, CoreTaskServerHttpImpl &server );

	// Starts reading requests on the connection's strand.
	void run();

	const std::string &peer() const { return m_peer; }

	// Sends `response` from any thread; with stop_after the server is stopped once it went out.
	void reply( HttpResponse &&response, bool stop_after = false );

	// Replies `response` after `us` microseconds; call on the connection's strand.
	void replyAfter( int64_t us, HttpResponse &&response );

	// A response with the CORS headers, in the request's version and keep-alive.
	HttpResponse responseMake( http::status status ) const;

private:
	void doRead();
	void onRead( beast::error_code ec, size_t );

	// Hands the socket and the request to a new stream connection.
	void upgrade();

	// Reads and drops what the peer still sends after a refused body, so that closing does not
	// reset the connection before the peer has read the reply; bounded in bytes and time.
	void drain( size_t drained );

	void write( const std::shared_ptr< HttpResponse > &res, bool stop_after );

	beast::tcp_stream m_stream;
	beast::flat_buffer m_buffer;
	std::optional< http::request_parser< http::string_body > > m_parser;
	CoreTaskServerHttpImpl &m_server;
	net::steady_timer m_timer;
	std::string m_peer;
	unsigned m_version = 11;
	bool m_keepAlive = true;
	bool m_draining = false;
	char m_scratch[ 16384 ];
};

}  // namespace KX
