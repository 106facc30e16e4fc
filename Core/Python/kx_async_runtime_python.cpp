#include "Core/Python/kx_async_runtime_python.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_forced_unwind.h"
#include "Utilities/Python/kx_python_helpers.h"
#include "Utilities/Python/kx_python_lifecycle.h"

namespace py = pybind11;

AsyncRuntime::AsyncRuntime( const std::string &json_cfg, py::object callback, size_t frame_queue_depth,
	py::object context, size_t inference_timeout_ms ) :
	m_cell( std::make_shared< KXPython::CallbackCell >() ),
	m_frameQueueDepth( frame_queue_depth ),
	m_timeout_ms( inference_timeout_ms ),
	m_params( json_cfg )
{
	callbackCheck( callback );
	m_cell->callbackSet( callback );
	m_cell->contextSet( context );
	KXPython::Lifecycle::enlist( this );
}

AsyncRuntime::~AsyncRuntime()
{
	const KXPython::DestructorGuard guard;
	KXPython::Lifecycle::delist( this );
	close();
}

void AsyncRuntime::close()
{
	try
	{
		// Once results are dropped, no wait for them off the main thread; on a library thread the
		// wait could be for this very thread.
		if( !KXPython::exitedOffMain() && !KXPython::onLibraryThread() )
			finishWith( false, KXPython::Signals::Held );
	}
	KX_FORCED_UNWIND_PASS
	catch( ... )
	{
	}
	runtimeDestroy();
}

void AsyncRuntime::callbackCheck( py::handle callback )
{
	if( !callback.is_none() && !PyCallable_Check( callback.ptr() ) )
		throw py::type_error( "AsyncRuntime: callback must be callable or None" );
}

void AsyncRuntime::runtimeDestroy()
{
	if( m_runtime && KXPython::endsElsewhere( m_owner ) )
	{
		KXPython::endHand( std::move( m_runtime ), py::handle() );
		return;
	}
	KXPython::ownedDrop( m_runtime, m_owner );
}

KX::CoreRuntimeAsync::callback_t AsyncRuntime::resultWrapper()
{
	const auto link = std::make_shared< const KXPython::CallbackCell::Link >( KXPython::CallbackCell::Link{ m_cell } );
	return [ link ]( KX::json &&result, const std::string &frame_info ) {
		// Once the exit drain has closed the gate results are dropped: the lock cannot be taken
		// safely then.
		const KXPython::Delivery delivery;
		if( !delivery )
			return;
		KXPython::pythonCall( [ & ] {
			try
			{
				// Read now, and held through the call: set_callback applies to the next result.
				const py::object callback = link->cell->callback();
				const py::object context = link->cell->context();
				if( callback.is_none() )
					return;
				const py::object converted = KXPython::json2pyobject( result, KX::json() );
				callback( converted, frame_info, context );
			}
			catch( py::error_already_set &e )
			{
				KXPython::callbackFailureReport( e, "AsyncRuntime result callback" );
			}
			KX_FORCED_UNWIND_PASS
			catch( ... )
			{
				// A result that cannot be converted is dropped.
			}
		} );
	};
}

py::object AsyncRuntime::pythonGet()
{
	return py::cast( this, py::return_value_policy::reference );
}

void AsyncRuntime::settle()
{
	// The drain ends the runtime next in any case: one that failed ends here. Ctrl-C ends the drain.
	try
	{
		finishWith( false, KXPython::Signals::Run );
	}
	catch( const py::error_already_set & )
	{
		throw;
	}
	catch( const std::exception &e )
	{
		m_drainFailure = e.what();
	}
}

void AsyncRuntime::end()
{
	// A parent's runtime is kept for good by its forked child.
	const std::shared_ptr< std::atomic< bool > > ended =
		m_runtime && !KXPython::madeByParent( m_owner ) ? m_runtimeEnded : nullptr;
	// Ctrl-C ended the drain: the frames not yet processed are dropped.
	if( ended && KXPython::Lifecycle::interrupted() )
		KXPython::callUnlocked( m_runtime, nullptr, []( KX::CoreRuntimeAsync &runtime ) { runtime.framesDrop(); } );
	runtimeDestroy();
	// A call under way on another thread lets it go meanwhile.
	if( ended )
		KXPython::releasedWaitUntil( [ &ended ] { return ended->load(); } );
}

bool AsyncRuntime::linkHeldAlone() const
{
	return m_runtime && m_runtime.use_count() == 1;
}

int AsyncRuntime::pythonVisit( visitproc visit, void *arg )
{
	return KXPython::CallbackCell::visit( m_cell, linkHeldAlone(), visit, arg );
}

void AsyncRuntime::pythonFinalize( py::handle self )
{
	m_finalized = true;
	if( m_runtime && KXPython::endsElsewhere( m_owner ) )
	{
		// The end could wait for this very thread: it is made on a thread of its own, and this
		// object (with all it refers to) stays whole until it is over; a later collection frees it.
		KXPython::endHand( std::move( m_runtime ), self );
		return;
	}
	close();
}

void AsyncRuntime::pythonClear()
{
	KXPython::CallbackCell::clear( m_cell, linkHeldAlone() );
}

void AsyncRuntime::setCallback( py::object callback )
{
	callbackCheck( callback );
	m_cell->callbackSet( callback );
}

void AsyncRuntime::predict( py::handle frame, py::handle frameInfo )
{
	if( m_finalized )
		throw std::runtime_error( "predict: this AsyncRuntime was ended by the garbage collector; make a new one" );
	const std::string frame_info = KXPython::frameInfoText( frameInfo, "predict" );
	if( m_cell->callback().is_none() )
		KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::NotInitialized,
			"predict: result callback is not set" );
	if( m_runtime )
		KXPython::Lifecycle::parentRefuse( m_owner, "predict" );
	// Counted until the frame is in: the exit drain waits for it.
	KXPython::Post post( "predict" );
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
		// Made with its result wrapper, which reads the callback at each delivery.
		KX::CoreRuntimeAsync::callback_t wrapper = resultWrapper();
		KXPython::endsBound();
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
		if( m_runtime )
		{
			KXPython::sharedDrop( made );  // another thread made one meanwhile
			continue;
		}
		m_runtime = std::move( made );
		m_runtimeEnded = ended;
		m_owner = getpid();
	}
	// The core runtime queues each frame whole, so frames of several threads stay paired.
	KXPython::callUnlocked(
		m_runtime, nullptr, [ & ]( KX::CoreRuntimeAsync &runtime ) { runtime.predict( tensors, frame_info ); },
		KXPython::Signals::Run );
	post.accepted();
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
	if( m_runtime )
		KXPython::Lifecycle::parentRefuse( m_owner, "finish" );
	if( !m_drainFailure.empty() )
		throw std::runtime_error( std::exchange( m_drainFailure, std::string() ) );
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
	// Core runtimes still alive when the interpreter exits are drained and end before it
	// finalises, while their result threads can still take the interpreter lock.
	KXPython::Lifecycle::moduleAttach( m, nullptr );

	py::class_< AsyncRuntime, std::unique_ptr< AsyncRuntime > >(
		m, "AsyncRuntime", KXPython::collectable< AsyncRuntime >() )
		.def( py::init( []( const std::string &json_cfg, py::object callback,
							int64_t frame_queue_depth, py::object context, size_t inference_timeout_ms ) {
			// A negative depth wraps to a huge one: -1 is the largest.
			return std::make_unique< AsyncRuntime >( json_cfg, std::move( callback ), static_cast< size_t >( frame_queue_depth ),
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
