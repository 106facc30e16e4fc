/*
 * Puts results back in frame order for an inner stream. Reads and writes take separate mutexes, so
 * a thread waiting for input does not hold up results. The write that fills a gap also delivers
 * the consecutive results held behind it, on its own thread.
 */
#include "Core/Runtime/kx_data_stream_ordered.h"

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
	// An exception from the inner stream skips this line, so the next caller asks it again.
	m_ended = true;
	return false;
}

void CoreDataStreamOrdered::resultWrite( json &&result, int frame_number )
{
	KX_TRACE_SCOPE(
		CoreDataStreamOrdered, KXTrace::LevelDetailed, "CoreDataStreamOrdered::resultWrite", "frame = %d", frame_number );
	std::lock_guard< std::mutex > lock( m_writeMutex );
	if( frame_number == -1 )
		m_inner->errorReport( std::move( result ) );
	else if( frame_number < m_nextFrame )
		m_stale[ frame_number ] = std::move( result );
	else
	{
		const bool next = frame_number == m_nextFrame;
		hold( std::move( result ), frame_number );
		if( next )
			deliverReady();
	}
}

void CoreDataStreamOrdered::hold( json &&result, int frame_number )
{
	// Not negative, since lower frames went to m_stale. With frame 3 due, frame 5 gives 2: the
	// window grows to three slots, and 0 and 1 stay empty until their results come.
	const long ahead = long( frame_number ) - m_nextFrame;
	if( ahead >= kWindowLimit )
	{
		m_far[ frame_number ] = std::move( result );
		return;
	}
	if( size_t( ahead ) >= m_window.size() )
		m_window.resize( size_t( ahead ) + 1 );
	m_window[ size_t( ahead ) ] = std::move( result );
	if( !m_far.empty() )
		m_far.erase( frame_number );  // held there when it was far ahead: replaced
}

void CoreDataStreamOrdered::deliverReady()
{
	for( ;; )
	{
		json next;
		if( !m_window.empty() && m_window.front() )
			next = std::move( *m_window.front() );
		else if( auto far = m_far.find( m_nextFrame ); far != m_far.end() )
		{
			next = std::move( far->second );
			m_far.erase( far );
		}
		else
			return;
		// Popped even when the result came from m_far: slot 0 is then an empty placeholder, and
		// leaving it would shift every later slot by one frame.
		if( !m_window.empty() )
			m_window.pop_front();
		// The increment is done before the call is entered: if the inner write raises, the frame
		// still counts as passed on, and another result for it goes to m_stale.
		m_inner->resultWrite( std::move( next ), m_nextFrame++ );
	}
}

void CoreDataStreamOrdered::errorReport( json &&error )
{
	innerTell( &CoreDataStreamIf::errorReport, std::move( error ) );
}

void CoreDataStreamOrdered::failureReport( json &&error )
{
	innerTell( &CoreDataStreamIf::failureReport, std::move( error ) );
}

void CoreDataStreamOrdered::cycleFailureReport( json &&error )
{
	innerTell( &CoreDataStreamIf::cycleFailureReport, std::move( error ) );
}

void CoreDataStreamOrdered::innerTell( void ( CoreDataStreamIf::*tell )( json && ), json &&error )
{
	// Keeps an error from landing in the middle of a run that deliverReady() is passing on.
	std::lock_guard< std::mutex > lock( m_writeMutex );
	( m_inner.get()->*tell )( std::move( error ) );
}

bool CoreDataStreamOrdered::abortableWait( std::chrono::milliseconds duration )
{
	return m_inner->abortableWait( duration );
}

}  // namespace KX
