#include "client/kx_brellin_sessions.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_model_params.h"
#include "Utilities/Python/kx_python_helpers.h"
#include "Utilities/Python/kx_python_lifecycle.h"
#include "Utilities/kx_trace.h"
#include "client/kx_ai_model.h"
#include "client/kx_client.h"

KX_TRACE_GROUP( AIModel );

namespace py = pybind11;

namespace
{

using Frames = std::vector< std::vector< char > >;

// One frame per bytes object: a bytes object alone, or a list or tuple of them in order.
Frames pyobject2VectorBytes( py::handle input )
{
	const auto frameMake = []( py::handle item ) {
		if( !PyBytes_Check( item.ptr() ) )
			throw std::runtime_error( "pybytes2Vector: input argument should be bytes array" );
		char *data = nullptr;
		Py_ssize_t size = 0;
		PyBytes_AsStringAndSize( item.ptr(), &data, &size );
		return std::vector< char >( data, data + size );
	};
	Frames frames;
	if( PyList_Check( input.ptr() ) || PyTuple_Check( input.ptr() ) )
	{
		for( py::handle item : py::reinterpret_borrow< py::sequence >( input ) )
			frames.push_back( frameMake( item ) );
	}
	else
		frames.push_back( frameMake( input ) );
	return frames;
}

// The model named by the first model matching `query` on `server_url`; raises when none does.
std::string modelNameFind( const std::string &server_url, const KX::ModelQuery &query )
{
	const KX::ModelInfo found = KX::modelFind( server_url, query );
	if( found.name.empty() )
		throw std::runtime_error(
			"No model is found on server '" + server_url + "' satisfying " + KX::modelQueryRepr( query ) );
	return found.name;
}

// Runs `step( *used )` (which returns an error text, "" for none) as KXPython::callUnlocked
// does with `signals`, `used` being a session of the object, not null; on an error or an exception
// drops the object's `session` when it is still `used`, and raises RuntimeError. The next call
// then starts a new session. A signal handler's exception leaves with the session kept, unless
// `interruptDrops`: then it goes as after a failure.
template< typename Session, typename Step >
void sessionStep( std::shared_ptr< Session > &session, std::shared_ptr< Session > used, std::mutex *serial, Step step,
	KXPython::Signals signals = KXPython::Signals::Held, bool interruptDrops = false )
{
	const std::weak_ptr< Session > weak = used;
	const auto drop = [ & ] {
		if( KXPython::sameObject( weak, session ) )
			KXPython::sharedDrop( session );
	};
	std::string failure;
	try
	{
		failure = KXPython::callUnlocked(
			std::move( used ), serial,
			[ & ]( Session &s ) -> std::string {
				try
				{
					return step( s );
				}
				catch( const std::exception &e )
				{
					return *e.what() != '\0' ? e.what() : "unspecified error";
				}
			},
			signals );
	}
	catch( const py::error_already_set & )
	{
		if( interruptDrops )
			drop();
		throw;
	}
	if( failure.empty() )
		return;
	drop();
	throw std::runtime_error( failure );
}

// Makes a session by `make()` with the interpreter lock released (held on entry and on return):
// opening one waits for the server, which Ctrl-C leaves (KXPython::Signals::Run) with no session
// made. Keeps it, noting this process as its `owner`, unless another thread made one meanwhile,
// which then stays; returns the one kept, which stays valid whatever other threads do with
// `session` while a session made in vain is let go (with the lock released).
template< typename Session, typename Make >
std::shared_ptr< Session > sessionMake( std::shared_ptr< Session > &session, pid_t &owner, Make make )
{
	std::shared_ptr< Session > made = KXPython::releasedRun( make, KXPython::Signals::Run );
	if( !session )
	{
		session = made;
		owner = getpid();
	}
	std::shared_ptr< Session > kept = session;
	if( kept != made )
		KXPython::sharedDrop( made );
	return kept;
}

// The observer of a session: converts each result and calls the callable its cell holds, under
// the interpreter lock, while the cell is enabled.
class ObserverWrapper
{
public:
	explicit ObserverWrapper( std::shared_ptr< const KXPython::CallbackCell::Link > link ) : m_link( std::move( link ) ) {}

	void operator()( const KX::json &result, const std::string &frame_info ) const
	{
		// Results that arrive once the exit drain has closed the gate are dropped.
		const KXPython::Delivery delivery;
		if( !delivery )
			return;
		KXPython::pythonCall( [ & ] {
			const KXPython::CallbackCell &cell = *m_link->cell;
			if( !cell.enabled.load() )
				return;
			try
			{
				// Held through the call: a collection the callback sets off may clear the cell.
				const py::object callable = cell.callback();
				if( callable.is_none() )
					return;
				const bool empty = result.is_null() || ( ( result.is_object() || result.is_array() ) && result.empty() );
				const py::object converted = KXPython::json2pyobject( empty ? KX::json::array() : result, KX::json() );
				callable( converted, py::str( frame_info ) );
			}
			catch( py::error_already_set &e )
			{
				KXPython::callbackFailureReport( e, "AIModelAsync result callback" );
			}
			KX_FORCED_UNWIND_PASS
			catch( ... )
			{
				// A result that cannot be converted is dropped.
			}
		} );
	}

private:
	// Shared, so copies of the wrapper (which the clients make under their mutexes) never take the
	// interpreter lock; the cell lets the callable go through KXPython::PyHeld.
	std::shared_ptr< const KXPython::CallbackCell::Link > m_link;
};

class AIModel
{
public:
	AIModel( const std::string &server_url, const std::string &model_name, const KX::ModelParamsWriter &params,
		size_t connection_timeout_ms, size_t inference_timeout_ms ) :
		m_serverUrl( server_url ),
		m_modelName( model_name ),
		m_params( params ),
		m_connectionTimeout_ms( connection_timeout_ms ),
		m_inferenceTimeout_ms( inference_timeout_ms )
	{
	}

	~AIModel()
	{
		const KXPython::DestructorGuard guard;
		KXPython::ownedDrop( m_session, m_owner );
	}

	// The session, opened when there is none; the caller lets it go with the interpreter lock
	// released. In a forked child a session of the parent, with its connection, is kept for good
	// and a new one opened: the child never uses the parent's connection.
	std::shared_ptr< KX::AIModel > sessionCreate()
	{
		if( m_session && KXPython::madeByParent( m_owner ) )
		{
			KXPython::foreignKeep( std::move( m_session ) );
			// A thread of the parent may have held it at the fork.
			KXPython::foreignKeep( std::move( m_predictMutex ) );
			m_predictMutex = std::make_shared< std::mutex >();
		}
		if( m_session )
			return m_session;
		return sessionMake( m_session, m_owner, [ this ] {
			return std::make_shared< KX::AIModel >(
				m_serverUrl, m_modelName, m_params, m_connectionTimeout_ms, m_inferenceTimeout_ms );
		} );
	}

	py::object predictBytes( py::handle input )
	{
		// Converting a sequence subclass runs Python code, which may end the session: the session
		// is taken after it.
		Frames frames = pyobject2VectorBytes( input );
		// Opening gives the interpreter lock up: another thread may end the session meanwhile,
		// which this frame still uses.
		std::shared_ptr< KX::AIModel > session = sessionCreate();
		const std::shared_ptr< std::mutex > serial = m_predictMutex;
		KX::json result;
		// An error result raises from predict; so does a stream that broke (the server went away).
		// Ctrl-C leaves the wait; the session goes with the frame's stream, so the next predict
		// opens a new one and no late result answers it.
		sessionStep(
			m_session, std::move( session ), serial.get(),
			[ & ]( KX::AIModel &used ) {
				used.predict( frames, result );
				return KX::errorCheck( result );
			},
			KXPython::Signals::Run, true );
		return KXPython::json2pyobject( result, KX::json() );
	}

	void enter()
	{
		std::shared_ptr< KX::AIModel > session = sessionCreate();
		KXPython::sharedDrop( session );  // may be the last reference: another thread's __exit__ ran
	}

	void exit() { KXPython::ownedDrop( m_session, m_owner ); }

private:
	// Shared with a predict in progress, which another thread's __exit__ must not pull away.
	std::shared_ptr< KX::AIModel > m_session;
	pid_t m_owner = 0;  // the process that made m_session
	// One frame set and its result at a time on the connection; one of this process's own.
	std::shared_ptr< std::mutex > m_predictMutex = std::make_shared< std::mutex >();
	std::string m_serverUrl;
	std::string m_modelName;
	KX::ModelParamsWriter m_params;
	size_t m_connectionTimeout_ms;
	size_t m_inferenceTimeout_ms;
};

class AIModelAsync : public KXPython::LiveObject
{
public:
	AIModelAsync( const std::string &server_url, const std::string &model_name, const KX::ModelParamsWriter &params,
		int frame_queue_depth, size_t connection_timeout_ms, size_t inference_timeout_ms ) :
		m_serverUrl( server_url ),
		m_modelName( model_name ),
		m_params( params ),
		m_frameQueueDepth( static_cast< size_t >( static_cast< long long >( frame_queue_depth ) ) ),
		m_connectionTimeout_ms( connection_timeout_ms ),
		m_inferenceTimeout_ms( inference_timeout_ms )
	{
		KX_TRACE_SCOPE( AIModel, 1, "AIModel::AIModelAsync::constructor" );
		KXPython::Lifecycle::enlist( this );
	}

	~AIModelAsync() override
	{
		KX_TRACE_SCOPE( AIModel, 1, "AIModel::AIModelAsync::destructor" );
		const KXPython::DestructorGuard guard;
		KXPython::Lifecycle::delist( this );
		close();
	}

	// The ends of runs that sessions let go on their result threads, waited for in each round of
	// the exit drain: their results still arrive.
	static void handedEndsSettle() { KX::AIModelAsync::handedEndsWait(); }

	py::object pythonGet() override { return py::cast( this, py::return_value_policy::reference ); }

	// The drain waits for the results in flight; a failure is raised by the next stop_run. Ctrl-C
	// ends the drain.
	void settle() override
	{
		if( !m_session || KXPython::madeByParent( m_owner ) )
			return;
		// The drain ends the session next in any case: one that failed ends here.
		try
		{
			stopRunWith( false, KXPython::Signals::Run );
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

	// Once Ctrl-C ended the drain, a session is kept for good instead, its results dropped at the
	// gate: its end would wait for every frame in flight.
	void end() override
	{
		if( m_session && KXPython::Lifecycle::interrupted() )
			KXPython::foreignKeep( std::move( m_session ) );
		close();
	}

	// The callable of the observer set, and the one installed where its cell is this object's own
	// (KXPython::CallbackCell::owned): a session let go may outlive this object and still call it.
	int pythonVisit( visitproc visit, void *arg )
	{
		Py_VISIT( m_callback.ptr() );
		return KXPython::CallbackCell::visit( m_installed, linkHeldAlone(), visit, arg );
	}

	// Ends the run as dropping the object does; on a library thread by a thread of its own, this
	// object staying whole until that end is over. Later runs are refused.
	void pythonFinalize( py::handle self )
	{
		m_finalized = true;
		if( m_session && KXPython::endsElsewhere( m_owner ) )
		{
			KXPython::endHand( std::move( m_session ), self );
			return;
		}
		close();
	}

	void pythonClear()
	{
		const py::object callback = std::move( m_callback );
		m_callback = py::none();
		KXPython::CallbackCell::clear( m_installed, linkHeldAlone() );
	}

	py::object labelDictionary()
	{
		return KXPython::json2pyobject( KX::labelDictionary( m_serverUrl, m_modelName ), KX::json() );
	}

	void startRun()
	{
		KX_TRACE_SCOPE( AIModel, 2, "AIModel::AIModelAsync::startRun" );
		finalizedRefuse( "start_run" );
		if( m_session )
			KXPython::Lifecycle::parentRefuse( m_owner, "start_run" );
		// Counted until the run is open: the exit drain waits for it, then ends it.
		const KXPython::Post post( "start_run" );
		// The session gets a cell of its own holding the callable, let go once the session ends.
		const bool observed = !m_callback.is_none();
		std::shared_ptr< KXPython::CallbackCell > installed;
		KX::Client::callback_t observer;
		if( observed )
		{
			installed = std::make_shared< KXPython::CallbackCell >();
			installed->callbackSet( m_callback );
			observer = ObserverWrapper(
				std::make_shared< const KXPython::CallbackCell::Link >( KXPython::CallbackCell::Link{ installed } ) );
		}
		if( m_session )
			KXPython::callUnlocked( m_session, nullptr,
				[ & ]( KX::AIModelAsync &session ) { session.setCallback( std::move( observer ) ); } );
		else
		{
			KXPython::endsBound();
			// Let go with the interpreter lock released: another thread may have ended the session
			// meanwhile, and the last reference waits for its results.
			std::shared_ptr< KX::AIModelAsync > kept = sessionMake( m_session, m_owner, [ & ] {
				return std::make_shared< KX::AIModelAsync >( m_serverUrl, m_modelName, std::move( observer ), m_params,
					m_frameQueueDepth, m_connectionTimeout_ms, m_inferenceTimeout_ms );
			} );
			KXPython::sharedDrop( kept );
		}
		m_installed = std::move( installed );
	}

	// stop_run: Ctrl-C leaves the wait, the run going on. A failure the exit drain met is raised
	// once.
	void stopRun( bool abort )
	{
		if( m_session )
			KXPython::Lifecycle::parentRefuse( m_owner, "stop_run" );
		if( !m_drainFailure.empty() )
			throw std::runtime_error( std::exchange( m_drainFailure, std::string() ) );
		stopRunWith( abort, KXPython::Signals::Run );
	}

	void stopRunWith( bool abort, KXPython::Signals signals )
	{
		KX_TRACE_SCOPE( AIModel, 2, "AIModel::AIModelAsync::stopRun" );
		if( !m_session )
			return;
		// The wait is for the result thread, which would wait for this very call.
		if( !abort && m_session->onResultThread() )
			throw std::runtime_error( "stop_run: called from the result callback, whose thread it would wait for; "
									  "the run can be stopped once the callback has returned" );
		// No lock is held over the wait: the callback's own calls (a predict) go on meanwhile.
		sessionStep(
			m_session, m_session, nullptr,
			[ abort ]( KX::AIModelAsync &session ) -> std::string {
				if( abort )
					return session.lastError();
				session.waitCompletion();
				return "";
			},
			signals );
	}

	void observeOutputStream( py::object callback )
	{
		KX_TRACE_SCOPE( AIModel, 2, "AIModel::AIModelAsync::observeOutputStream" );
		if( !callback.is_none() && !PyCallable_Check( callback.ptr() ) )
			throw py::type_error( "observe_output_stream: callback must be callable or None" );
		if( callback.is_none() )
		{
			// Delivery stops at once; a running stream keeps reading and counting its results.
			if( m_installed )
				m_installed->enabled = false;
			m_callback = py::none();
			return;
		}
		// A running session keeps its observer until the next start_run.
		m_callback = std::move( callback );
	}

	int outstandingResultsCount()
	{
		sessionCheck();
		KXPython::Lifecycle::parentRefuse( m_owner, "get_outstanding_results_count" );
		// The client's count takes its state mutex: not with the interpreter lock held.
		return KXPython::callUnlocked(
			m_session, nullptr, []( KX::AIModelAsync &session ) { return session.outstandingResultsCountGet(); } );
	}

	void predictBytes( py::handle input, py::handle frameInfo )
	{
		KX_TRACE_SCOPE( AIModel, 2, "AIModel::AIModelAsync::predictBytes" );
		finalizedRefuse( "predict" );
		const std::string info = KXPython::frameInfoText( frameInfo, "predict" );
		// Counted until the frame set is in: the exit drain waits for it.
		KXPython::Post post( "predict" );
		sessionCheck();
		KXPython::Lifecycle::parentRefuse( m_owner, "predict" );
		// Converting a sequence subclass runs Python code, which may end the session: the session
		// is checked again after it.
		Frames frames = pyobject2VectorBytes( input );
		sessionCheck();
		// The client serialises the frame sets of several threads itself; Ctrl-C leaves a wait for
		// room in a full queue, the frame set not posted.
		KXPython::callUnlocked(
			m_session, nullptr, [ & ]( KX::AIModelAsync &session ) { session.predict( frames, info ); },
			KXPython::Signals::Run );
		post.accepted();
	}

	void enter()
	{
		KX_TRACE_SCOPE( AIModel, 2, "AIModel::AIModelAsync::_enter" );
		startRun();
	}

	void exit()
	{
		KX_TRACE_SCOPE( AIModel, 2, "AIModel::AIModelAsync::_exit" );
		close( KXPython::Signals::Run );
	}

private:
	void sessionCheck() const
	{
		if( !m_session )
			throw std::runtime_error( "No active model session" );
	}

	void finalizedRefuse( const char *what ) const
	{
		if( m_finalized )
			throw std::runtime_error(
				std::string( what ) + ": this AIModelAsync was ended by the garbage collector; make a new one" );
	}

	// Ends the run and drops the session; failures are dropped. A signal handler's exception
	// (with Signals::Run) leaves at once, the run going on. A session of the parent process (this
	// is a forked child) is left alone.
	void close( KXPython::Signals signals = KXPython::Signals::Held )
	{
		// Nothing reaches Python any more: no wait for the results off the main thread.
		if( m_session && ( KXPython::madeByParent( m_owner ) || KXPython::exitedOffMain() ) )
		{
			KXPython::ownedDrop( m_session, m_owner );
			return;
		}
		// On a library thread the end could wait for that very thread: a thread of its own makes it.
		if( m_session && KXPython::endsElsewhere( m_owner ) )
		{
			KXPython::endHand( std::move( m_session ), py::handle() );
			return;
		}
		try
		{
			stopRunWith( false, signals );
		}
		catch( const py::error_already_set & )
		{
			throw;
		}
		KX_FORCED_UNWIND_PASS
		catch( ... )
		{
		}
		KXPython::sharedDrop( m_session );
	}

	// Whether the session's link to the installed cell is held by this object alone.
	bool linkHeldAlone() const { return m_session && m_session.use_count() == 1; }

	std::string m_serverUrl;
	std::string m_modelName;
	py::object m_callback = py::none();  // of observe_output_stream; None for none
	// The cell of the observer last installed on a session (null without one): what its deliveries
	// call, and whether they go on.
	std::shared_ptr< KXPython::CallbackCell > m_installed;
	bool m_finalized = false;  // ended by the collector: no new runs or frames
	// Shared with each call that uses it with the interpreter lock released, so another thread's
	// stop_run or __exit__ never destroys it under that call; the last holder may be the result
	// thread, where the session hands its end to a thread of its own. No mutex of this object is
	// held over a wait: the clients serialise their own calls.
	std::shared_ptr< KX::AIModelAsync > m_session;
	pid_t m_owner = 0;  // the process that made m_session
	std::string m_drainFailure;  // what the exit drain met, raised by the next stop_run
	KX::ModelParamsWriter m_params;
	size_t m_frameQueueDepth;
	size_t m_connectionTimeout_ms;
	size_t m_inferenceTimeout_ms;
};

}  // namespace

namespace KXPython
{

void sessionClassesRegister( py::module_ &m )
{
	KXPython::Lifecycle::moduleAttach( m, &AIModelAsync::handedEndsSettle );

	const py::object defaultParams = py::cast( KX::ModelParamsWriter( "{}" ) );
	const auto params = [ & ] { return py::arg( "model_params" ) = defaultParams; };
	const auto connection = [] { return py::arg( "connection_timeout_ms" ) = size_t( KX::DEFAULT_CONNECTION_TIMEOUT_MS ); };
	const auto inference = [] { return py::arg( "inference_timeout_ms" ) = size_t( KX::DEFAULT_INFERENCE_TIMEOUT_MS ); };
	const auto depth = [] { return py::arg( "frame_queue_depth" ) = int( KX::DEFAULT_FRAME_QUEUE_DEPTH ); };

	py::class_< AIModel, std::unique_ptr< AIModel > >( m, "AIModel" )
		.def( py::init< const std::string &, const std::string &, const KX::ModelParamsWriter &, size_t, size_t >(),
			"Create AI client object to work with KX AI Server at given URL", py::arg( "server_url" ),
			py::arg( "model_name" ), params(), connection(), inference() )
		.def( py::init( []( const std::string &server_url, const KX::ModelQuery &query,
							 const KX::ModelParamsWriter &model_params, size_t connection_ms, size_t inference_ms ) {
			return std::make_unique< AIModel >(
				server_url, modelNameFind( server_url, query ), model_params, connection_ms, inference_ms );
		} ),
			"Create AI client object to work with KX AI Server at given URL and find model using model query",
			py::arg( "server_url" ), py::arg( "model_query" ), params(), connection(), inference() )
		.def( "predict", &AIModel::predictBytes, "Run model on bytes", py::arg( "input_bytes" ) )
		.def( "__enter__",
			[]( py::object self ) {
				self.cast< AIModel & >().enter();
				return self;
			} )
		.def(
			"__exit__", []( AIModel &self, py::object, py::object, py::object ) { self.exit(); }, py::arg( "type" ),
			py::arg( "value" ), py::arg( "traceback" ) );

	py::class_< AIModelAsync, std::unique_ptr< AIModelAsync > >(
		m, "AIModelAsync", KXPython::collectable< AIModelAsync >() )
		.def( py::init< const std::string &, const std::string &, const KX::ModelParamsWriter &, int, size_t, size_t >(),
			"Create asynchronous AI client object to work with KX AI Server at given URL", py::arg( "server_url" ),
			py::arg( "model_name" ), params(), depth(), connection(), inference() )
		.def( py::init( []( const std::string &server_url, const KX::ModelQuery &query,
							 const KX::ModelParamsWriter &model_params, int frame_queue_depth, size_t connection_ms,
							 size_t inference_ms ) {
			return std::make_unique< AIModelAsync >( server_url, modelNameFind( server_url, query ), model_params,
				frame_queue_depth, connection_ms, inference_ms );
		} ),
			"Create asynchronous AI client object to work with KX AI Server at given URL and find model using model "
			"query",
			py::arg( "server_url" ), py::arg( "model_query" ), params(), depth(), connection(), inference() )
		.def( "label_dictionary", &AIModelAsync::labelDictionary, "Get model label dictionary" )
		.def( "start_run", &AIModelAsync::startRun, "Start inference session" )
		.def( "stop_run", &AIModelAsync::stopRun, "Stop inference session: finalize all outstanding predictions",
			py::arg( "abort" ) = false )
		.def( "observe_output_stream", &AIModelAsync::observeOutputStream, "Attach callback to model output",
			py::arg( "callback" ) )
		.def( "get_outstanding_results_count", &AIModelAsync::outstandingResultsCount,
			"Get the number of outstanding inference results posted so far" )
		.def( "predict", &AIModelAsync::predictBytes, "Run model on bytes", py::arg( "input_bytes" ),
			py::arg( "info" ) = "" )
		.def( "__enter__",
			[]( py::object self ) {
				self.cast< AIModelAsync & >().enter();
				return self;
			} )
		.def(
			"__exit__", []( AIModelAsync &self, py::object, py::object, py::object ) { self.exit(); },
			py::arg( "type" ), py::arg( "value" ), py::arg( "traceback" ) );
}

}  // namespace KXPython
