#include "Core/Serving/kx_data_stream_websocket.h"

#include <utility>

#include "Core/Serving/kx_server_messages.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( CoreTaskServerHttp );

namespace KX
{

WebSocketPeerIf::~WebSocketPeerIf() = default;

DataStreamWebSocket::DataStreamWebSocket( std::shared_ptr< WebSocketPeerIf > peer, size_t input_limit ) :
	m_peer( std::move( peer ) ),
	m_inputLimit( input_limit )
{}

bool DataStreamWebSocket::frameRead( std::vector< BasicTensor > &inputs, int *frame_number )
{
	KX_TRACE_SCOPE( CoreTaskServerHttp, KXTrace::LevelFull, "CoreTaskServerHttp::frameRead" );
	const int frame = m_frameCounter++;
	if( frame_number != nullptr )
		*frame_number = frame;
	for( BasicTensor &input : inputs )
	{
		std::string message;
		if( !m_messages.pop_front( message ) )
			return false;
		KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelFull, "CoreTaskServerHttp::frameRead : pop_front", "%zu",
			message.size() );
		const size_t before = m_queuedBytes.fetch_sub( message.size() );
		if( before > m_inputLimit && before - message.size() <= m_inputLimit )
			m_peer->inputDrained();
		if( message.empty() )
			return false;
		input.frameDataAdopt( std::move( message ) );
	}
	// Frame before messages: a reply that sees the messages read sees the frame that read them.
	const size_t read = m_messagesRead.load( std::memory_order_relaxed ) + inputs.size();
	m_lastRead.store( frame );
	m_messagesRead.store( read );
	if( m_repliesHeld.load() )
	{
		std::lock_guard< std::mutex > lock( m_replyMutex );
		repliesPlace( frame, read );
	}
	return true;
}

void DataStreamWebSocket::resultWrite( json &&result, int frame_number )
{
	KX_TRACE_SCOPE( CoreTaskServerHttp, KXTrace::LevelDetailed, "CoreTaskServerHttp::resultWrite", "frame = %d",
		frame_number );
	m_peer->messageSend( JsonHelper::jsonSerializeStr( result ), true, true );
	if( frame_number < 0 )
		return;
	m_lastAnswered.store( frame_number );
	if( m_repliesHeld.load() )
	{
		std::lock_guard< std::mutex > lock( m_replyMutex );
		repliesDueSend();
	}
}

void DataStreamWebSocket::cycleFailureReport( json &&error )
{
	resultWrite( std::move( error ), -1 );
	m_peer->closeAfterQueued();
}

void DataStreamWebSocket::failureReport( json &&error )
{
	if( streamFailureTell( error, "", m_errorsMarked ) )
		m_peer->messageSend( error.dump(), false, true );
}

void DataStreamWebSocket::replyInOrder( const json &reply )
{
	std::lock_guard< std::mutex > lock( m_replyMutex );
	m_repliesHeld = true;
	const size_t after = m_messagesQueued.load( std::memory_order_relaxed );
	m_replies.push_back( Reply{ after, after == 0 ? kAfterNoFrame : kUnplaced, JsonHelper::jsonSerializeStr( reply ) } );
	// Messages before frame: a frame read whole with them has a number at least as late.
	const size_t read = m_messagesRead.load();
	repliesPlace( m_lastRead.load(), read );
	repliesDueSend();
}

void DataStreamWebSocket::repliesPlace( int frame, size_t read )
{
	for( Reply &held : m_replies )
		if( held.frame == kUnplaced && held.after <= read )
			held.frame = frame;
}

void DataStreamWebSocket::repliesDueSend()
{
	while( !m_replies.empty() && m_replies.front().frame != kUnplaced &&
		m_replies.front().frame <= m_lastAnswered.load() )
	{
		m_peer->messageSend( std::move( m_replies.front().bytes ), true, false );
		m_replies.pop_front();
	}
	if( m_replies.empty() )
		m_repliesHeld = false;
}

bool DataStreamWebSocket::frameWrite( std::string &&message )
{
	KX_TRACE_SCOPE( CoreTaskServerHttp, KXTrace::LevelFull, "CoreTaskServerHttp::frameWrite" );
	const size_t size = message.size();
	const size_t after = m_queuedBytes.fetch_add( size ) + size;
	if( !m_messages.emplace_back( -1, std::move( message ) ) )
		m_queuedBytes.fetch_sub( size );
	else
		m_messagesQueued.fetch_add( 1, std::memory_order_relaxed );
	return after <= m_inputLimit;
}

void DataStreamWebSocket::abort()
{
	m_messages.abort();
	m_aborted.raise();
	m_peer->inputDrained();
}

bool DataStreamWebSocket::abortableWait( std::chrono::milliseconds duration )
{
	return m_aborted.waitFor( duration );
}

}  // namespace KX
