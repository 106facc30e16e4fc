/*
 * Puts results that arrive out of order back into frame order before the inner stream gets them.
 * Reads and writes take separate mutexes, so a read that waits for input does not hold up results.
 * Errors, and results numbered -1, go out at once and leave the frame count alone.
 */
#include "Core/kx_data_stream_ordered.h"

#include <utility>

#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( CoreDataStreamOrdered );

namespace KX
{

CoreDataStreamOrdered::CoreDataStreamOrdered( std::shared_ptr< CoreDataStreamIf > inner ) : m_inner( std::move( inner ) )
{}

CoreDataStreamOrdered::~CoreDataStreamOrdered() = default;

bool CoreDataStreamOrdered::frameRead( std::vector< BasicTensor > &inputs, int *frame_number )
{
	KX_TRACE_SCOPE( CoreDataStreamOrdered, KXTrace::LevelDetailed, "CoreDataStreamOrdered::frameRead" );
	std::lock_guard< std::mutex > lock( m_readMutex );
	if( m_ended )
		return false;
	if( m_inner->frameRead( inputs, frame_number ) )
		return true;
	if( __kx_trace_CoreDataStreamOrdered >= KXTrace::LevelDetailed )
		manageTracingFacility( nullptr )->traceDo(
			KXTrace::TracingFacility::TypeMessage, "CoreDataStreamOrdered::frameRead:done", KXTrace::LevelDetailed );
	// The end is remembered, so later reads return false without asking the inner stream again.
	m_ended = true;
	return false;
}

void CoreDataStreamOrdered::resultWrite( json &&result, int frame_number )
{
	KX_TRACE_SCOPE(
		CoreDataStreamOrdered, KXTrace::LevelDetailed, "CoreDataStreamOrdered::resultWrite", "frame = %d", frame_number );
	std::lock_guard< std::mutex > lock( m_writeMutex );
	if( frame_number == -1 )
	{
		m_inner->errorReport( std::move( result ) );
		return;
	}
	if( frame_number != m_nextFrame )
	{
		m_held[ frame_number ] = std::move( result );
		return;
	}
	m_inner->resultWrite( std::move( result ), m_nextFrame++ );
	// Sends on the held results now due: with m_nextFrame at 4 and frames 5 and 6 held, writing 4
	// releases both and leaves it at 7.
	for( auto it = m_held.find( m_nextFrame ); it != m_held.end(); it = m_held.find( m_nextFrame ) )
	{
		json next = std::move( it->second );
		m_held.erase( it );
		m_inner->resultWrite( std::move( next ), m_nextFrame++ );
	}
}

void CoreDataStreamOrdered::errorReport( json &&error )
{
	std::lock_guard< std::mutex > lock( m_writeMutex );
	m_inner->errorReport( std::move( error ) );
}

}  // namespace KX
