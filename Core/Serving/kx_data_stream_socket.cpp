/*
 * Frames are read off the socket tensor by tensor under a running number, and results go back over
 * the same socket. A read that raises shuts the input and notes its frame in m_readFailure;
 * resultWrite shows each result to that object, so that cycleFailureReport can tell whether the
 * peer already has the error.
 */
#include "Core/Serving/kx_data_stream_socket.h"

#include "Core/Serving/kx_server_messages.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( CoreDataStreamSocket );

namespace KX
{

CoreDataStreamSocket::CoreDataStreamSocket( main_protocol::socket_t &&socket, std::string peer ) :
	m_socket( std::move( socket ) ),
	m_peer( std::move( peer ) )
{}

CoreDataStreamSocket::~CoreDataStreamSocket()
{
	boost::system::error_code ec;
	// The error_code overload keeps a failed close from throwing out of the destructor.
	m_socket.close( ec );
}

bool CoreDataStreamSocket::frameRead( std::vector< BasicTensor > &inputs, int *frame_number )
{
	KX_TRACE_SCOPE( CoreDataStreamSocket, 2, "CoreDataStreamSocket::frameRead", "frame %d, %zu, %s", m_frameCounter,
		inputs.size(), m_peer.c_str() );
	if( m_readFailed )
		return false;
	if( frame_number != nullptr )
		*frame_number = m_frameCounter;
	// Counted before the read, so a failed frame uses up its number too: a failure in frame 3
	// finds the counter at 4, and the handler reports 4 - 1.
	m_frameCounter++;
	try
	{
		for( auto &input : inputs )
			if( !main_protocol::streamFrameRead( m_socket, &input ) )
				return false;
	}
	catch( ... )
	{
		m_readFailed = true;
		m_readFailure.frameFailed( m_frameCounter - 1 );
		throw;
	}
	return true;
}

void CoreDataStreamSocket::resultWrite( json &&result, int frame_number )
{
	KX_TRACE_SCOPE(
		CoreDataStreamSocket, 2, "CoreDataStreamSocket::resultWrite", "frame = %d (%s)", frame_number, m_peer.c_str() );
	m_readFailure.resultSeen( result, frame_number );
	const std::string encoded = JsonHelper::jsonSerializeStr( result );
	main_protocol::write( m_socket, encoded.data(), encoded.size() );
}

void CoreDataStreamSocket::failureReport( json &&error )
{
	if( !streamFailureTell( error, m_peer, m_errorsMarked ) )
		return;
	main_protocol::write( m_socket, nullptr, 0 );
	// The number -1 belongs to no frame, so resultSeen does not keep this error as a frame's
	// answer.
	resultWrite( std::move( error ), -1 );
}

void CoreDataStreamSocket::cycleFailureReport( json &&error )
{
	if( !m_errorsMarked && !m_readFailure.answered( error ) )
		errorReport( std::move( error ) );
}

void CoreDataStreamSocket::abort()
{
	m_aborted.raise();
}

bool CoreDataStreamSocket::abortableWait( std::chrono::milliseconds duration )
{
	return m_aborted.waitFor( duration );
}

}  // namespace KX
