#include "Utilities/Python/kx_python_threads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include "Utilities/Python/kx_python_helpers.h"
#include "Utilities/Python/kx_python_lifecycle.h"
#include "Utilities/Python/kx_python_pending.h"
#include "Utilities/Python/kx_python_registry.h"
#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_host_thread.h"

namespace py = pybind11;

namespace KXPython
{

using Registered::Idle;
using Registered::registry;
using Registered::Starter;
using Registered::threadCounts;
using Registered::Worker;

namespace
{

// How often an asker whose start is still queued looks whether the interpreter began to finalise.
constexpr std::chrono::milliseconds kAskSlice{ 50 };

// How long a host thread whose body returned waits for another, and how many wait at most.
constexpr std::chrono::milliseconds kIdleFor{ 1000 };
constexpr size_t kIdleMost = 16;

// `_thread.start_new_thread` and its arguments `(body, ())` for a host thread, the starter and the
// worker: made by threadsInstall, with the interpreter lock held, before any start; never released.
// A start then makes no Python object the collector counts, so that it runs no finaliser. No static
// of the threads is made where a fork could find it half made.
PyObject *s_threadStart = nullptr;
PyObject *s_startArgs = nullptr;
PyObject *s_starterArgs = nullptr;
PyObject *s_workerArgs = nullptr;

// Waits up to kIdleFor for another body, unless kIdleMost others wait (interpreter lock not held);
// empty when none came.
std::function< void() > idleWait()
{
	Idle &idle = registry().idle;
	Idle::Parked me;
	std::unique_lock< std::mutex > lock( idle.mutex );
	if( idle.stopped || idle.parked.size() >= kIdleMost )
		return nullptr;
	idle.parked.push_back( &me );
	me.wake.wait_for( lock, kIdleFor, [ &me, &idle ] { return me.handed || idle.stopped; } );
	if( !me.handed )
	{
		idle.parked.erase( std::find( idle.parked.begin(), idle.parked.end(), &me ) );
		return nullptr;
	}
	return std::move( me.run );
}

// Hands `run` to an idle host thread (interpreter lock not held): false when none waits.
bool idleHand( std::function< void() > &run )
{
	Idle &idle = registry().idle;
	const std::lock_guard< std::mutex > lock( idle.mutex );
	if( idle.parked.empty() )
		return false;
	Idle::Parked *parked = idle.parked.back();
	idle.parked.pop_back();
	parked->run = std::move( run );
	parked->handed = true;
	parked->wake.notify_one();
	return true;
}

// A host thread that CPython started (interpreter lock held on entry): takes one body of those
// being started, all alike, and runs it with the lock given up; then the bodies handed to it
// while idle, until none comes.
PyObject *hostBody( PyObject *, PyObject * )
{
	std::deque< std::function< void() > > &bodies = registry().bodies;
	if( bodies.empty() )
		Py_RETURN_NONE;
	std::function< void() > run = std::move( bodies.front() );
	bodies.pop_front();
	threadCounts().library = true;
	{
		const GilRelease release;
		while( run )
		{
			run();  // KX::HostThread's wrapper keeps what the body throws
			run = nullptr;
			run = idleWait();
		}
	}
	Py_RETURN_NONE;
}

PyMethodDef s_hostBodyDef = { "kx_host_thread", &hostBody, METH_NOARGS, nullptr };

// After a failed `_thread.start_new_thread`, its error set (interpreter lock held): the errno to
// report, the error cleared. CPython's own reason, where it refused for one other than the
// thread library's, goes to `refusal`.
int startFailure( std::string &refusal )
{
	if( PyErr_ExceptionMatches( PyExc_MemoryError ) )
	{
		PyErr_Clear();
		return ENOMEM;
	}
	PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
	PyErr_Fetch( &type, &value, &trace );
	PyErr_NormalizeException( &type, &value, &trace );
	std::string text;
	if( PyObject *str = value != nullptr ? PyObject_Str( value ) : nullptr )
	{
		if( const char *utf8 = PyUnicode_AsUTF8( str ) )
			text = utf8;
		Py_DECREF( str );
	}
	PyErr_Clear();
	Py_XDECREF( type );
	Py_XDECREF( value );
	Py_XDECREF( trace );
	// CPython's text for a thread the thread library could not make: the system's reason.
	if( text != "can't start new thread" )
		refusal = text.empty() ? "refused by the interpreter" : text;
	return EAGAIN;
}

// Starts `run` on a thread of CPython's (interpreter lock held, no C++ mutex), making no Python
// object the collector counts; KX::HostThread::Starter's result, CPython's own reason for a
// refusal set on this thread (KX::HostThread::refusalReasonSet).
int hostStart( std::function< void() > &run )
{
	if( !interpreterAlive() )
		return KX::HostThread::kDeclined;
	std::deque< std::function< void() > > &bodies = registry().bodies;
	try
	{
		bodies.push_back( std::move( run ) );
	}
	catch( const std::bad_alloc & )
	{
		return ENOMEM;
	}
	PyObject *id = PyObject_Call( s_threadStart, s_startArgs, nullptr );
	if( id != nullptr )
	{
		Py_DECREF( id );
		return KX::HostThread::kStarted;
	}
	std::string refusal;
	const int failed = startFailure( refusal );
	// The lock was held throughout: the body pushed last is still this one's.
	run = std::move( bodies.back() );
	bodies.pop_back();
	KX::HostThread::refusalReasonSet( std::move( refusal ) );
	return failed;
}

// The main thread's start of what is missing, asked by threadsWanted (interpreter lock held, at a
// Python instruction of the main thread, so no mutex of the modules held). `process` is the
// process that asked: a fork may carry the call into a child, which never asked.
int threadsWantedRun( void *process )
{
	registry().threadsAsked.store( false );
	if( reinterpret_cast< intptr_t >( process ) == getpid() )
		threadsEnsure();
	return 0;
}

// A need met off the interpreter lock while the starter or the worker is missing (any thread,
// mutexes of the modules possibly held; never waits): the main thread is asked to start what is
// missing, once until it has tried, so that a later need finds them without a call of the modules
// from Python. The need itself is not met.
void threadsWanted()
{
	Registered::Registry &shared = registry();
	// Held while the call is queued: the interpreter's end waits for it.
	const ExitGate::Entry entry;
	if( !entry || shared.draining.load() || shared.threadsAsked.exchange( true ) )
		return;
	if( !mainThreadAsk( &threadsWantedRun, reinterpret_cast< void * >( static_cast< intptr_t >( getpid() ) ) ) )
		shared.threadsAsked.store( false );
}

// Hands a start to the starter and waits for its answer (interpreter lock not held).
int starterAsk( std::function< void() > &run )
{
	Starter &starter = registry().starter;
	const auto request = std::make_shared< Starter::Request >();
	request->run = &run;
	std::unique_lock< std::mutex > lock( starter.mutex );
	if( starter.stopped )
		return KX::HostThread::kDeclined;
	// No starter in this process (its start failed): no thread that could deliver to Python
	// either. The next call that gives the interpreter lock up, or the main thread asked now,
	// tries again.
	if( !starter.running )
	{
		KX::HostThread::refusalReasonSet( starter.refusal );
		lock.unlock();
		threadsWanted();
		return EAGAIN;
	}
	starter.requests.push_back( request );
	starter.work.notify_one();
	while( request->state.load() != Starter::Request::Answered )
	{
		if( starter.answered.wait_for( lock, kAskSlice ) == std::cv_status::no_timeout || interpreterAlive() )
			continue;
		// A starter that waits for the lock of a finalising interpreter never gets it.
		int queued = Starter::Request::Queued;
		if( request->state.compare_exchange_strong( queued, Starter::Request::Abandoned ) )
			return KX::HostThread::kDeclined;
	}
	KX::HostThread::refusalReasonSet( std::move( request->refusal ) );
	return request->result;
}

// KX::HostThread's starter of this module: on this thread when it holds the interpreter lock,
// otherwise by the starter.
int threadStarter( std::function< void() > &run )
{
	if( registry().closed.load() || !interpreterAlive() )
		return KX::HostThread::kDeclined;
	if( PyGILState_Check() )
		return hostStart( run );
	if( idleHand( run ) )
		return KX::HostThread::kStarted;
	return starterAsk( run );
}

// The starter, a thread of CPython's (interpreter lock held on entry and on return): starts the
// threads asked for and runs nothing else.
void starterRun()
{
	Starter &starter = registry().starter;
	std::deque< std::shared_ptr< Starter::Request > > batch;
	for( ;; )
	{
		{
			const GilRelease release;
			std::unique_lock< std::mutex > lock( starter.mutex );
			for( const std::shared_ptr< Starter::Request > &request : batch )
				if( request->state.load() == Starter::Request::Taken )
					request->state.store( Starter::Request::Answered );
			batch.clear();
			starter.answered.notify_all();
			starter.work.wait( lock, [ &starter ] { return !starter.requests.empty() || starter.stopped; } );
			if( starter.requests.empty() )
			{
				starter.running = false;
				return;
			}
			batch.swap( starter.requests );
		}
		for( const std::shared_ptr< Starter::Request > &request : batch )
		{
			int queued = Starter::Request::Queued;
			if( request->state.compare_exchange_strong( queued, Starter::Request::Taken ) )
			{
				request->result = hostStart( *request->run );
				request->refusal = KX::HostThread::refusalReasonTake();
			}
		}
	}
}

// Queues work for the worker; false (the job left with the caller) when none takes jobs, the
// main thread asked to start a missing one. Any thread; never waits for the interpreter lock.
bool jobQueue( std::function< void() > &run )
{
	if( registry().closed.load() || !interpreterAlive() )
		return false;
	Worker &worker = registry().worker;
	{
		std::unique_lock< std::mutex > lock( worker.mutex );
		if( !worker.running || worker.stopped )
		{
			const bool missing = !worker.stopped;
			lock.unlock();
			if( missing )
				threadsWanted();
			return false;
		}
		worker.jobs.push_back( std::move( run ) );
	}
	worker.work.notify_one();
	return true;
}

// Runs work handed to the worker (interpreter lock held); what it raises is reported.
void workRun( std::function< void() > &run )
{
	try
	{
		run();
	}
	catch( py::error_already_set &e )
	{
		e.discard_as_unraisable( "the modules' worker thread" );
	}
	KX_FORCED_UNWIND_PASS
	catch( ... )
	{
	}
}

// The worker, a thread of CPython's (interpreter lock held on entry and on return). A copy that a
// fork inside its work carried into a child (marked forked there) ends once that work returns: the
// child starts a worker of its own when it needs one.
void workerRun()
{
	Registered::ThreadCounts &counts = threadCounts();
	counts.library = true;
	counts.worker = true;
	Worker &worker = registry().worker;
	for( ;; )
	{
		std::function< void() > job;
		{
			const GilRelease release;
			if( counts.forked )
				return;
			std::unique_lock< std::mutex > lock( worker.mutex );
			worker.work.wait( lock, [ &worker ] { return !worker.jobs.empty() || worker.stopped; } );
			if( worker.jobs.empty() )
			{
				worker.running = false;
				return;
			}
			job = std::move( worker.jobs.front() );
			worker.jobs.pop_front();
		}
		workRun( job );
		job = nullptr;  // its captures go with the lock held
	}
}

// The spare ender, a plain thread: runs the ends no thread could be made for, one after another.
void enderRun()
{
	Registered::Ends &ends = registry().ends;
	for( ;; )
	{
		std::function< void() > run;
		{
			std::unique_lock< std::mutex > lock( ends.mutex );
			ends.spareQueued.wait( lock, [ &ends ] { return !ends.spare.empty(); } );
			run = std::move( ends.spare.front() );
			ends.spare.pop_front();
		}
		try
		{
			run();
		}
		catch( ... )
		{
		}
	}
}

PyObject *starterBody( PyObject *, PyObject * )
{
	starterRun();
	Py_RETURN_NONE;
}

PyObject *workerBody( PyObject *, PyObject * )
{
	workerRun();
	Py_RETURN_NONE;
}

PyMethodDef s_starterDef = { "kx_starter", &starterBody, METH_NOARGS, nullptr };
PyMethodDef s_workerDef = { "kx_worker", &workerBody, METH_NOARGS, nullptr };

// `(body, ())` for _thread.start_new_thread (interpreter lock held); never released.
PyObject *startArgsMake( PyMethodDef *body )
{
	const py::object function = py::reinterpret_steal< py::object >( PyCFunction_New( body, nullptr ) );
	if( !function )
		throw py::error_already_set();
	return py::make_tuple( function, py::tuple() ).release().ptr();
}

// Starts the starter or the worker (`args`) unless `running` says one runs (interpreter lock held):
// 0, or the reason it could not start, CPython's own then in `refusal` (guarded by `mutex`).
int serviceStart( std::mutex &mutex, bool &running, const bool &stopped, PyObject *args, std::string &refusal )
{
	bool start = false;
	releasedRun( [ & ] {
		const std::lock_guard< std::mutex > lock( mutex );
		start = !running && !stopped;
		running = start || running;
	} );
	if( !start )
		return 0;
	PyObject *id = PyObject_Call( s_threadStart, args, nullptr );
	if( id != nullptr )
	{
		Py_DECREF( id );
		return 0;
	}
	std::string reason;
	const int failed = startFailure( reason );
	releasedRun( [ & ] {
		const std::lock_guard< std::mutex > lock( mutex );
		running = false;
		refusal = std::move( reason );
	} );
	return failed;
}

// Starts the spare ender where none runs (any thread; the interpreter lock not needed): 0, or the
// reason it could not start.
int enderStart()
{
	Registered::Ends &ends = registry().ends;
	const std::lock_guard< std::mutex > lock( ends.mutex );
	if( ends.enderRunning )
		return 0;
	try
	{
		std::thread( &enderRun ).detach();
	}
	catch( const std::system_error &e )
	{
		return e.code().value();
	}
	catch( const std::bad_alloc & )
	{
		return ENOMEM;
	}
	ends.enderRunning = true;
	return 0;
}

// Ends a thread that forked inside pythonCall, in the child, once no frame of Python's is left on
// it (interpreter lock not held; `state` its own): as CPython ends a thread whose function
// returned, its state cleared and deleted, the lock given up, the thread exited. The frames under
// the call are the parent library's, waiting for threads this process does not have: the exit
// unwinds them (their catches let the forced unwind through), and the GilRelease among them takes
// nothing back (threadStateGone).
[[noreturn]] void forkedCallEnd( PyThreadState *state )
{
	PyEval_RestoreThread( state );
	PyThreadState_Clear( state );
	threadCounts().stateGone = true;
	PyThreadState_DeleteCurrent();
	PyThread_exit_thread();
}

}  // namespace

void threadsInstall()
{
	if( s_threadStart == nullptr )
	{
		py::object start = py::module_::import( "_thread" ).attr( "start_new_thread" );
		s_startArgs = startArgsMake( &s_hostBodyDef );
		s_starterArgs = startArgsMake( &s_starterDef );
		s_workerArgs = startArgsMake( &s_workerDef );
		s_threadStart = start.release().ptr();
	}
	KX::HostThread::starterSet( &threadStarter );
}

int threadsEnsure()
{
	Registered::Registry &shared = registry();
	if( shared.threadsUp.load() || s_threadStart == nullptr || shared.draining.load() || shared.closed.load() ||
		!interpreterAlive() )
		return 0;
	// The starts give the lock up for a moment: this thread's GilRelease there finds it under way.
	static thread_local bool ensuring = false;
	if( ensuring )
		return 0;
	struct Under
	{
		Under() { ensuring = true; }
		~Under() { ensuring = false; }
	} under;
	// The caller's Python error, if any, is kept apart from the starts'.
	PyObject *errorType, *errorValue, *errorTrace;
	PyErr_Fetch( &errorType, &errorValue, &errorTrace );
	int failed = 0;
	try
	{
		const int starter = serviceStart(
			shared.starter.mutex, shared.starter.running, shared.starter.stopped, s_starterArgs, shared.starter.refusal );
		std::string workerRefusal;  // the worker's starts are asked by no one
		const int worker =
			serviceStart( shared.worker.mutex, shared.worker.running, shared.worker.stopped, s_workerArgs, workerRefusal );
		const int ender = releasedRun( &enderStart );
		failed = starter != 0 ? starter : worker != 0 ? worker : ender;
	}
	KX_FORCED_UNWIND_PASS
	catch( const std::system_error &e )
	{
		failed = e.code().value();
	}
	PyErr_Restore( errorType, errorValue, errorTrace );
	if( failed == 0 )
		shared.threadsUp.store( true );
	return failed;
}

void threadsStop()
{
	Registered::Registry &shared = registry();
	releasedRun( [ &shared ] {
		{
			const std::lock_guard< std::mutex > lock( shared.starter.mutex );
			shared.starter.stopped = true;
		}
		shared.starter.work.notify_all();
		{
			const std::lock_guard< std::mutex > lock( shared.idle.mutex );
			shared.idle.stopped = true;
			for( Idle::Parked *parked : shared.idle.parked )
				parked->wake.notify_one();
		}
		{
			const std::lock_guard< std::mutex > lock( shared.worker.mutex );
			shared.worker.stopped = true;
		}
		shared.worker.work.notify_all();
	} );
}

bool pythonCall( const std::function< void() > &work )
{
	const ExitGate::Entry entry;
	if( !entry )
		return false;
	if( PyThreadState *state = PyGILState_GetThisThreadState() )
	{
		// In a child forked inside `work` on a library thread, once no frame of Python's is left:
		// what `work` raised goes as it goes at a thread's end (SystemExit quietly), and so does
		// the thread.
		const auto forkedOut = [] { return threadCounts().forked && PyEval_GetFrame() == nullptr; };
		bool ended = false;
		{
			const py::gil_scoped_acquire gil;
			try
			{
				work();
			}
			catch( py::error_already_set &e )
			{
				if( !forkedOut() )
					throw;
				if( !e.matches( PyExc_SystemExit ) )
					e.discard_as_unraisable( "a call into Python that forked" );
			}
			KX_FORCED_UNWIND_PASS
			catch( ... )
			{
				if( !forkedOut() )
					throw;
			}
			ended = forkedOut();
		}
		if( ended )
			forkedCallEnd( state );
		return true;
	}
	struct Done
	{
		std::mutex mutex;  // guards ran
		std::condition_variable over;
		bool ran = false;
		std::exception_ptr failure;  // what the work raised, as a C++ exception
	};
	const auto done = std::make_shared< Done >();
	std::function< void() > handed = [ &work, done ] {
		try
		{
			work();
		}
		catch( const py::error_already_set &e )
		{
			done->failure = std::make_exception_ptr( std::runtime_error( e.what() ) );
		}
		KX_FORCED_UNWIND_PASS
		catch( ... )
		{
			done->failure = std::current_exception();
		}
		{
			const std::lock_guard< std::mutex > lock( done->mutex );
			done->ran = true;
		}
		done->over.notify_all();
	};
	// The entry held keeps the gate's close, and so the worker's end, until the work has run.
	if( !jobQueue( handed ) )
		return false;
	std::unique_lock< std::mutex > lock( done->mutex );
	done->over.wait( lock, [ &done ] { return done->ran; } );
	if( done->failure )
		std::rethrow_exception( done->failure );
	return true;
}

bool onLibraryThread()
{
	return threadCounts().library;
}

bool threadStateGone()
{
	return threadCounts().stateGone;
}

void sideRun( std::function< void() > run )
{
	// Shared with the thread, which moves it out: its captures go there, never on the caller.
	const auto handed = std::make_shared< std::function< void() > >( std::move( run ) );
	try
	{
		std::thread( [ handed ] {
			std::function< void() > mine = std::move( *handed );
			mine();
		} ).detach();
		return;
	}
	catch( const std::system_error & )
	{
	}
	// Once the interpreter may finalise, a destructor off the main thread keeps the lock: the
	// spare queue's mutex is a leaf, whose holders never wait for the lock.
	std::optional< GilRelease > release;
	if( !exitedOffMain() )
		release.emplace();
	Registered::Ends &ends = registry().ends;
	{
		const std::lock_guard< std::mutex > lock( ends.mutex );
		ends.spare.push_back( std::move( *handed ) );
	}
	ends.spareQueued.notify_one();
	// Where the spare ender's start failed before, the queue waits for this one or a later one.
	enderStart();
}

PyHeld::PyHeld( py::handle object ) : m_object( object.inc_ref().ptr() ) {}

PyHeld::~PyHeld()
{
	PyObject *object = m_object;
	if( object == nullptr || !Py_IsInitialized() )
		return;
	if( PyGILState_Check() )
	{
		Py_DECREF( object );
		return;
	}
	if( PyGILState_GetThisThreadState() != nullptr )
	{
		const ExitGate::Entry entry;
		if( !entry )
			return;
		const py::gil_scoped_acquire gil;
		Py_DECREF( object );
		return;
	}
	// Left alone once the worker takes no work.
	std::function< void() > drop = [ object ] { Py_DECREF( object ); };
	jobQueue( drop );
}

void PyHeld::reset( py::handle object )
{
	PyObject *previous = m_object;
	m_object = object.inc_ref().ptr();
	Py_XDECREF( previous );
}

}  // namespace KXPython
