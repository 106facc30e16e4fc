/*
 * A connection goes round a loop of asynchronous steps: doRead starts a read, onRead passes the
 * request to the server, reply or replyAfter leads to write, and write calls doRead again while
 * the connection is kept alive. Each pending handler holds a shared_ptr to the session, which
 * therefore ends when no further step is started. The version and keep-alive flag are saved before
 * the request is released, because responseMake needs them later.
 */
#include "Core/Serving/kx_http_session.h"

#include <chrono>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "Core/Serving/kx_task_server_http_impl.h"
#include "Core/Serving/kx_ws_session.h"

namespace KX
{

namespace
{

constexpr size_t kBodyLimit = size_t( 1 ) << 20;             // request bodies above get 413
constexpr auto kIdleTimeout = std::chrono::seconds( 60 );  // idle keep-alive connection

}  // namespace

HttpSession::HttpSession( tcp::socket &&socket, CoreTaskServerHttpImpl &server ) :
	m_stream( std::move( socket ) ),
	m_server( server ),
	m_timer( m_stream.get_executor() )
{
	m_peer = peerAddressGet( m_stream.socket() );
}

void HttpSession::run()
{
	// shared_from_this needs an owning shared_ptr, so reading cannot start in the constructor.
	net::dispatch( m_stream.get_executor(), beast::bind_front_handler( &HttpSession::doRead, shared_from_this() ) );
}

void HttpSession::reply( HttpResponse &&response, bool stop_after )
{
	// Shared because the asynchronous write only refers to the response, which must live until its
	// handler has run.
	auto shared = std::make_shared< HttpResponse >( std::move( response ) );
	net::post( m_stream.get_executor(), [ self = shared_from_this(), shared, stop_after ] {
		self->write( shared, stop_after );
	} );
}

void HttpSession::replyAfter( int64_t us, HttpResponse &&response )
{
	auto shared = std::make_shared< HttpResponse >( std::move( response ) );
	m_timer.expires_after( std::chrono::microseconds( us ) );
	m_timer.async_wait( [ self = shared_from_this(), shared ]( const beast::error_code &ec ) {
		// A cancelled wait ends with an error and sends nothing.
		if( !ec )
			self->write( shared, false );
	} );
}

HttpResponse HttpSession::responseMake( http::status status ) const
{
	HttpResponse res{ status, m_version };
	corsAdd( res );
	res.keep_alive( m_keepAlive );
	return res;
}

void HttpSession::doRead()
{
	// A parser serves one message only, hence a new one per request; m_buffer stays, as it may
	// already hold the start of the next request.
	m_parser.emplace();
	m_parser->body_limit( kBodyLimit );
	m_stream.expires_after( kIdleTimeout );
	http::async_read(
		m_stream, m_buffer, *m_parser, beast::bind_front_handler( &HttpSession::onRead, shared_from_this() ) );
}

void HttpSession::onRead( beast::error_code ec, size_t )
{
	if( ec == http::error::body_limit )
	{
		m_version = m_parser->get().version();
		m_keepAlive = false;  // the rest of the body is not read
		HttpResponse res = responseMake( http::status::payload_too_large );
		res.prepare_payload();
		m_draining = true;
		write( std::make_shared< HttpResponse >( std::move( res ) ), false );
		return;
	}
	if( ec )
	{
		ioErrorTrace( "read", ec );
		beast::error_code ignored;
		m_stream.socket().shutdown( tcp::socket::shutdown_both, ignored );
		return;
	}
	m_version = m_parser->get().version();
	m_keepAlive = m_parser->get().keep_alive();
	const std::string target( m_parser->get().target() );
	// The query is cut off first, so "/v1/stream?a=1" upgrades too.
	if( websocket::is_upgrade( m_parser->get() ) && target.substr( 0, target.find( '?' ) ) == "/v1/stream" )
	{
		upgrade();
		return;
	}
	// Handling a request may take longer than the idle timeout; write sets a deadline again.
	m_stream.expires_never();
	m_server.requestHandle( shared_from_this(), m_parser->release() );
}

void HttpSession::upgrade()
{
	std::make_shared< WsSession >( m_stream.release_socket(), m_server, m_peer )->run( m_parser->release() );
}

void HttpSession::drain( size_t drained )
{
	static constexpr size_t kDrainLimit = size_t( 64 ) << 20;
	// Starting no further read drops the last handler's reference, and the socket closes with the
	// session. The 5 seconds below begin anew with each read, while `drained` adds up over all of
	// them.
	if( drained > kDrainLimit )
		return;
	m_stream.expires_after( std::chrono::seconds( 5 ) );
	m_stream.async_read_some( net::buffer( m_scratch ), [ self = shared_from_this(), drained ]( beast::error_code ec, size_t n ) {
		if( !ec )
			self->drain( drained + n );
	} );
}

void HttpSession::write( const std::shared_ptr< HttpResponse > &res, bool stop_after )
{
	m_stream.expires_after( kIdleTimeout );
	http::async_write( m_stream, *res, [ self = shared_from_this(), res, stop_after ]( beast::error_code ec, size_t ) {
		// Comes before the error check, so the server stops even when the peer did not get the
		// reply.
		if( stop_after )
			self->m_server.stop();
		if( ec )
		{
			ioErrorTrace( "write", ec );
			return;
		}
		if( !res->keep_alive() )
		{
			beast::error_code ignored;
			// Only the sending side is shut: the peer sees the end of the reply, and drain can
			// still receive.
			self->m_stream.socket().shutdown( tcp::socket::shutdown_send, ignored );
			if( self->m_draining )
				self->drain( 0 );
			return;
		}
		self->doRead();
	} );
}

}  // namespace KX
