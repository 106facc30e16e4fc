#include "Core/Runtime/kx_task_runner.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

#include "Core/Runtime/kx_data_stream_file.h"
#include "Core/Runtime/kx_data_stream_ordered.h"
#include "Core/Runtime/kx_pipeline_processor_factory.h"
#include "Core/Runtime/kx_pipeline_processor_helpers.h"
#include "Core/Runtime/kx_resource_allocator.h"
#include "Core/PrePostProcessors/kx_postprocess_base.h"
#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_model_params_read_access.h"
#include "Utilities/kx_trace.h"
#include "Utilities/kx_wait_poll.h"

KX_TRACE_GROUP( CoreTaskRunner );

namespace KX
{

std::atomic< uint64_t > CoreTaskRunner::m_id{ 0 };

namespace
{

using ProcessorList = std::vector< std::shared_ptr< CorePipelineProcessorIf > >;

constexpr size_t MASK_BITS = 64;

// The error text of a device type / runtime agent pair no processor serves.
std::string unrecognizedTypeText( const ModelParamsReadAccess &access )
{
	return "Requested inference device type '" + access.DeviceType_get( 0 ) + "' for runtime agent '" +
		access.RuntimeAgent_get( 0 ) + "' is unrecognized";
}

// Holds a cycle's processors until every thread of the cycle has started.
class StartGate
{
public:
	enum State
	{
		Waiting,
		Go,
		Cancel
	};

	// Cancels a gate still waiting when it goes.
	struct Closer
	{
		StartGate &gate;
		~Closer() { gate.open( Cancel ); }
	};

	// The first opening holds.
	void open( State state )
	{
		{
			std::lock_guard< std::mutex > lock( m_mutex );
			if( m_state == Waiting )
				m_state = state;
		}
		m_opened.notify_all();
	}

	// Waits for the opening: true for Go.
	bool pass()
	{
		std::unique_lock< std::mutex > lock( m_mutex );
		m_opened.wait( lock, [ this ] { return m_state != Waiting; } );
		return m_state == Go;
	}

private:
	std::mutex m_mutex;
	std::condition_variable m_opened;
	State m_state = Waiting;
};

}  // namespace

class CoreTaskRunner::Cycle
{
public:
	explicit Cycle( size_t processors ) : m_running( processors ), m_preparing( processors ) {}

	// A processor began reading frames.
	void readingBegun()
	{
		{
			std::lock_guard< std::mutex > lock( m_mutex );
			m_preparing--;
		}
		m_settled.notify_all();
	}

	// A processor failed as a whole; the first failure is kept: true for it.
	bool failureSet( const std::string &failure )
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		if( m_failure )
			return false;
		m_failure = failure;
		return true;
	}

	// A processor ended, having begun reading frames or not: the cycle's failure when it was the
	// last to end.
	std::optional< std::string > ended( bool reading )
	{
		std::optional< std::string > last;
		{
			std::lock_guard< std::mutex > lock( m_mutex );
			if( !reading )
				m_preparing--;
			if( --m_running == 0 )
				last = m_failure;
		}
		m_settled.notify_all();
		return last;
	}

	// The first failure once no processor prepares any more, or what is known at `deadline`.
	std::optional< std::string > failureWait( std::chrono::steady_clock::time_point deadline )
	{
		std::unique_lock< std::mutex > lock( m_mutex );
		WaitPoll::waitUntil( m_settled, lock, deadline, [ this ] { return m_preparing == 0; } );
		return m_failure;
	}

private:
	std::mutex m_mutex;  // guards everything below
	std::condition_variable m_settled;
	size_t m_running;    // processors not ended
	size_t m_preparing;  // processors neither reading frames nor ended
	std::optional< std::string > m_failure;
};

// Used by its processor's thread alone.
class CoreTaskRunner::ProcessorStream final : public CoreDataStreamIf
{
public:
	ProcessorStream( std::shared_ptr< CoreDataStreamIf > stream, std::shared_ptr< Cycle > cycle ) :
		m_stream( std::move( stream ) ),
		m_cycle( std::move( cycle ) )
	{}

	bool frameRead( std::vector< BasicTensor > &inputs, int *frame_number ) override
	{
		if( !m_reading )
		{
			m_reading = true;
			m_cycle->readingBegun();
		}
		int frame = -1;
		bool read = false;
		try
		{
			read = m_stream->frameRead( inputs, &frame );
		}
		catch( ... )
		{
			// A read that numbered its frame before it failed (a file that cannot be read) took it.
			m_taken = frame;
			throw;
		}
		m_taken = read ? frame : -1;
		if( frame_number != nullptr )
			*frame_number = frame;
		return read;
	}

	void resultWrite( json &&result, int frame_number ) override
	{
		if( frame_number == m_taken )
			m_taken = -1;
		m_stream->resultWrite( std::move( result ), frame_number );
	}

	void errorReport( json &&error ) override { m_stream->errorReport( std::move( error ) ); }

	bool abortableWait( std::chrono::milliseconds duration ) override { return m_stream->abortableWait( duration ); }

	// Gives the frame taken and not answered, if any, `error` as its result: true when a frame
	// was taken; never throws.
	bool takenAnswer( json &&error ) noexcept
	{
		const int frame = std::exchange( m_taken, -1 );
		if( frame < 0 )
			return false;
		try
		{
			m_stream->resultWrite( std::move( error ), frame );
		}
		catch( ... )
		{
		}
		return true;
	}

	// Whether the processor began reading frames.
	bool reading() const { return m_reading; }

private:
	std::shared_ptr< CoreDataStreamIf > m_stream;
	std::shared_ptr< Cycle > m_cycle;
	bool m_reading = false;
	int m_taken = -1;  // the frame read last while it has no result
};

CoreTaskRunner::CoreTaskRunner(
	std::shared_ptr< CoreDataStreamIf > stream, const json &params, RunMode mode, size_t thread_pack_size ) :
	m_mode( mode ),
	m_params( params )
{
	KX_TRACE_SCOPE( CoreTaskRunner, KXTrace::LevelBasic, "CoreTaskRunner::constructor" );
	const ModelParamsReadAccess access( m_params );
	access.versionCheck( true );
	m_host = Postprocess::pythonChosen( m_params ) ? HostThread::Host::May : HostThread::Host::Never;
	m_threadPackSize = jsonGetOptionalValue< size_t >( m_params, SECT_DEVICE, 0, "ThreadPackSize", thread_pack_size );
	if( std::dynamic_pointer_cast< CoreDataStreamOrdered >( stream ) )
		m_stream = std::move( stream );
	else
		m_stream = std::make_shared< CoreDataStreamOrdered >( std::move( stream ) );
	if( m_mode == OwnThread )
	{
		m_running = true;
		m_worker = HostThread( [ this ] { workerThread( this ); }, m_host );
	}
}

CoreTaskRunner::~CoreTaskRunner()
{
	KX_TRACE_SCOPE( CoreTaskRunner, KXTrace::LevelBasic, "CoreTaskRunner::destructor" );
	if( m_mode == NoThread )
		complete();
	if( m_worker.joinable() )
		m_worker.join();
}

void CoreTaskRunner::workerThread( CoreTaskRunner *runner )
{
	KX_TRACE_SCOPE( CoreTaskRunner, KXTrace::LevelBasic, "CoreTaskRunner::workerThread" );
	try
	{
		runner->start();
	}
	catch( const std::exception &e )
	{
		// Only a cycle started meanwhile by another caller gets here.
		runner->errorReport( e.what() );
	}
	runner->complete();
}

bool CoreTaskRunner::Run()
{
	if( m_mode != NoThread )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotSupported,
			"RunMode::NoThread mode is required to execute CoreTaskRunner::Run() method" );
	return start();
}

bool CoreTaskRunner::start()
{
	KX_TRACE_SCOPE( CoreTaskRunner, KXTrace::LevelBasic, "CoreTaskRunner::start" );
	{
		std::lock_guard< std::mutex > lock( m_cycleMutex );
		if( m_cyclePending )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotSupported,
				"Another processing cycle is started when there is pending processing cycle" );
		m_cyclePending = true;
		m_cycle.reset();
	}
	m_running = true;
	m_status = CorePipelineProcessorIf::NotRun;
	const uint64_t id = ++m_id;
	try
	{
		cycleStart( id );
		return true;
	}
	catch( const std::exception &e )
	{
		errorReport( e.what() );
	}
	KX_FORCED_UNWIND_PASS
	catch( ... )
	{
		errorReport( "Unhandled exception" );
	}
	return false;
}

void CoreTaskRunner::cycleStart( uint64_t id )
{
	const ModelParamsReadAccess access( m_params );
	if( m_threadPackSize > THREAD_PACK_LIMIT )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Requested thread pack size " + std::to_string( m_threadPackSize ) + " exceeds the limit of " +
				std::to_string( THREAD_PACK_LIMIT ) );
	// Every read of a model without inputs would return at once with an empty frame: the
	// processors would spin, their results piling up, and never read the end of input.
	if( access.sectionSizeGet( SECT_PRE_PROCESS ) == 0 )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Model '" + CoreProcessorHelper::modelNameDeduce( m_params ) + "' has no inputs" );

	ProcessorList processors{ CorePipelineProcessorFactory::createProcessor( m_params, id ) };
	if( !processors[ 0 ] )
		ErrorHandling::errorAdd(
			KX_LOCATION, ErrorType::Error, KXErrorID::DeviceNotFound, unrecognizedTypeText( access ) );

	DeviceTypeIndex type{};
	size_t groupSize = 0;
	size_t maxDevices = 0;
	processors[ 0 ]->deviceNeeded( &type, &groupSize, &maxDevices );
	auto &allocator = CoreResourceAllocator::instance();
	const size_t present = allocator.deviceCount( type );
	if( present == 0 )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::DeviceNotFound,
			"Requested inference device type '" + allocator.deviceNameFromType( type ) + "' is not found in the system" );

	const size_t devices = std::min( { present, maxDevices, MASK_BITS } );
	const uint64_t all = deviceMaskAll( devices );
	const uint64_t requested = access.DeviceMask_get( 0 ) & all;
	const std::vector< uint64_t > groups = deviceGroupsGet( devices, groupSize, requested );
	const size_t count = groups.size() * m_threadPackSize;
	if( count == 0 )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::DeviceNotFound,
			"Requested inference device mask " + std::to_string( requested ) +
				" does not refer to any device found in the system" );

	while( processors.size() < count )
	{
		processors.push_back( CorePipelineProcessorFactory::createProcessor( m_params, id ) );
		if( !processors.back() )
			ErrorHandling::errorAdd(
			KX_LOCATION, ErrorType::Error, KXErrorID::DeviceNotFound, unrecognizedTypeText( access ) );
	}
	// A processor that fails as a whole leaves the frames to the others, the frame it took
	// answered by its error; the first such error reaches the stream once per cycle from the last
	// processor to end, after every frame the others answered, through cycleFailureReport, and,
	// when it answered no frame, at once through failureReport too.
	const auto cycle = std::make_shared< Cycle >( count );
	std::vector< std::shared_ptr< ProcessorStream > > streams;
	for( size_t i = 0; i < count; i++ )
	{
		streams.push_back( std::make_shared< ProcessorStream >( m_stream, cycle ) );
		processors[ i ]->setup( streams.back(), groups[ i / m_threadPackSize ] );
	}

	KX_TRACE_MESSAGE( CoreTaskRunner, KXTrace::LevelBasic, "CoreTaskRunner::workerThread : start",
		"devices = %zu, groups = %zu, threads = %zu", devices, groups.size(), count );

	// No processor touches the stream before every thread of the cycle has started: a start that
	// fails stops the ones started and leaves the stream to the set-up error alone.
	const auto gate = std::make_shared< StartGate >();
	StartGate::Closer closer{ *gate };
	std::vector< Pipeline > started;
	try
	{
		for( size_t i = 0; i < count; i++ )
		{
			auto status = std::make_shared< CorePipelineProcessorIf::EXEC_STATUS >( CorePipelineProcessorIf::Failed );
			HostThread thread( [ this, processors, stream = streams[ i ], i, status, gate, cycle ] {
				if( !gate->pass() )
				{
					*status = CorePipelineProcessorIf::NotRun;
					return;
				}
				// Counted out however the thread ends, a forced unwind included.
				struct End
				{
					CoreTaskRunner &runner;
					Cycle &cycle;
					const ProcessorStream &stream;
					~End()
					{
						if( const std::optional< std::string > failure = cycle.ended( stream.reading() ) )
							runner.streamTell( &CoreDataStreamIf::cycleFailureReport, *failure );
					}
				} end{ *this, *cycle, *stream };
				std::optional< std::string > failure;
				try
				{
					*status = processors[ i ]->run();
				}
				catch( const std::exception &e )
				{
					failure = e.what();
				}
				KX_FORCED_UNWIND_PASS
				catch( ... )
				{
					failure = "Unhandled exception";
				}
				if( failure )
				{
					// A failure that answered its frame is told there; only one that answered no
					// frame is told to the stream as it happens.
					const bool answered = stream->takenAnswer( CoreProcessorHelper::errorCreate( *failure, &m_params ) );
					if( cycle->failureSet( *failure ) && !answered )
						streamTell( &CoreDataStreamIf::failureReport, *failure );
				}
			},
				m_host );
			started.push_back( Pipeline{ std::move( thread ), std::move( status ) } );
		}
	}
	catch( ... )
	{
		gate->open( StartGate::Cancel );
		for( Pipeline &pipeline : started )
			pipeline.thread.join();
		throw;
	}
	{
		std::lock_guard< std::mutex > lock( m_cycleMutex );
		std::move( started.begin(), started.end(), std::back_inserter( m_pipelines ) );
		m_cycle = cycle;
	}
	gate->open( StartGate::Go );
}

std::string CoreTaskRunner::processorFailureWait( std::chrono::steady_clock::time_point deadline )
{
	std::shared_ptr< Cycle > cycle;
	{
		std::lock_guard< std::mutex > lock( m_cycleMutex );
		cycle = m_cycle;
	}
	const std::optional< std::string > failure = cycle ? cycle->failureWait( deadline ) : std::nullopt;
	return failure ? CoreProcessorHelper::errorCreate( *failure, &m_params ).value( "msg", std::string() ) : "";
}

void CoreTaskRunner::complete()
{
	std::vector< Pipeline > pipelines;
	{
		std::lock_guard< std::mutex > lock( m_cycleMutex );
		pipelines.swap( m_pipelines );
	}
	int highest = CorePipelineProcessorIf::NotRun;
	size_t waited = 0;
	try
	{
		for( ; waited < pipelines.size(); waited++ )
		{
			pipelines[ waited ].thread.get();
			highest = std::max< int >( highest, *pipelines[ waited ].status );
		}
	}
	catch( const std::exception &e )
	{
		errorReport( e.what() );
	}
	KX_FORCED_UNWIND_PASS
	catch( ... )
	{
		errorReport( "Unhandled exception" );
	}
	{
		std::lock_guard< std::mutex > lock( m_cycleMutex );
		if( waited + 1 < pipelines.size() )
		{
			// Threads not waited for stay pending.
			std::move( pipelines.begin() + waited + 1, pipelines.end(), std::back_inserter( m_pipelines ) );
		}
		else
			m_cyclePending = false;
	}
	m_status = highest;
	m_running = false;
}

void CoreTaskRunner::errorReport( const std::string &msg )
{
	streamTell( &CoreDataStreamIf::errorReport, msg );
}

void CoreTaskRunner::streamTell( void ( CoreDataStreamIf::*tell )( json && ), const std::string &msg ) noexcept
{
	try
	{
		( m_stream.get()->*tell )( CoreProcessorHelper::errorCreate( msg, &m_params ) );
	}
	catch( ... )
	{
	}
}

void CoreTaskRunner::errorHandle( const json &result )
{
	JsonHelper::errorCheck( result, "KX Core: error detected during inference. Error text:\n", true );
}

std::vector< json > CoreTaskRunner::runInference(
	const std::string &params_json, const std::vector< std::string > &files, size_t threads )
{
	auto stream = std::make_shared< CoreDataStreamFile >();
	stream->fileSet( files, "", 1, 1 );
	const json params = JsonHelper::parse( params_json, KX_LOCATION );
	CoreTaskRunner runner( stream, params, OwnThread, std::min( threads, files.size() ) );
	runner.m_worker.join();

	std::vector< json > results = stream->resultsGet();
	for( const auto &result : results )
		errorHandle( result );
	if( runner.statusGet() == CorePipelineProcessorIf::Aborted )
		errorHandle( json{ { "success", false },
			{ "msg", "Processing cycle was aborted before every frame had its result" } } );
	return results;
}

std::vector< uint64_t > CoreTaskRunner::deviceGroupsGet( size_t devices, size_t group_size, uint64_t requested )
{
	std::vector< uint64_t > groups;
	devices = std::min( devices, MASK_BITS );
	if( group_size == 0 || group_size > devices )
		return groups;
	const uint64_t window = deviceMaskAll( group_size );
	for( size_t start = 0; start + group_size <= devices; )
	{
		const uint64_t w = window << start;
		if( ( w & requested ) == w )
		{
			groups.push_back( w );
			start += group_size;
		}
		else
			start++;
	}
	return groups;
}

}  // namespace KX
