#include "Utilities/Python/kx_python_threads.h"

#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Utilities/Python/kx_python_helpers.h"
#include "Utilities/Python/kx_python_lifecycle.h"
#include "Utilities/Python/kx_python_registry.h"
#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_host_thread.h"

namespace py = pybind11;

namespace KXPython
{

using Registered::Keeper;
using Registered::registry;
using Registered::threadCounts;

namespace
{

// `_thread.start_new_thread` and the body of the threads it starts: made by keeperStart, with the
// interpreter lock held before any keeper runs, never released. No static of the keeper is made
// where a fork could find it half made.
py::object *s_threadStart = nullptr;
py::object *s_threadBody = nullptr;

// Queues a job for the keeper; false (the job left with the caller) when none takes jobs. Any
// thread; never waits for the interpreter lock.
bool jobQueue( std::function< void() > &run, bool start )
{
	if( registry().closed.load() || !interpreterAlive() )
		return false;
	Keeper &keeper = registry().keeper;
	{
		const std::lock_guard< std::mutex > lock( keeper.mutex );
		if( !keeper.running || keeper.stopped )
			return false;
		keeper.jobs.push_back( Keeper::Job{ std::move( run ), start } );
	}
	keeper.work.notify_one();
	return true;
}

// KX::HostThread's starter of this module. Not for the keeper's own work, which would wait for a
// start queued behind it: a plain thread then, whose Python work the keeper takes.
bool threadStarter( std::function< void() > &run )
{
	return !threadCounts().keeper && jobQueue( run, true );
}

// A thread CPython started for the modules (interpreter lock held on entry): runs what it
// carries with the lock given up.
void threadBody( py::capsule carried )
{
	threadCounts().library = true;
	std::function< void() > run = std::move( *static_cast< std::function< void() > * >( carried.get_pointer() ) );
	const GilRelease release;
	run();  // KX::HostThread's wrapper keeps what the body throws
}

// Starts `run` on a thread of CPython's (interpreter lock held); a plain thread when CPython
// cannot start one.
void pythonThreadStart( std::function< void() > &run )
{
	auto *carried = new std::function< void() >( std::move( run ) );
	const py::capsule capsule( carried, []( void *p ) { delete static_cast< std::function< void() > * >( p ); } );
	try
	{
		( *s_threadStart )( *s_threadBody, py::make_tuple( capsule ) );
	}
	catch( py::error_already_set &e )
	{
		e.discard_as_unraisable( "starting a thread of the modules" );
		if( *carried )
			std::thread( std::move( *carried ) ).detach();
	}
}

// Runs work handed to the keeper (interpreter lock held); what it raises is reported.
void workRun( std::function< void() > &run )
{
	try
	{
		run();
	}
	catch( py::error_already_set &e )
	{
		e.discard_as_unraisable( "the modules' keeper thread" );
	}
	KX_FORCED_UNWIND_PASS
	catch( ... )
	{
	}
}

// The keeper, a thread of CPython's (interpreter lock held on entry and on return).
void keeperRun()
{
	threadCounts().library = true;
	threadCounts().keeper = true;
	Keeper &keeper = registry().keeper;
	for( ;; )
	{
		Keeper::Job job;
		bool over = false;
		{
			const GilRelease release;
			std::unique_lock< std::mutex > lock( keeper.mutex );
			keeper.work.wait( lock, [ &keeper ] { return !keeper.jobs.empty() || keeper.stopped; } );
			if( keeper.jobs.empty() )
			{
				keeper.running = false;
				over = true;
			}
			else
			{
				job = std::move( keeper.jobs.front() );
				keeper.jobs.pop_front();
			}
		}
		if( over )
			return;
		if( job.start )
			pythonThreadStart( job.run );
		else
			workRun( job.run );
	}
}

}  // namespace

void keeperStart()
{
	if( s_threadStart == nullptr )
	{
		s_threadStart = new py::object( py::module_::import( "_thread" ).attr( "start_new_thread" ) );
		s_threadBody = new py::object( py::cpp_function( &threadBody ) );
	}
	KX::HostThread::starterSet( &threadStarter );
	Registered::Registry &shared = registry();
	bool start = false;
	releasedRun( [ &shared, &start ] {
		const std::lock_guard< std::mutex > lock( shared.keeper.mutex );
		start = !shared.keeper.running && !shared.keeper.stopped;
		shared.keeper.running = start || shared.keeper.running;
	} );
	if( start )
	{
		try
		{
			( *s_threadStart )( py::cpp_function( &keeperRun ), py::tuple() );
		}
		catch( ... )
		{
			releasedRun( [ &shared ] {
				const std::lock_guard< std::mutex > lock( shared.keeper.mutex );
				shared.keeper.running = false;
			} );
			throw;
		}
	}
	// A forked child starts a keeper of its own once CPython has made it whole again.
	if( !shared.childHookSet )
	{
		shared.childHookSet = true;
		py::module_::import( "os" ).attr( "register_at_fork" )( py::arg( "after_in_child" ) = py::cpp_function( &keeperStart ) );
	}
}

void keeperStop()
{
	Keeper &keeper = registry().keeper;
	releasedRun( [ &keeper ] {
		{
			const std::lock_guard< std::mutex > lock( keeper.mutex );
			keeper.stopped = true;
		}
		keeper.work.notify_all();
	} );
}

bool pythonCall( const std::function< void() > &work )
{
	const ExitGate::Entry entry;
	if( !entry )
		return false;
	if( PyGILState_GetThisThreadState() != nullptr )
	{
		const py::gil_scoped_acquire gil;
		work();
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
	// The entry held keeps the gate's close, and so the keeper's end, until the work has run.
	if( !jobQueue( handed, false ) )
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
	// Left alone once the keeper takes no work.
	std::function< void() > drop = [ object ] { Py_DECREF( object ); };
	jobQueue( drop, false );
}

void PyHeld::reset( py::handle object )
{
	PyObject *previous = m_object;
	m_object = object.inc_ref().ptr();
	Py_XDECREF( previous );
}

}  // namespace KXPython
