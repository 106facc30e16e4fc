/*
 * Runs one WebSocket stream from its configuration message to its end. messageHandle() sorts
 * incoming messages and tells the caller through Next how to go on; configure() builds a stream,
 * an ordered wrapper and a task runner and publishes them in m_parts; later binary messages go
 * into that stream as frames. m_stateMutex guards the parts and the state flags, but building,
 * running and tearing down happen outside it, so that abort() can get in at any of these points.
 * end() takes the parts out and destroys them.
 */
#include "Core/Serving/kx_websocket_stream_session.h"

#include <exception>
#include <utility>

#include "Core/Runtime/kx_data_stream_ordered.h"
#include "Core/Serving/kx_data_stream_websocket.h"
#include "Core/Runtime/kx_pipeline_processor_helpers.h"
#include "Core/Runtime/kx_task_runner.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_model_params.h"
#include "server/kx_stream_errors.h"

namespace KX
{

namespace
{

// The text with which clients of an earlier protocol end a run: the end of the stream's input.
bool endText( const std::string &message )
{
	// Only a short text is parsed: any other is refused as it is, on the connection's thread.
	constexpr size_t kEndTextMost = 64;
	// Values are compared, not characters, so other spacing matches too, while an additional key
	// does not. Invalid JSON gives a discarded value instead of an exception and does not match.
	static const json end = { { "op", "end" } };
	return message.size() <= kEndTextMost && json::parse( message, nullptr, false ) == end;
}

}  // namespace

// The runner works on the ordered stream, which wraps the WebSocket stream. Members are destroyed
// in reverse order, so the user goes before what it uses.
struct CoreWebSocketStreamSession::Parts
{
	std::shared_ptr< DataStreamWebSocket > stream;
	std::shared_ptr< CoreDataStreamOrdered > ordered;
	std::unique_ptr< CoreTaskRunner > runner;
};

// The peer is held weakly, so the session does not keep its connection alive, and each use has to
// lock the pointer and allow for null.
CoreWebSocketStreamSession::CoreWebSocketStreamSession( std::weak_ptr< WebSocketPeerIf > peer,
	ModelZooKeeper::ModelZooLocalPtr local_zoo, ModelZooKeeper::ModelZooCloudPtr cloud_zoo, bool peer_is_local,
	size_t input_limit, size_t write_limit ) :
	m_peer( std::move( peer ) ),
	m_localZoo( std::move( local_zoo ) ),
	m_cloudZoo( std::move( cloud_zoo ) ),
	m_peerIsLocal( peer_is_local ),
	m_inputLimit( input_limit ),
	m_writeLimit( write_limit )
{}

CoreWebSocketStreamSession::~CoreWebSocketStreamSession()
{
	end();
}

bool CoreWebSocketStreamSession::configured() const
{
	std::lock_guard< std::mutex > lock( m_stateMutex );
	return m_parts != nullptr;
}

// The stream is copied under the lock and used after it, so a concurrent end() cannot destroy it
// in the middle of a call. Without a stream, text means Configure, with the message left intact
// for configure(), and binary data is rejected.
CoreWebSocketStreamSession::Next CoreWebSocketStreamSession::messageHandle( std::string &message, bool binary )
{
	std::shared_ptr< DataStreamWebSocket > stream;
	{
		std::lock_guard< std::mutex > lock( m_stateMutex );
		if( m_parts )
			stream = m_parts->stream;
	}
	try
	{
		if( !binary && !stream )
			return Next::Configure;
		if( !stream )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotInitialized,
				"AI HTTP server: socket connection is not configured (JSON initial configuration message was not "
				"received)" );
		if( !binary && endText( message ) )
			return Next::End;
		// Errors from here on have a stream and are answered in its order; the outer handler sends
		// its answer straight to the peer.
		try
		{
			if( !binary )
				ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotInitialized,
					"AI HTTP server: socket connection is already configured (JSON initial configuration message is "
					"received second time)" );
			// An empty message must not reach frameWrite(), because partsEnd() uses an empty frame
			// to mark the end of the input.
			if( message.empty() )
				ErrorHandling::errorAdd(
					KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter, "AI HTTP server: empty data is received: ignoring" );
		}
		catch( const std::exception &e )
		{
			// Answered after the results of the frames sent before it.
			stream->replyInOrder( CoreProcessorHelper::errorCreate( e.what(), nullptr ) );
			return writeRoom() ? Next::Read : Next::WaitWrites;
		}
		return stream->frameWrite( std::move( message ) ) ? Next::Read : Next::Pause;
	}
	catch( const std::exception &e )
	{
		reject( e.what() );
	}
	return writeRoom() ? Next::Read : Next::WaitWrites;
}

// Adds the bytes queued at the peer, the replies held in the stream and the slack. With a limit of
// 1000, 600 queued and 300 held, a slack of 100 still fits and 101 does not. Without a peer there
// is no queue to wait for, hence true.
bool CoreWebSocketStreamSession::writeRoom( size_t slack ) const
{
	const std::shared_ptr< WebSocketPeerIf > peer = m_peer.lock();
	if( !peer )
		return true;
	return peer->queuedBytes() + repliesHeld() + slack <= m_writeLimit;
}

bool CoreWebSocketStreamSession::repliesOverLimit() const
{
	return repliesHeld() > m_writeLimit;
}

// Takes m_stateMutex, which is not recursive, so neither this nor its two callers may be called
// with it held.
size_t CoreWebSocketStreamSession::repliesHeld() const
{
	std::lock_guard< std::mutex > lock( m_stateMutex );
	return m_parts ? m_parts->stream->repliesBytes() : 0;
}

// A configured session passes the failure to its stream and remembers it for finishUnthreaded();
// otherwise the exception is rethrown here only to get its text for the answer.
CoreWebSocketStreamSession::Next CoreWebSocketStreamSession::readFail( std::exception_ptr failure )
{
	std::shared_ptr< DataStreamWebSocket > stream;
	{
		std::lock_guard< std::mutex > lock( m_stateMutex );
		if( m_parts )
		{
			stream = m_parts->stream;
			m_readFailed = true;
		}
	}
	if( stream )
		stream->readFail( std::move( failure ) );
	else
	{
		try
		{
			std::rethrow_exception( failure );
		}
		catch( const std::exception &e )
		{
			reject( e.what() );
		}
		catch( ... )
		{
			reject( "AI HTTP server: the read of a message failed" );
		}
	}
	return Next::End;
}

void CoreWebSocketStreamSession::configure( const std::string &text )
{
	try
	{
		json request = JsonHelper::parse( text, KX_LOCATION );
		// A null "config" carries no overrides, for cloud models too.
		if( request.is_object() && request.contains( "config" ) && request[ "config" ].is_null() )
			request.erase( "config" );
		const ModelParamsWriter params = ModelZooKeeper::modelInfoGet( request, m_localZoo, m_cloudZoo, m_peerIsLocal );
		json reply = { { "model_params", params.fullJsonGet() }, { "success", true } };

		// The connection may have gone during the model lookup; then nobody is left to answer.
		const std::shared_ptr< WebSocketPeerIf > peer = m_peer.lock();
		if( !peer )
			return;
		Parts parts;
		std::shared_ptr< DataStreamWebSocket > stream;
		parts.stream = std::make_shared< DataStreamWebSocket >( peer, m_inputLimit );
		if( main_protocol::flagGet( request, main_protocol::STREAM_FAILURE_MARKS_KEY ) )
			parts.stream->errorsMark();
		parts.ordered = std::make_shared< CoreDataStreamOrdered >( parts.stream );
		parts.runner = std::make_unique< CoreTaskRunner >( parts.ordered, params.jsonGet(), CoreTaskRunner::NoThread, 2 );
		{
			// An abort() that came before m_parts was set found no stream to act on, so its flag
			// is applied here, before the runner starts.
			std::lock_guard< std::mutex > lock( m_stateMutex );
			if( m_aborted )
				parts.stream->abort();
		}
		// A runner that cannot start has given its reason, the answer; the session stays
		// unconfigured.
		if( !parts.runner->Run() )
		{
			parts.stream->release();
			partsEnd( parts );
			return;
		}
		{
			// end() may have run while the runner was being built and found nothing to take. In
			// that case the parts stay in the local variable and are torn down below.
			std::lock_guard< std::mutex > lock( m_stateMutex );
			if( !m_ended )
			{
				stream = parts.stream;
				m_parts = std::make_unique< Parts >( std::move( parts ) );
				parts = Parts{};
			}
		}
		if( parts.runner )
		{
			partsEnd( parts );
			return;
		}
		// The reply first: what the stream told meanwhile (a processor that failed as it started)
		// follows it.
		peer->messageSend( JsonHelper::jsonSerializeStr( reply ), true, false );
		stream->release();
	}
	catch( const std::exception &e )
	{
		reject( e.what() );
	}
}

// Moving the parts out under the lock leaves the teardown to a single caller. Any other waits
// until m_ending is empty, so the teardown is over when its call returns too. An unconfigured
// session has nothing to wait for.
void CoreWebSocketStreamSession::end()
{
	std::unique_ptr< Parts > parts;
	{
		std::unique_lock< std::mutex > lock( m_stateMutex );
		m_ended = true;
		parts = std::move( m_parts );
		if( !parts )
		{
			m_endDone.wait( lock, [ this ] { return m_ending == nullptr; } );
			return;
		}
		// Keeps the stream within reach of abort() while partsEnd() runs without the lock.
		m_ending = parts->stream;
	}
	partsEnd( *parts );
	{
		std::lock_guard< std::mutex > lock( m_stateMutex );
		m_ending.reset();
	}
	m_endDone.notify_all();
}

// The runner is gone before the close is requested, so what it sent until then is already queued.
void CoreWebSocketStreamSession::finish()
{
	end();
	if( const std::shared_ptr< WebSocketPeerIf > peer = m_peer.lock() )
		peer->closeAfterQueued();
}

// True leaves a configured session with a failed read untouched, for the caller to finish; false
// means that it has been aborted here. The lock is released before abort(), which takes it again.
bool CoreWebSocketStreamSession::finishUnthreaded()
{
	{
		std::lock_guard< std::mutex > lock( m_stateMutex );
		if( m_parts && m_readFailed )
			return true;
	}
	abort();
	return false;
}

// Only signals the streams and destroys nothing, so it can be called while another thread is
// inside end().
void CoreWebSocketStreamSession::abort()
{
	std::lock_guard< std::mutex > lock( m_stateMutex );
	m_aborted = true;
	if( m_parts )
		m_parts->stream->abort();
	if( m_ending )
		m_ending->abort();
}

// The empty frame ends the input before the runner is destroyed; then the parts go in order of
// use, the runner first and the stream last.
void CoreWebSocketStreamSession::partsEnd( Parts &parts )
{
	parts.stream->frameWrite( std::string() );
	parts.runner.reset();
	parts.ordered.reset();
	parts.stream.reset();
}

void CoreWebSocketStreamSession::reject( const std::string &text )
{
	if( const std::shared_ptr< WebSocketPeerIf > peer = m_peer.lock() )
		peer->messageSend( JsonHelper::jsonSerializeStr( CoreProcessorHelper::errorCreate( text, nullptr ) ), true, false );
}

}  // namespace KX
