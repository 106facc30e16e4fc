/*
 * Runs a model frame by frame on the calling thread, holding a device only for the part that needs
 * it. `setup` has to come first, since `run` reads from the stream it stores and builds the
 * processors and the cache key from its mask. Each frame then passes through pre-processing, agent
 * inference, loading of the outputs and post-processing, and its result goes back to the stream
 * under the same frame number. The abort flag is atomic because another thread may set it during
 * the loop.
 */
#include "Core/Runtime/kx_pipeline_processor_kxframe.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "Core/PrePostProcessors/kx_postprocess_base.h"
#include "Core/PrePostProcessors/kx_preprocess_base.h"
#include "Core/Runtime/kx_agent_cache.h"
#include "Core/Runtime/kx_pipeline_processor_helpers.h"
#include "Core/Runtime/kx_runtime_agent_holder.h"
#include "Core/Runtime/kx_runtime_agent_if.h"
#include "Utilities/kx_model_params_read_access.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( CorePipelineProcessorKXFrame );

namespace KX
{

namespace
{

// Milliseconds since `start` as a floating-point number.
double msSince( std::chrono::steady_clock::time_point start )
{
	// The steady clock does not jump when the system time is changed, so a duration cannot turn
	// negative.
	return std::chrono::duration< double, std::milli >( std::chrono::steady_clock::now() - start ).count();
}

}  // namespace

CorePipelineProcessorKXFrame::CorePipelineProcessorKXFrame( const json &params, size_t id ) : m_id( id ), m_params( params )
{
	KX_TRACE_MESSAGE( CorePipelineProcessorKXFrame, KXTrace::LevelBasic, "CorePipelineProcessorKXFrame::constructor",
		"this = %p", static_cast< void * >( this ) );
}

void CorePipelineProcessorKXFrame::setup( std::shared_ptr< CoreDataStreamIf > stream, uint64_t device_mask )
{
	m_stream = std::move( stream );
	m_deviceMask = device_mask;
}

void CorePipelineProcessorKXFrame::abort()
{
	// Only sets the flag; `run` looks at it after `frameRead` returns, so a frame already in work
	// is finished first.
	m_abort = true;
}

void CorePipelineProcessorKXFrame::deviceNeeded( DeviceTypeIndex *device_type, size_t *group_size, size_t *max_devices )
{
	if( device_type != nullptr )
		*device_type = CoreProcessorHelper::deviceTypeGet( m_params );
	if( group_size != nullptr )
		*group_size = 1;
	if( max_devices != nullptr )
		*max_devices = std::numeric_limits< size_t >::max();
}

void CorePipelineProcessorKXFrame::deviceMaskWrite()
{
	// Indexing creates a missing section, element or member as null, so the null test below covers
	// an absent mask as well as an explicit null.
	json &member = m_params[ SECT_DEVICE ][ 0 ][ "DeviceMask" ];
	if( !member.is_null() )
	{
		// A member that is not a number raises the JSON library's type error.
		const uint64_t present = member.get< uint64_t >();
		// A mask stored as 1.0 equals device mask 1 but is not an integer, so it is rewritten as
		// one.
		if( member.is_number_integer() && present == m_deviceMask )
			return;
	}
	member = m_deviceMask;
}

CorePipelineProcessorIf::EXEC_STATUS CorePipelineProcessorKXFrame::run()
{
	KX_TRACE_SCOPE( CorePipelineProcessorKXFrame, KXTrace::LevelBasic, "CorePipelineProcessorKXFrame::run", "this = %p",
		static_cast< void * >( this ) );
	// Clears the flag of an earlier abort so that the processor can run again; an abort counts
	// from here on.
	m_abort = false;
	// Must precede the creation of the two processors, which are built from these parameters and
	// so see the mask of this cycle.
	deviceMaskWrite();
	const auto preprocess = CoreProcessorHelper::preprocessorCreateAndConfigure( m_params );
	const auto postprocess = CoreProcessorHelper::postprocessorCreateAndConfigure( m_params );
	const CoreAgentCache::CacheKey key = CoreProcessorHelper::keyParamsDeduce( m_params, m_deviceMask );
	auto &cache = CoreAgentCache::instance();
	// Announced once for the whole loop, under the same requester id that each acquisition uses.
	cache.usageIntentsAdvise( m_id, key );
	// Withdrawn however the loop ends.
	struct IntentsUnadvise
	{
		CoreAgentCache &cache;
		size_t id;
		~IntentsUnadvise() { cache.usageIntentsUnadvise( id ); }
	} unadvise{ cache, m_id };

	const ModelParamsReadAccess access( m_params );
	const bool measureTime = access.MeasureTime_get( 0 );
	// One slot per entry of the pre-processing section; the vector is reused for each frame read.
	BasicTensorVector inputs( access.sectionSizeGet( SECT_PRE_PROCESS ) );
	int frame = -1;
	// Success is the starting value; a later good frame does not reset a failure.
	EXEC_STATUS status = InputEnded;

	while( m_stream->frameRead( inputs, &frame ) )
	{
		KX_TRACE_MESSAGE( CorePipelineProcessorKXFrame, KXTrace::LevelDetailed, "CorePipelineProcessorKXFrame::run : loop",
			"frame = %d, this = %p", frame, static_cast< void * >( this ) );
		if( m_abort )
		{
			status = Aborted;
			break;
		}
		// Opened inside the loop so that one bad frame costs only its own result. `frameRead`
		// stays outside, because without a frame there is no number to write an error under.
		try
		{
			// Filled for each frame, whether or not it is wanted; "MeasureTime" only decides
			// whether it reaches the result.
			json timing = json::object();
			uint64_t frameBytes = 0;
			for( const auto &input : inputs )
				frameBytes += input.byte_size();
			timing[ CoreProcessorHelper::TAG_INPUT_FRAME_SIZE ] = frameBytes;

			auto start = std::chrono::steady_clock::now();
			BasicTensorVector tensors;
			{
				KX_TRACE_SCOPE(
					CorePipelineProcessorKXFrame, KXTrace::LevelFull, "CorePipelineProcessorKXFrame::run : Preprocess" );
				tensors = preprocess->forward( inputs );
			}
			timing[ CoreProcessorHelper::TAG_PREPROCESS_DURATION ] = msSince( start );

			{
				// The agent and its device group are held only until the outputs are loaded.
				std::optional< RuntimeAgentHolder > holder;
				{
					KX_TRACE_SCOPE(
						CorePipelineProcessorKXFrame, KXTrace::LevelFull, "CorePipelineProcessorKXFrame::run : AgentAcquire" );
					// The wait for an agent lies between two clock starts and so counts in none of
					// the durations. If acquisition throws, the holder stays empty and there is
					// nothing to give back.
					holder.emplace( CoreProcessorHelper::runtimeAgentAcquire( m_id, key, m_params ), key );
				}
				BasicTensorVector outputs;
				start = std::chrono::steady_clock::now();
				{
					KX_TRACE_SCOPE(
						CorePipelineProcessorKXFrame, KXTrace::LevelFull, "CorePipelineProcessorKXFrame::run : AgentForward" );
					outputs = holder->agent->Forward( tensors, measureTime ? &timing : nullptr );
				}
				timing[ CoreProcessorHelper::TAG_INFERENCE_DURATION ] = msSince( start );
				start = std::chrono::steady_clock::now();
				{
					KX_TRACE_SCOPE( CorePipelineProcessorKXFrame, KXTrace::LevelFull,
						"CorePipelineProcessorKXFrame::run : PostprocessLoadInput" );
					postprocess->LoadInput( outputs );
				}
				timing[ CoreProcessorHelper::TAG_LOAD_RESULT_DURATION ] = msSince( start );
				// Tensors go before the agent is given back, so none outlives the hold. On an
				// exception the same order holds, as `outputs` is declared after `holder` and
				// destroyed first.
				outputs.clear();
				holder.reset();
			}

			// The device is already free here, so another processor can use it while this thread
			// computes the result.
			start = std::chrono::steady_clock::now();
			json result;
			{
				KX_TRACE_SCOPE(
					CorePipelineProcessorKXFrame, KXTrace::LevelFull, "CorePipelineProcessorKXFrame::run : Postprocess" );
				result = postprocess->forward();
			}
			timing[ CoreProcessorHelper::TAG_POSTPROCESS_DURATION ] = msSince( start );
			// Has to happen before the write below, which moves the result away.
			if( measureTime )
				CoreProcessorHelper::timingDataEmbed( timing, result );
			KX_TRACE_MESSAGE( CorePipelineProcessorKXFrame, KXTrace::LevelFull,
				"CorePipelineProcessorKXFrame::run : resultWrite", "frame = %d", frame );
			m_stream->resultWrite( std::move( result ), frame );
		}
		catch( const std::exception &e )
		{
			// An exception from this write is not caught here and leaves `run`, with the usage
			// intents still withdrawn by the guard.
			m_stream->resultWrite( CoreProcessorHelper::errorCreate( e.what(), &m_params ), frame );
			status = Failed;
		}
	}
	return status;
}

}  // namespace KX
