/*
 * Messages queued by frameWrite are taken by frameRead, one per tensor, while m_queuedBytes
 * decides when the peer pauses and resumes reading. Whatever is sent passes heldKeep, which stores
 * it until release(). A reply from replyInOrder carries the count of messages queued before it;
 * repliesPlace turns the count into a frame number once frameRead has got that far, and
 * repliesDueSend sends the reply once resultWrite has answered that frame. Where both locks are
 * needed, m_replyMutex is taken before m_heldMutex.
 */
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
	if( m_readFailed.load( std::memory_order_relaxed ) )
		return false;
	for( BasicTensor &input : inputs )
	{
		Input message;
		if( !m_messages.pop_front( message ) )
			return false;
		// Checked before the size: a failure carries no bytes and would otherwise pass for the
		// empty message that ends the input.
		if( message.failure )
		{
			m_readFailed = true;
			m_readFailure.frameFailed( frame );
			std::rethrow_exception( message.failure );
		}
		const size_t size = message.bytes.size();
		KX_TRACE_MESSAGE( CoreTaskServerHttp, KXTrace::LevelFull, "CoreTaskServerHttp::frameRead : pop_front", "%zu", size );
		const size_t before = m_queuedBytes.fetch_sub( size );
		// Only the read that crosses the limit tells the peer: with a limit of 100, going from 130
		// to 90 does, going on from 90 to 50 does not.
		if( before > m_inputLimit && before - size <= m_inputLimit )
			m_peer->inputDrained();
		if( size == 0 )
			return false;
		input.frameDataAdopt( std::move( message.bytes ) );
	}
	// Frame before messages: a reply that sees the messages read sees the frame that read them.
	const size_t read = m_messagesRead.load( std::memory_order_relaxed ) + inputs.size();
	m_lastRead.store( frame );
	m_messagesRead.store( read );
	// Pairs with replyInOrder, which raises the flag and then loads m_messagesRead, while this
	// side stores the count and then loads the flag. At least one of the two sees the other's
	// store, so no reply is left unplaced.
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
	m_readFailure.resultSeen( result, frame_number );
	send( JsonHelper::jsonSerializeStr( result ), true, true );
	if( frame_number < 0 )
		return;
	// Stored before the flag is loaded, for the same reason as in frameRead: either this thread
	// finds the reply or replyInOrder finds the frame answered.
	m_lastAnswered.store( frame_number );
	if( m_repliesHeld.load() )
	{
		std::lock_guard< std::mutex > lock( m_replyMutex );
		repliesDueSend();
	}
}

void DataStreamWebSocket::cycleFailureReport( json &&error )
{
	// A client that asked for marks was told as it happened, or by the frame it answered; any
	// other is told of a failed read by its frame alone.
	if( !m_errorsMarked && !m_readFailure.answered( error ) )
		resultWrite( std::move( error ), -1 );
	// The close passes the hold as well, so it cannot overtake an error still held.
	closeSend();
}

void DataStreamWebSocket::failureReport( json &&error )
{
	// Sent as text, unlike the binary results; the replace handler keeps invalid UTF-8 in the
	// error from raising in dump.
	if( streamFailureTell( error, "", m_errorsMarked ) )
		send( error.dump( -1, ' ', false, json::error_handler_t::replace ), false, true );
}

void DataStreamWebSocket::send( std::string &&bytes, bool binary, bool wait )
{
	if( !heldKeep( bytes, binary, false ) )
		m_peer->messageSend( std::move( bytes ), binary, wait );
}

void DataStreamWebSocket::closeSend()
{
	std::string none;
	if( !heldKeep( none, true, true ) )
		m_peer->closeAfterQueued();
}

bool DataStreamWebSocket::heldKeep( std::string &bytes, bool binary, bool close )
{
	if( !m_holding.load() )
		return false;
	std::lock_guard< std::mutex > lock( m_heldMutex );
	// Looked at again under the lock: release() may have emptied m_held since the first look, and
	// a message stored now would stay there unsent.
	if( !m_holding.load( std::memory_order_relaxed ) )
		return false;
	m_held.push_back( Held{ std::move( bytes ), binary, close } );
	return true;
}

void DataStreamWebSocket::release()
{
	std::lock_guard< std::mutex > lock( m_heldMutex );
	for( Held &held : m_held )
	{
		if( held.close )
			m_peer->closeAfterQueued();
		else
			m_peer->messageSend( std::move( held.bytes ), held.binary, false );
	}
	m_held.clear();
	// Cleared last and under the mutex, so a send racing the release waits in heldKeep and goes
	// out after the held messages.
	m_holding = false;
}

void DataStreamWebSocket::replyInOrder( const json &reply )
{
	std::lock_guard< std::mutex > lock( m_replyMutex );
	m_repliesHeld = true;
	const size_t after = m_messagesQueued.load( std::memory_order_relaxed );
	// With no message before it the reply gets -2, which is below the initial -1 of
	// m_lastAnswered, so it is due at once.
	m_replies.push_back( Reply{ after, after == 0 ? kAfterNoFrame : kUnplaced, JsonHelper::jsonSerializeStr( reply ) } );
	m_repliesBytes += m_replies.back().bytes.size() + WebSocketPeerIf::kMessageCost;
	// Messages before frame: a frame read whole with them has a number at least as late.
	const size_t read = m_messagesRead.load();
	repliesPlace( m_lastRead.load(), read );
	repliesDueSend();
}

// With two tensors per frame, a reply queued after 3 messages stays unplaced when frame 0 has read
// 2, and gets frame 1 when 4 are read.
void DataStreamWebSocket::repliesPlace( int frame, size_t read )
{
	// The replies are queued in the order of the messages before them, so those placed lead: a
	// flood of them held behind a frame not read whole costs no pass over them each.
	for( ; m_repliesPlaced < m_replies.size() && m_replies[ m_repliesPlaced ].after <= read; ++m_repliesPlaced )
		if( m_replies[ m_repliesPlaced ].frame == kUnplaced )
			m_replies[ m_repliesPlaced ].frame = frame;
}

void DataStreamWebSocket::repliesDueSend()
{
	// The test for kUnplaced is needed beside the comparison: its value -1 would count as answered
	// even before the first result.
	while( !m_replies.empty() && m_replies.front().frame != kUnplaced &&
		m_replies.front().frame <= m_lastAnswered.load() )
	{
		m_repliesBytes -= m_replies.front().bytes.size() + WebSocketPeerIf::kMessageCost;
		send( std::move( m_replies.front().bytes ), true, false );
		m_replies.pop_front();
		// The reply popped was a placed one, so the count of placed replies at the front shrinks
		// with the queue.
		--m_repliesPlaced;
	}
	if( m_replies.empty() )
		m_repliesHeld = false;
}

bool DataStreamWebSocket::frameWrite( std::string &&message )
{
	KX_TRACE_SCOPE( CoreTaskServerHttp, KXTrace::LevelFull, "CoreTaskServerHttp::frameWrite" );
	const size_t size = message.size();
	// Added before the message is queued: a reader that takes it at once would otherwise subtract
	// bytes not yet counted and wrap the unsigned total.
	const size_t after = m_queuedBytes.fetch_add( size ) + size;
	if( !m_messages.emplace_back( -1, Input{ std::move( message ), nullptr } ) )
		m_queuedBytes.fetch_sub( size );
	else
		m_messagesQueued.fetch_add( 1, std::memory_order_relaxed );
	return after <= m_inputLimit;
}

void DataStreamWebSocket::readFail( std::exception_ptr failure )
{
	m_messages.emplace_back( -1, Input{ std::string(), std::move( failure ) } );
}

void DataStreamWebSocket::abort()
{
	m_messages.abort();
	m_aborted.raise();
	// After the abort no read crosses the limit any more, so a peer that paused on it is told
	// here.
	m_peer->inputDrained();
}

bool DataStreamWebSocket::abortableWait( std::chrono::milliseconds duration )
{
	return m_aborted.waitFor( duration );
}

}  // namespace KX
