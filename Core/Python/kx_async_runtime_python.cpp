#include "Core/Python/kx_async_runtime_python.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

#include <pybind11/functional.h>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_python_helpers.h"

namespace py = pybind11;

AsyncRuntime::AsyncRuntime( const std::string &json_cfg, const callback_t &callback, size_t frame_queue_depth,
	py::object context, size_t inference_timeout_ms ) :
	m_callback( callback ),
	m_frameQueueDepth( frame_queue_depth ),
	m_timeout_ms( inference_timeout_ms ),
	m_context( std::move( context ) ),
	m_params( json_cfg )
{
	liveRuntimes().insert( this );
}

AsyncRuntime::~AsyncRuntime()
{
	const KXPython::DestructorGuard guard;
	liveRuntimes().erase( this );
	try
	{
		// Once results are dropped, no wait for them off the main thread.
		if( !KXPython::exitedOffMain() )
			finishWith( false, KXPython::Signals::Held );
	}
	catch( ... )
	{
	}
	runtimeDestroy();
}

void AsyncRuntime::runtimeDestroy()
{
	KXPython::ownedDrop( m_runtime, m_owner );
}

KX::CoreRuntimeAsync::callback_t AsyncRuntime::resultWrapper()
{
	return [ this ]( KX::json &&result, const std::string &frame_info ) {
		// Once the module's exit hook has closed the gate results are dropped: the lock cannot be
		// taken safely then.
		const KXPython::ExitGate::Entry entry;
		if( !entry )
			return;
		py::gil_scoped_acquire gil;
		try
		{
			const py::object context = m_context;
			const callback_t callback = m_callback;
			const py::object converted = KXPython::json2pyobject( result, KX::json() );
			if( callback )
				callback( converted, frame_info, context );
		}
		KX_FORCED_UNWIND_PASS
		catch( ... )
		{
			// Conversion failures and the callback's exceptions are dropped.
		}
	};
}

void AsyncRuntime::exitingSet()
{
	// Results are dropped from here on, also those of runtimes let go by their own callbacks,
	// whose result threads end by themselves: deliveries in progress end, and no library thread
	// calls into Python any more.
	KXPython::ExitGate::close();
	// The lock is given up while each core runtime ends: objects may come and go meanwhile.
	const std::set< AsyncRuntime * > snapshot = liveRuntimes();
	std::vector< std::shared_ptr< std::atomic< bool > > > ending;
	for( AsyncRuntime *runtime : snapshot )
		if( liveRuntimes().count( runtime ) != 0 )
		{
			// A parent's runtime is kept for good by its forked child.
			if( runtime->m_runtime && !KXPython::madeByParent( runtime->m_owner ) )
				ending.push_back( runtime->m_runtimeEnded );
			runtime->runtimeDestroy();
		}
	// Calls under way on other threads let theirs go meanwhile.
	for( const auto &ended : ending )
		KXPython::releasedWaitUntil( [ &ended ] { return ended->load(); } );
}

std::set< AsyncRuntime * > &AsyncRuntime::liveRuntimes()
{
	static std::set< AsyncRuntime * > runtimes;
	return runtimes;
}

void AsyncRuntime::setCallback( const callback_t &callback )
{
	m_callback = callback;
	wrapperInstall();
}

void AsyncRuntime::wrapperInstall()
{
	if( !m_runtime )
		return;
	// The core runtime's callback mutex is taken with the interpreter lock released.
	KX::CoreRuntimeAsync::callback_t installed = m_callback ? resultWrapper() : KX::CoreRuntimeAsync::callback_t();
	KXPython::callUnlocked( m_runtime, nullptr,
		[ &installed ]( KX::CoreRuntimeAsync &runtime ) { runtime.setCallback( std::move( installed ) ); } );
}

void AsyncRuntime::predict( py::handle frame, const std::string &frame_info )
{
	if( !m_callback )
		KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::NotInitialized,
			"predict: result callback is not set" );
	exitingRefuse( "predict" );
	// First: converting a list or tuple subclass runs Python code, which may end or replace the
	// core runtime on another thread.
	KX::BasicTensorVector tensors = pyobject2TensorVector( frame );
	// Dropping the old runtime and making a new one give the interpreter lock up: another thread
	// may have made a new one, or changed the parameters again, by the time it is back.
	while( !m_runtime || m_params.is_dirty() )
	{
		if( m_runtime )
		{
			runtimeDestroy();
			continue;
		}
		const bool dirty = m_params.is_dirty();
		const std::string config = m_params.jsonGet().dump();
		const bool withCallback = static_cast< bool >( m_callback );
		// Made with its result wrapper: no other thread may post to it before the wrapper is there.
		KX::CoreRuntimeAsync::callback_t wrapper = withCallback ? resultWrapper() : KX::CoreRuntimeAsync::callback_t();
		m_params.set_dirty( false );  // a change made meanwhile sets it again
		std::shared_ptr< KX::CoreRuntimeAsync > made;
		const auto ended = std::make_shared< std::atomic< bool > >( false );
		try
		{
			// Its making takes C++ mutexes (the runner's, the cloud zoo's).
			made = KXPython::releasedRun( [ & ] {
				return std::shared_ptr< KX::CoreRuntimeAsync >(
					new KX::CoreRuntimeAsync( config, std::move( wrapper ), m_frameQueueDepth, false, m_timeout_ms ),
					[ ended ]( KX::CoreRuntimeAsync *runtime ) {
						delete runtime;
						ended->store( true );
					} );
			} );
		}
		catch( ... )
		{
			if( dirty )
				m_params.set_dirty( true );
			throw;
		}
		if( m_runtime || KXPython::ExitGate::closed() )
		{
			KXPython::sharedDrop( made );  // another thread made one meanwhile, or the exit hook ran
			exitingRefuse( "predict" );
			continue;
		}
		m_runtime = std::move( made );
		m_runtimeEnded = ended;
		m_owner = getpid();
		if( withCallback != static_cast< bool >( m_callback ) )
			wrapperInstall();  // set_callback ran meanwhile, before the runtime was there
	}
	// The core runtime queues each frame whole, so frames of several threads stay paired.
	KXPython::callUnlocked(
		m_runtime, nullptr, [ & ]( KX::CoreRuntimeAsync &runtime ) { runtime.predict( tensors, frame_info ); },
		KXPython::Signals::Run );
	// The exit hook ran meanwhile: the frame's result is dropped.
	exitingRefuse( "predict" );
}

void AsyncRuntime::exitingRefuse( const char *what )
{
	if( KXPython::ExitGate::closed() )
		KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::OperationFailed,
			std::string( what ) + ": the interpreter is exiting; no result can be delivered any more" );
}

void AsyncRuntime::callbackCallRefuse( const char *what ) const
{
	if( m_runtime && m_runtime->onResultThread() )
		KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::OperationFailed,
			std::string( what ) +
				": called from the result callback, on the thread that delivers the results it would wait for" );
}

int AsyncRuntime::outstandingResultsCountGet() const
{
	return m_runtime ? m_runtime->outstandingResultsCountGet() : 0;
}

void AsyncRuntime::finish( bool abort )
{
	finishWith( abort, KXPython::Signals::Run );
}

void AsyncRuntime::finishWith( bool abort, KXPython::Signals signals )
{
	// A forked child does not wait for the core runtime of its parent, whose threads it lacks.
	if( !m_runtime || KXPython::madeByParent( m_owner ) )
		return;
	if( !abort )
		callbackCallRefuse( "finish" );
	const std::weak_ptr< KX::CoreRuntimeAsync > used = m_runtime;
	const std::string failure = KXPython::callUnlocked(
		m_runtime, nullptr,
		[ abort ]( KX::CoreRuntimeAsync &runtime ) -> std::string {
			if( abort )
				return runtime.lastError();
			try
			{
				runtime.wait();
			}
			catch( const std::exception &e )
			{
				// A wait that failed for no recorded reason still fails.
				return *e.what() != '\0' ? e.what() : "unspecified error";
			}
			return "";
		},
		signals );
	if( failure.empty() )
		return;
	// A runtime that another thread made meanwhile stays.
	if( KXPython::sameObject( used, m_runtime ) )
		runtimeDestroy();
	throw std::runtime_error( failure );
}

void AsyncRuntime::exit()
{
	callbackCallRefuse( "__exit__" );
	try
	{
		finish( false );
	}
	catch( const py::error_already_set & )
	{
		throw;  // Ctrl-C: the frames stay in flight, the core runtime kept
	}
	KX_FORCED_UNWIND_PASS
	catch( ... )
	{
	}
	runtimeDestroy();
}

KX::BasicTensorVector AsyncRuntime::pyobject2TensorVector( py::handle frame )
{
	const auto tensorMake = []( py::handle item ) {
		if( !PyBytes_Check( item.ptr() ) )
			KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::BadParameter,
				"pybytes2Tensor: input argument should be bytes array" );
		char *data = nullptr;
		Py_ssize_t size = 0;
		PyBytes_AsStringAndSize( item.ptr(), &data, &size );
		KX::BasicTensor tensor( 0, "", { static_cast< size_t >( size ) }, KX_INT8 );
		if( size > 0 )
			std::memcpy( tensor.data(), data, static_cast< size_t >( size ) );
		return tensor;
	};
	KX::BasicTensorVector tensors;
	if( PyList_Check( frame.ptr() ) || PyTuple_Check( frame.ptr() ) )
	{
		for( py::handle item : py::reinterpret_borrow< py::sequence >( frame ) )
			tensors.push_back( tensorMake( item ) );
	}
	else
		tensors.push_back( tensorMake( frame ) );
	return tensors;
}

namespace KXPython
{

void asyncRuntimePybindDefinitionCreate( py::module_ &m )
{
	// Core runtimes still alive when the interpreter exits end before it finalises, while their
	// result threads can still take the interpreter lock; later results are dropped.
	KXPython::exitStageRegister( m, &AsyncRuntime::exitingSet );
	// Imported here, on an interpreter thread: first imported on a result thread (by numpy) it
	// would take that thread for the main thread and fail at exit.
	py::module_::import( "threading" );

	py::class_< AsyncRuntime, std::unique_ptr< AsyncRuntime > >( m, "AsyncRuntime" )
		.def( py::init( []( const std::string &json_cfg, const AsyncRuntime::callback_t &callback,
							int64_t frame_queue_depth, py::object context, size_t inference_timeout_ms ) {
			// A negative depth wraps to a huge one: -1 is the largest.
			return std::make_unique< AsyncRuntime >( json_cfg, callback, static_cast< size_t >( frame_queue_depth ),
				std::move( context ), inference_timeout_ms );
		} ),
			py::arg( "json_cfg" ), py::arg( "callback" ), py::arg( "frame_queue_depth" ) = 8,
			py::arg( "context" ) = py::none(), py::arg( "inference_timeout_ms" ) = 180000 )
		.def( "set_callback", &AsyncRuntime::setCallback, py::arg( "callback" ), "Attach callback to model output" )
		.def( "predict", &AsyncRuntime::predict, py::arg( "frame" ), py::arg( "frame_info" ),
			"Schedule model prediction on a byte array" )
		.def_property_readonly( "params", &AsyncRuntime::params, py::return_value_policy::reference_internal,
			"Get model parameters collection" )
		.def( "get_outstanding_results_count", &AsyncRuntime::outstandingResultsCountGet,
			"Get the number of outstanding inference results posted so far" )
		.def( "finish", &AsyncRuntime::finish, py::arg( "abort" ) = false, "Finalize all outstanding predictions" )
		.def( "__enter__", []( py::object self ) { return self; } )
		.def(
			"__exit__", []( AsyncRuntime &self, py::object, py::object, py::object ) { self.exit(); }, py::arg( "type" ),
			py::arg( "value" ), py::arg( "traceback" ) );
}

}  // namespace KXPython
