/*
 * Runs frames on a simulated device. run() reads a frame from the stream, frameProcess() takes the
 * group's turn and then its device lock, waits the simulated time and builds a JSON result, and
 * run() writes that under the frame's number. An exception while processing becomes the frame's
 * result and the loop goes on; an abort ends the loop with no result for the current frame.
 * setup() has to come before run(), which uses the stream without checking it.
 */
#include "Core/Runtime/kx_pipeline_processor_dummy.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "Core/Runtime/kx_device_turns.h"
#include "Core/Runtime/kx_pipeline_processor_helpers.h"
#include "Utilities/kx_deadline.h"
#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_model_params_read_access.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( CorePipelineProcessorDummy );

namespace KX
{

namespace
{

// Truncates toward zero into the int range; NaN gives 0.
int msTruncate( double ms )
{
	// Casting NaN or a value outside the int range is undefined in C++, so those are settled
	// before the cast. NaN needs its own test because both comparisons are false for it. 2.9 gives
	// 2, 1e12 gives INT_MAX.
	if( std::isnan( ms ) )
		return 0;
	if( ms >= static_cast< double >( INT_MAX ) )
		return INT_MAX;
	if( ms <= static_cast< double >( INT_MIN ) )
		return INT_MIN;
	return static_cast< int >( ms );
}

// Milliseconds from now to `deadline`, 0 once it passed.
double msUntil( std::chrono::steady_clock::time_point deadline )
{
	const auto left = deadline - std::chrono::steady_clock::now();
	return std::max( 0.0, std::chrono::duration< double, std::milli >( left ).count() );
}

DeviceTypeIndex dummyTypeGet()
{
	return CoreResourceAllocator::instance().deviceTypeFromName( "", "DUMMY" );
}

}  // namespace

CorePipelineProcessorDummy::CorePipelineProcessorDummy( const json &params, uint64_t id ) : m_id( id ), m_params( params )
{}

void CorePipelineProcessorDummy::setup( std::shared_ptr< CoreDataStreamIf > stream, uint64_t device_mask )
{
	m_stream = std::move( stream );
	m_deviceMask = device_mask;
}

void CorePipelineProcessorDummy::abort()
{
	// run() looks at the flag only after frameRead returns, so a blocked read or a simulated wait
	// in progress does not notice it.
	m_abort = true;
}

void CorePipelineProcessorDummy::deviceNeeded( DeviceTypeIndex *device_type, size_t *group_size, size_t *max_devices )
{
	if( device_type != nullptr )
		*device_type = dummyTypeGet();
	if( group_size != nullptr )
		*group_size = ModelParamsReadAccess( m_params ).MinDeviceCount_get( 0 );
	if( max_devices != nullptr )
		*max_devices = std::numeric_limits< size_t >::max();
}

CorePipelineProcessorIf::EXEC_STATUS CorePipelineProcessorDummy::run()
{
	KX_TRACE_SCOPE( CorePipelineProcessorDummy, KXTrace::LevelBasic, "CorePipelineProcessorDummy::run", "this = %p",
		static_cast< void * >( this ) );
	// Clears the flag of an earlier abort so that run() can be called again; only an abort() after
	// this line counts.
	m_abort = false;
	EXEC_STATUS status = InputEnded;
	int frame = -1;
	const ModelParamsReadAccess access( m_params );
	const bool simulateAbort = access.SimulateAbort_get( 0 );
	const DeviceTypeIndex type = dummyTypeGet();
	BasicTensorVector inputs( access.sectionSizeGet( SECT_PRE_PROCESS ) );

	while( m_stream->frameRead( inputs, &frame ) )
	{
		KX_TRACE_SCOPE( CorePipelineProcessorDummy, KXTrace::LevelBasic, "CorePipelineProcessorDummy::run : loop",
			"frame = %d, this = %p", frame, static_cast< void * >( this ) );
		if( m_abort || simulateAbort )
		{
			status = Aborted;
			break;
		}
		try
		{
			std::optional< json > result = frameProcess( inputs, type );
			if( !result )
			{
				status = Aborted;
				break;
			}
			m_stream->resultWrite( std::move( *result ), frame );
		}
		catch( const std::exception &e )
		{
			// Written under the failed frame's own number, so an ordered stream does not hold back
			// the frames after it.
			m_stream->resultWrite( CoreProcessorHelper::errorCreate( e.what(), &m_params ), frame );
			status = Failed;
		}
	}
	return status;
}

std::optional< json > CorePipelineProcessorDummy::frameProcess( const BasicTensorVector &inputs, DeviceTypeIndex type )
{
	const ModelParamsReadAccess access( m_params );
	const double timeout = access.DeviceTimeout_ms_get( 0 );
	auto &allocator = CoreResourceAllocator::instance();
	json timing = json::object();

	const auto lockFailedText = [ & ] {
		return "Fail to lock dummy device group 0x" + CoreProcessorHelper::hexText( m_deviceMask ) + " during " +
			CoreProcessorHelper::numberText( timeout ) + " ms";
	};
	{
		// The processors of this process that share the group take turns (the device mutex alone
		// lets one of them starve another), none waiting much past the turns' bound; the time-out
		// covers the wait for the turn and the device lock together.
		std::chrono::steady_clock::time_point deadline;
		const bool limited = timeout > 0 && steadyDeadlineGet( timeout, deadline );
		const DeviceTurns::Key turnKey{ type.index, m_deviceMask };
		auto &turns = DeviceTurns::instance();
		// A failure here raises before the release object exists, so a turn that was not taken is
		// not given back.
		if( !turns.take( turnKey, timeout ) )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::Timeout, lockFailedText() );

		// The group is unlocked and the turn given whatever the simulated inference does.
		struct GroupRelease
		{
			CoreResourceAllocator &allocator;
			DeviceTurns &turns;
			DeviceTurns::Key key;
			bool locked;
			~GroupRelease()
			{
				// Unlocked before the turn is given, so the thread that gets the turn next does
				// not find the devices still locked by this one.
				if( locked )
					allocator.deviceUnlock( DeviceTypeIndex{ key.first }, key.second );
				turns.give( key );
			}
		} release{ allocator, turns, turnKey, false };

		// With a time-out of 100 ms and 30 ms spent on the turn, the device lock gets about 70.
		// Without a deadline the value passes on unchanged.
		const double lockTimeout = limited ? msUntil( deadline ) : timeout;
		if( !allocator.deviceLock( type, m_deviceMask, lockTimeout ) )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::Timeout, lockFailedText() );
		// Until this is set, leaving the block gives back the turn alone.
		release.locked = true;

		// Started after the lock, so the reported duration leaves out the wait for the group.
		const auto t0 = std::chrono::system_clock::now();
		const double simulateTime = access.SimulateTime_ms_get( 0 );
		int ms = 0;
		// Without a simulated time, one hundredth of the time-out is used: 5000 gives 50 ms, while
		// 100 or less gives no wait.
		if( simulateTime > 0 )
			ms = msTruncate( simulateTime );
		else if( timeout > 100 )
			ms = msTruncate( timeout * 0.01 );
		if( ms > 0 )
		{
			KX_TRACE_SCOPE( CorePipelineProcessorDummy, KXTrace::LevelBasic, "CorePipelineProcessorDummy::run : sleep" );
			// Up to 2^31-1 ms from a client: a stop of the stream must not wait for it.
			if( !m_stream->abortableWait( std::chrono::milliseconds( ms ) ) )
				return std::nullopt;
		}
		timing[ CoreProcessorHelper::TAG_INFERENCE_DURATION ] =
			std::chrono::duration< double, std::milli >( std::chrono::system_clock::now() - t0 ).count();
	}

	// The group is already released here, so neither a simulated failure nor the parsing below
	// keeps other threads from it.
	switch( access.SimulateFail_get( 0 ) )
	{
	case 1:
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotImplemented, "Simulated error" );
	case 2:
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Critical, KXErrorID::NotImplemented, "Simulated critical error" );
	default:
		break;
	}

	json result;
	if( access.SimulateParams_get( 0 ) )
		result = m_params;
	else
	{
		result = json::array();
		for( const auto &input : inputs )
		{
			const char *bytes = static_cast< const char * >( input.data() );
			// The length comes from byte_size(), so the tensor needs no terminating zero; a null
			// pointer gives empty text.
			const std::string text( bytes != nullptr ? bytes : "", bytes != nullptr ? input.byte_size() : 0 );
			result.push_back( JsonHelper::parse( text, KX_LOCATION ) );
		}
		if( inputs.size() == 1 )
		{
			// A single input yields its value itself, two yield an array of two. The element lives
			// inside result, so it is moved out before result is overwritten.
			json single = std::move( result[ 0 ] );
			result = std::move( single );
		}
	}
	if( access.MeasureTime_get( 0 ) )
		CoreProcessorHelper::timingDataEmbed( timing, result );
	return result;
}

}  // namespace KX
