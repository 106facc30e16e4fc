#include "Core/Serving/kx_core_runtime_async.h"

#include <algorithm>
#include <cstdint>
#include <fstream>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_trace.h"

namespace KX
{

namespace
{

// The requested part of the facility's own trace file; "" when it writes elsewhere or the file
// cannot be read.
std::string traceFileRead( KXTrace::TracingFacility &facility, uint64_t offset, bool sized, uint64_t size )
{
	if( !facility.traceFileIsOwn() || !facility.traceFileIsOpen() )
		return {};
	std::ifstream file( facility.traceFilePathGet(), std::ios::binary );
	if( !file )
		return {};
	file.seekg( 0, std::ios::end );
	const std::streamoff end = file.tellg();
	if( end < 0 || offset >= static_cast< uint64_t >( end ) )
		return {};
	// Never more than the file holds, whatever size was asked for.
	uint64_t count = static_cast< uint64_t >( end ) - offset;
	if( sized )
		count = std::min( count, size );
	file.seekg( static_cast< std::streamoff >( offset ) );
	std::string text( static_cast< size_t >( count ), '\0' );
	file.read( &text[ 0 ], static_cast< std::streamsize >( count ) );
	text.resize( static_cast< size_t >( std::max< std::streamsize >( file.gcount(), 0 ) ) );
	return text;
}

}  // namespace

json CoreRuntimeAsync::traceManage( const json &request )
{
	if( !request.is_object() )
		return nullptr;
	KXTrace::TracingFacility &facility = *manageTracingFacility( nullptr );
	json reply;

	if( request.contains( "config_get" ) )
	{
		json levels = json::object();
		for( const auto &group : facility.traceGroupsGet() )
			levels[ group.first ] = KXTrace::traceLevelName( group.second );
		reply[ "config_get" ] = levels;
	}

	const auto set = request.find( "config_set" );
	if( set != request.end() )
	{
		KXTrace::TraceGroupLevels levels;
		// Iterators, not items(): key() of an array or a single value raises, as it should.
		for( auto it = set->begin(); it != set->end(); ++it )
		{
			std::string name = it.key();  // first: a non-object raises here, whatever its value
			const uint32_t level = jsonValueGet< uint32_t >( it.value(), name );
			levels.emplace_back( std::move( name ), level );
		}
		{
			std::lock_guard< std::mutex > lock( facility.m_mutex );
			facility.traceGroupsApply( levels );
		}
		if( !levels.empty() )
			facility.reopenAndWait();  // the new file's header shows the new levels
	}

	const auto read = request.find( "trace_read" );
	if( read != request.end() )
	{
		uint64_t offset = 0, size = 0;
		bool sized = false;
		if( read->is_object() )
		{
			if( read->contains( "offset" ) )
				offset = jsonValueGet< uint64_t >( read->at( "offset" ), "offset" );
			if( read->contains( "size" ) )
			{
				size = jsonValueGet< uint64_t >( read->at( "size" ), "size" );
				sized = true;
			}
		}
		facility.flushAndWait();
		// A part may start or end inside a character.
		reply[ "trace_read" ] = ErrorHandling::utf8Repair( traceFileRead( facility, offset, sized, size ) );
	}
	return reply;
}

}  // namespace KX

// ---- asynchronous runtime ----

#include <chrono>
#include <cstdint>
#include <utility>

#include "Core/ModelZoo/kx_model_zoo_cloud.h"
#include "Core/Runtime/kx_pipeline_processor_helpers.h"
#include "Utilities/kx_deadline.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_model_params_read_access.h"
#include "Utilities/kx_trace.h"
#include "Utilities/kx_wait_poll.h"

KX_TRACE_GROUP( CoreRuntime );

namespace KX
{

ModelZooCloud &CoreRuntimeAsync::cloud_model_cache()
{
	static ModelZooCloud zoo( true, "" );
	return zoo;
}

CoreRuntimeAsync::CoreRuntimeAsync( const std::string &params_json, callback_t callback, size_t frame_queue_depth,
	bool drop_oldest, size_t timeout_ms ) :
	m_callback( std::move( callback ) ),
	m_stream( std::make_shared< CoreDataStreamMemory >() ),
	m_depth( frame_queue_depth ),
	m_timeout_ms( timeout_ms ),
	m_dropOldest( drop_oldest )
{
	KX_TRACE_SCOPE( CoreRuntime, KXTrace::LevelBasic, "CoreRuntime::constructor" );
	json params = JsonHelper::parse( params_json, KX_LOCATION );
	const auto cloudName = params.is_object() ? params.find( "CloudModelName" ) : params.end();
	if( params.is_object() && cloudName != params.end() && cloudName->is_string() )
	{
		const std::string name = cloudName->get< std::string >();
		if( ModelZooCloud::modelTypeDeduce( name ) == ModelZooCloud::kNameCloud )
		{
			const ModelParamsReadAccess access( params );
			params = cloud_model_cache().modelInfoGet( name, access ).jsonGet();
		}
	}
	m_inputCount = ModelParamsReadAccess( params ).sectionSizeGet( SECT_PRE_PROCESS );
	m_modelName = CoreProcessorHelper::modelNameDeduce( params );
	m_runner = std::make_unique< CoreTaskRunner >( m_stream, params, CoreTaskRunner::OwnThread, 2 );
	if( !m_callback )
		return;
	try
	{
		resultThreadStart();
	}
	catch( ... )
	{
		// The cycle ends on the end of input, and the runner's destructor waits for it.
		m_stream->inputQueue().emplace_back( -1, BasicTensor() );
		throw;
	}
}

void CoreRuntimeAsync::resultThreadStart()
{
	m_resultThread = HostThread( [ this, ended = m_ended ] { workerThread( this, ended ); }, HostThread::Host::May );
}

CoreRuntimeAsync::~CoreRuntimeAsync()
{
	KX_TRACE_SCOPE( CoreRuntime, KXTrace::LevelBasic, "CoreRuntime::destructor" );
	// The callback dropped the last reference: this thread cannot deliver what is outstanding,
	// nor join itself.
	const bool onOwnThread = onResultThread();
	// Whenever the result thread is released from the output queue it is released from the
	// frame-information queue too: a result with nothing to pair must not wait there for good.
	const auto resultsAbort = [ this ]() {
		m_stream->outputQueue().abort();
		m_frameInfo.abort();
	};
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_stop = true;
		if( m_outstanding == 0 || onOwnThread )
			resultsAbort();
	}
	m_stream->inputQueue().emplace_back( -1, BasicTensor() );
	// The runner's thread ends right after its cycle completed.
	while( m_runner->isRunning() )
		std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
	{
		// The results written are delivered; the frames the cycle never took get error results.
		std::lock_guard< std::mutex > lock( m_mutex );
		if( m_framesDropped || m_runner->statusGet() != CorePipelineProcessorIf::InputEnded )
			cycleEndMark();
	}
	if( onOwnThread )
	{
		// Returning from the callback, the thread sees the flag and ends without touching this object.
		m_ended->store( true );
		m_resultThread.detach();
	}
	else if( m_resultThread.joinable() )
		m_resultThread.join();
}

void CoreRuntimeAsync::framesDrop()
{
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_framesDropped = true;
	}
	m_stream->inputQueue().abort();
}

void CoreRuntimeAsync::setCallback( callback_t callback )
{
	std::lock_guard< std::mutex > lock( m_callbackMutex );
	m_callback = std::move( callback );
	if( m_callback && !m_resultThread.joinable() )
		resultThreadStart();
}

bool CoreRuntimeAsync::predict( BasicTensorVector &frame, const std::string &frame_info )
{
	KX_TRACE_SCOPE( CoreRuntime, KXTrace::LevelDetailed, "CoreRuntime::predict" );
	{
		std::lock_guard< std::mutex > lock( m_callbackMutex );
		if( !m_callback )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
				"Cannot do asynchronous inference: result callback is not set" );
		// A start that failed in setCallback is tried again: no frame is taken without a thread to
		// deliver its result.
		if( !m_resultThread.joinable() )
			resultThreadStart();
	}
	// The processors take the model's input count of tensors per frame off the input queue: any
	// other count would pair later frames with the wrong tensors and frame information.
	if( frame.size() != m_inputCount )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"predict: frame holds " + std::to_string( frame.size() ) + " tensors, model '" + m_modelName + "' takes " +
				std::to_string( m_inputCount ) + " inputs" );
	std::unique_lock< std::mutex > lock( m_mutex );
	// A recorded failure refuses every later frame: none is taken that would get no result.
	const auto failureRaise = [ this ] {
		if( !m_lastError.empty() )
			throw std::runtime_error( m_lastError );
	};
	failureRaise();
	if( m_stop )
		return false;
	// The depth is bounded here, not by the queues, so that a frame's information and its tensors
	// are queued or refused together.
	const auto room = [ this ] { return m_stop || !m_lastError.empty() || m_depth == 0 || m_queued < m_depth; };
	if( !room() )
	{
		// Drop-oldest never waits: the frames in flight are already posted and keep their places.
		if( m_dropOldest )
			return false;
		if( onResultThread() )
			calledFromCallbackFail( "space in inference queue" );
		std::chrono::steady_clock::time_point deadline;
		if( !steadyDeadlineGet( static_cast< double >( m_timeout_ms ), deadline ) )
			deadline = WaitPoll::time_point::max();
		WaitPoll::waitUntil( m_room, lock, deadline, room );
		failureRaise();
		if( m_stop )
			return false;
		if( !room() )
			ErrorHandling::errorAdd(
				KX_LOCATION, ErrorType::Error, KXErrorID::Timeout, "Timeout waiting for space in inference queue" );
	}
	// Unbounded: never waits.
	m_frameInfo.emplace_back( 0, std::string( frame_info ) );
	m_queued++;
	m_outstanding++;
	for( BasicTensor &tensor : frame )
		m_stream->inputQueue().emplace_back( -1, std::move( tensor ) );
	return true;
}

void CoreRuntimeAsync::cycleEndMark()
{
	if( m_endMarked || m_outstanding <= 0 )
		return;
	// The cycle wrote its last result before it ended: the mark follows every one of them.
	m_endMarked = m_stream->outputQueue().emplace_back( -1, json( json::value_t::discarded ) );
}

void CoreRuntimeAsync::calledFromCallbackFail( const std::string &what )
{
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
		"Cannot wait for " + what + ": called from the result callback, on the thread that would end the wait" );
}

void CoreRuntimeAsync::wait()
{
	std::unique_lock< std::mutex > lock( m_mutex );
	if( m_outstanding > 0 && onResultThread() )
		calledFromCallbackFail( "inference completion" );
	// A time-out the clock cannot hold means no limit.
	constexpr size_t kLongest_ms = size_t( 1 ) << 40;
	const auto deadline = m_timeout_ms < kLongest_ms
		? std::chrono::steady_clock::now() + std::chrono::milliseconds( m_timeout_ms )
		: WaitPoll::time_point::max();
	if( m_outstanding > 0 )
	{
		const auto delivered = [ this ] { return m_outstanding <= 0; };
		for( ;; )
		{
			// Only the destructor ends the input: a cycle that ended before answers no more frames.
			if( !m_runner->isRunning() )
				cycleEndMark();
			const auto slice = std::chrono::steady_clock::now() + WaitPoll::kSlice;
			if( WaitPoll::waitUntil( m_allDelivered, lock, std::min( deadline, slice ), delivered ) ||
				std::chrono::steady_clock::now() >= deadline )
				break;
		}
		if( m_outstanding > 0 )
			ErrorHandling::errorAdd(
				KX_LOCATION, ErrorType::Error, KXErrorID::Timeout, "Timeout waiting for inference completion" );
	}
	if( m_lastError.empty() )
	{
		// A processor that failed as a whole answered none of the frames, the others answered them
		// all: the cycle reports it only at its end, so it is looked for here, once every processor
		// has begun or failed.
		lock.unlock();
		const std::string failure = m_runner->processorFailureWait( deadline );
		lock.lock();
		if( !failure.empty() && m_lastError.empty() )
		{
			m_lastError = failure;
			m_room.notify_all();
		}
	}
	if( !m_lastError.empty() )
		throw std::runtime_error( m_lastError );
}

std::string CoreRuntimeAsync::lastError()
{
	std::lock_guard< std::mutex > lock( m_mutex );
	return m_lastError;
}

void CoreRuntimeAsync::workerThread( CoreRuntimeAsync *self, std::shared_ptr< std::atomic< bool > > ended )
{
	KX_TRACE_SCOPE( CoreRuntime, KXTrace::LevelDetailed, "CoreRuntime::workerThread" );
	self->m_resultThreadId = std::this_thread::get_id();
	// An ended thread's id may be given to another thread later.
	const auto idClear = [ self ] { self->m_resultThreadId = std::thread::id(); };
	for( ;; )
	{
		{
			std::lock_guard< std::mutex > lock( self->m_mutex );
			if( self->m_stop && self->m_outstanding == 0 )
			{
				KX_TRACE_MESSAGE( CoreRuntime, KXTrace::LevelDetailed, "CoreRuntime::workerThread:finished", "%s", "" );
				idClear();
				return;
			}
		}
		json result;
		if( !self->m_stream->outputQueue().pop_front( result ) )
		{
			KX_TRACE_MESSAGE( CoreRuntime, KXTrace::LevelDetailed, "CoreRuntime::workerThread:aborted", "%s", "" );
			idClear();
			return;
		}
		if( result.is_discarded() )
		{
			// The cycle's end mark: every frame still queued has its error result.
			size_t unanswered = 0;
			{
				std::lock_guard< std::mutex > lock( self->m_mutex );
				self->m_endMarked = false;
				unanswered = self->m_queued;
			}
			const json ended = { { "success", false },
				{ "msg", "Inference process is terminated unexpectedly having " + std::to_string( unanswered ) +
							 " frames not processed" } };
			for( size_t i = 0; i < unanswered; i++ )
				if( !self->m_stream->outputQueue().emplace_back( -1, json( ended ) ) )
					break;
			continue;
		}
		std::string frameInfo;
		if( self->m_frameInfo.pop_front( frameInfo ) )
		{
			{
				std::lock_guard< std::mutex > lock( self->m_mutex );
				if( self->m_queued > 0 )
					self->m_queued--;
			}
			self->m_room.notify_all();
		}
		const std::string error = JsonHelper::errorCheck( result, "", false );

		callback_t callback;
		{
			std::lock_guard< std::mutex > lock( self->m_callbackMutex );
			callback = self->m_callback;
		}
		if( callback )
		{
			try
			{
				callback( std::move( result ), frameInfo );
			}
			KX_FORCED_UNWIND_PASS
			catch( ... )
			{
				// The consumer's failure is its own: the result counts as delivered.
			}
		}
		if( ended->load() )
			return;  // the callback dropped the last reference: `self` is gone

		{
			std::lock_guard< std::mutex > lock( self->m_mutex );
			// The first failure is kept: it refuses later frames, while the frames in flight are
			// still delivered.
			if( !error.empty() && self->m_lastError.empty() )
			{
				self->m_lastError = error;
				self->m_room.notify_all();
				KX_TRACE_MESSAGE( CoreRuntime, KXTrace::LevelDetailed, "CoreRuntime::workerThread:error", "%s", "" );
			}
			// A result with no frame to pair (a cycle that failed with none posted) settles none.
			if( self->m_outstanding > 0 && --self->m_outstanding == 0 )
				self->m_allDelivered.notify_all();
		}
		KX_TRACE_MESSAGE( CoreRuntime, KXTrace::LevelFull, "CoreRuntime::workerThread:dispatched", "%s", "" );
	}
}

}  // namespace KX
