#include "Core/Serving/kx_data_stream_websocket.h"

#include <utility>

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
	if( frame_number != nullptr )
		*frame_number = m_frameCounter;
	m_frameCounter++;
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
	return true;
}

void DataStreamWebSocket::resultWrite( json &&result, int frame_number )
{
	KX_TRACE_SCOPE( CoreTaskServerHttp, KXTrace::LevelDetailed, "CoreTaskServerHttp::resultWrite", "frame = %d",
		frame_number );
	m_peer->messageSend( JsonHelper::jsonSerializeStr( result ), true, true );
}

bool DataStreamWebSocket::frameWrite( std::string &&message )
{
	KX_TRACE_SCOPE( CoreTaskServerHttp, KXTrace::LevelFull, "CoreTaskServerHttp::frameWrite" );
	const size_t size = message.size();
	const size_t after = m_queuedBytes.fetch_add( size ) + size;
	if( !m_messages.emplace_back( -1, std::move( message ) ) )
		m_queuedBytes.fetch_sub( size );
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
