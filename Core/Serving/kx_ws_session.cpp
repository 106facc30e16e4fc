#include "Core/Serving/kx_ws_session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>

#include "Core/Serving/kx_task_server.h"
#include "Core/Serving/kx_task_server_http_impl.h"
#include "Utilities/kx_trace.h"
#include "server/kx_frame_limits.h"
#include "server/kx_socket.h"

KX_TRACE_GROUP( CoreTaskServerHttp );

namespace KX
{

namespace
{

constexpr size_t kInputLimit = size_t( 64 ) << 20;  // queued stream input that pauses reading
constexpr size_t kWriteLimit = size_t( 64 ) << 20;  // queued stream output that makes results and refusals wait
constexpr auto kHandshakeTimeout = std::chrono::seconds( 30 );  // WebSocket opening handshake
constexpr size_t kDiscardStep = size_t( 64 ) << 10;  // read at once while waiting for the close

}  // namespace

WsSession::WsSession( tcp::socket &&socket, CoreTaskServerHttpImpl &server, std::string peer ) :
	m_ws( std::move( socket ) ),
	m_server( server ),
	m_peer( std::move( peer ) ),
	m_frameCap( main_protocol::largeFrameLimit() )
{}

void WsSession::run( HttpRequest &&request )
{
	m_state = std::make_shared< CoreWebSocketStreamSession >( weak_from_this(), m_server.m_localZoo,
		m_server.m_cloudZoo, CoreTaskServer::isLocalPeer( m_peer ), kInputLimit, kWriteLimit );
	beast::get_lowest_layer( m_ws ).expires_never();
	websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested( beast::role_type::server );
	timeouts.handshake_timeout = kHandshakeTimeout;
	timeouts.idle_timeout = websocket::stream_base::none();
	timeouts.keep_alive_pings = false;
	m_ws.set_option( timeouts );
	m_ws.set_option( websocket::stream_base::decorator( []( websocket::response_type &res ) { corsAdd( res ); } ) );
	// The cap is kept by the reads (onRead): a message over it is answered and then the
	// connection closed, rather than failed at once with the results of earlier frames unsent.
	// Only a length no frame of the protocol can have fails the connection at its header.
	m_ws.read_message_max( std::max< size_t >( m_frameCap, UINT32_MAX ) );
	// One frame per message: fragments of the default write buffer (4 KiB) would cost a write
	// and a completion each.
	m_ws.auto_fragment( false );
	auto req = std::make_shared< HttpRequest >( std::move( request ) );
	m_ws.async_accept( *req, [ self = shared_from_this(), req ]( beast::error_code ec ) { self->onAccept( ec ); } );
}

void WsSession::messageSend( std::string &&bytes, bool binary, bool wait )
{
	{
		std::unique_lock< std::mutex > lock( m_sendMutex );
		if( wait )
			m_sendRoom.wait( lock, [ this ] { return m_gone || m_closing || m_pendingBytes <= kWriteLimit; } );
		if( m_gone || m_closing )
			return;
		m_pendingBytes += bytes.size() + kMessageCost;
		m_outgoing.push_back( { std::move( bytes ), binary } );
		// A write in progress takes the message on when it completes.
		if( m_writing )
			return;
		m_writing = true;
	}
	net::post( m_ws.get_executor(), beast::bind_front_handler( &WsSession::doWrite, shared_from_this() ) );
}

void WsSession::closeAfterQueued()
{
	{
		std::lock_guard< std::mutex > lock( m_sendMutex );
		if( m_gone || m_closing )
			return;
		m_closing = true;
		m_outgoing.push_back( m_close );
		if( m_writing )
		{
			m_sendRoom.notify_all();
			return;
		}
		m_writing = true;
	}
	m_sendRoom.notify_all();
	net::post( m_ws.get_executor(), beast::bind_front_handler( &WsSession::doWrite, shared_from_this() ) );
}

size_t WsSession::queuedBytes()
{
	std::lock_guard< std::mutex > lock( m_sendMutex );
	return m_pendingBytes;
}

void WsSession::inputDrained()
{
	net::post( m_ws.get_executor(), [ self = shared_from_this() ] {
		if( self->m_paused && !self->m_readEnded )
		{
			self->m_paused = false;
			self->doRead();
		}
	} );
}

void WsSession::abort()
{
	m_state->abort();
	goneMark();
}

void WsSession::onAccept( beast::error_code ec )
{
	if( ec )
	{
		ioErrorTrace( "accept", ec );
		goneMark();
		return;
	}
	if( !m_server.tableInsert( shared_from_this() ) )
	{
		goneMark();
		return;
	}
	KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelDetailed, "CoreTaskServerHttp::onopen",
		"Opened connection from %s (%p)", m_peer.c_str(), static_cast< void * >( this ) );
	doRead();
}

void WsSession::doRead()
{
	const size_t limit = m_inputEnded ? kDiscardStep : m_frameCap + 1 - m_buffer.size();
	m_ws.async_read_some( m_buffer, limit, beast::bind_front_handler( &WsSession::onRead, shared_from_this() ) );
}

void WsSession::onRead( beast::error_code ec, size_t )
{
	if( ec )
	{
		readLoopEnd( ec );
		return;
	}
	if( m_inputEnded )
	{
		m_buffer.clear();
		doRead();
		return;
	}
	if( !m_ws.is_message_done() || m_buffer.size() > m_frameCap )
	{
		if( lengthKnown() > m_frameCap )
			capExceeded();
		else
			doRead();
		return;
	}
	std::string message = beast::buffers_to_string( m_buffer.data() );
	m_buffer.consume( m_buffer.size() );
	const bool binary = m_ws.got_binary();
	KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelDetailed, "CoreTaskServerHttp::onmessage",
		"Received %s message (size %zu bytes) from %s (%p)", binary ? "binary" : "text", message.size(),
		m_peer.c_str(), static_cast< void * >( this ) );
	switch( m_state->messageHandle( message, binary ) )
	{
	case CoreWebSocketStreamSession::Next::Read:
		doRead();
		break;
	case CoreWebSocketStreamSession::Next::Pause:
		m_paused = true;
		break;
	case CoreWebSocketStreamSession::Next::Configure:
		try
		{
			m_server.jobs().run( [ self = shared_from_this(), message = std::move( message ) ] {
				self->m_state->configure( message );
				net::post( self->m_ws.get_executor(), [ self ] {
					if( !self->m_readEnded )
						self->readWhenRoom();
				} );
			} );
		}
		catch( const std::system_error &e )
		{
			// No thread to configure the stream on: the client is told why, the session stays
			// unconfigured and reads on to its close.
			m_state->reject( e.what() );
			readWhenRoom();
		}
		break;
	case CoreWebSocketStreamSession::Next::WaitWrites:
		if( m_state->repliesOverLimit() )
		{
			// Held for a frame set that waits for more input, they would stop the reads for good,
			// the peer's close unseen: the input ends as with the end text, and the close says why.
			{
				std::lock_guard< std::mutex > lock( m_sendMutex );
				m_close = Outgoing{ "refusals waiting for results exceed the limit of " + std::to_string( kWriteLimit ) +
						" bytes",
					true, websocket::close_code::policy_error };
			}
			inputEnd();
		}
		else
			m_writesWaited = true;
		break;
	case CoreWebSocketStreamSession::Next::End:
		inputEnd();
		break;
	}
}

void WsSession::readWhenRoom()
{
	if( m_state->writeRoom() )
		doRead();
	else
		m_writesWaited = true;
}

void WsSession::writesWaitEnd()
{
	if( !m_writesWaited || m_readEnded )
		return;
	bool gone = false;
	bool written = false;
	{
		std::lock_guard< std::mutex > lock( m_sendMutex );
		gone = m_gone;
		written = m_pendingBytes == 0;
	}
	// Gone: the reads find the connection's end. Otherwise once half the limit is free, so that the
	// reads go on in bursts rather than a message a write, or once all is written: no later write
	// would wake them, and what is held (within the limit) comes out only with results.
	if( !gone && !written && !m_state->writeRoom( kWriteLimit / 2 ) )
		return;
	m_writesWaited = false;
	doRead();
}

uint64_t WsSession::lengthKnown() const
{
	if( m_ws.is_message_done() )
		return m_buffer.size();
	// The rest of the frame, or 1 once it is read whole: then the next frame's length is not
	// known yet, and the reads' limit finds a message over the cap.
	const size_t rest = m_ws.read_size_hint( 1 );
	return m_buffer.size() + ( rest > 1 ? rest : 0 );
}

void WsSession::capExceeded()
{
	const uint64_t length = lengthKnown();
	m_buffer.clear();
	m_buffer.shrink_to_fit();
	KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelDetailed, "CoreTaskServerHttp::onmessage",
		"Message over the cap (%llu bytes) from %s (%p)", static_cast< unsigned long long >( length ), m_peer.c_str(),
		static_cast< void * >( this ) );
	{
		std::lock_guard< std::mutex > lock( m_sendMutex );
		m_close = Outgoing{ "message exceeds the limit of " + std::to_string( m_frameCap ) + " bytes", true,
			websocket::close_code::too_big };
	}
	std::exception_ptr failure;
	try
	{
		main_protocol::lengthCheck( length, m_frameCap );
	}
	catch( ... )
	{
		failure = std::current_exception();
	}
	// Handed on whole: the thread that reads it holds the last reference, as the sanitiser, which
	// does not see the exception's own reference count, needs.
	m_state->readFail( std::move( failure ) );
	inputEnd();
}

void WsSession::inputEnd()
{
	m_inputEnded = true;
	doRead();
	try
	{
		m_server.jobs().run( [ self = shared_from_this() ] { self->m_state->finish(); } );
	}
	catch( const std::system_error &e )
	{
		// No thread to finish on, and the peer waits: it gets what is queued and a close at once
		// (after a message over the cap, the runner's, as with a thread); its sends go on. The
		// session ends with the connection (readLoopEnd).
		if( m_state->finishUnthreaded() )
			return;
		{
			std::lock_guard< std::mutex > lock( m_sendMutex );
			if( m_close.close == websocket::close_code::normal )
				m_close = Outgoing{ e.what(), true, websocket::close_code::internal_error };
		}
		closeAfterQueued();
	}
}

void WsSession::readLoopEnd( const beast::error_code &ec )
{
	ioErrorTrace( "read", ec );
	m_readEnded = true;
	goneMark();
	KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelDetailed, "CoreTaskServerHttp::onclose",
		"Closed connection from %s (%p)", m_peer.c_str(), static_cast< void * >( this ) );
	const auto job = [ self = shared_from_this() ] {
		self->m_state->end();
		self->m_server.tableErase( self.get() );
	};
	try
	{
		m_server.jobs().run( job );
	}
	catch( const std::system_error & )
	{
		// No thread of its own, and the peer gone: run here, on this I/O thread, once nothing it
		// does can wait for this thread (the input is dropped, as the sends are).
		m_state->abort();
		job();
	}
}

void WsSession::doWrite()
{
	{
		std::lock_guard< std::mutex > lock( m_sendMutex );
		if( m_outgoing.empty() || m_gone )
		{
			m_writing = false;
			return;
		}
		m_current = std::move( m_outgoing.front() );
		m_outgoing.pop_front();
	}
	if( m_current.close != websocket::close_code::none )
	{
		m_ws.async_close( websocket::close_reason( m_current.close, m_current.bytes ),
			beast::bind_front_handler( &WsSession::onClose, shared_from_this() ) );
		return;
	}
	m_ws.binary( m_current.binary );
	m_ws.async_write(
		net::buffer( m_current.bytes ), beast::bind_front_handler( &WsSession::onWrite, shared_from_this() ) );
}

void WsSession::onWrite( beast::error_code ec, size_t )
{
	if( ec )
	{
		ioErrorTrace( "write", ec );
		goneMark();
	}
	{
		std::lock_guard< std::mutex > lock( m_sendMutex );
		m_pendingBytes -= std::min( m_current.bytes.size() + kMessageCost, m_pendingBytes );
	}
	m_current = Outgoing{};
	m_sendRoom.notify_all();
	writesWaitEnd();
	doWrite();
}

void WsSession::onClose( beast::error_code ec )
{
	if( ec )
		ioErrorTrace( "close", ec );
	goneMark();
	{
		std::lock_guard< std::mutex > lock( m_sendMutex );
		m_writing = false;
	}
	writesWaitEnd();
}

void WsSession::goneMark()
{
	{
		std::lock_guard< std::mutex > lock( m_sendMutex );
		m_gone = true;
		m_outgoing.clear();
		m_pendingBytes = 0;
	}
	m_sendRoom.notify_all();
}

}  // namespace KX
