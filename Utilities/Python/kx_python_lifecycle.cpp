#include "Utilities/Python/kx_python_lifecycle.h"

#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_wait_poll.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace py = pybind11;

namespace KXPython
{

namespace
{

// What one thread holds: its gate entries and the deliveries it runs.
struct ThreadCounts
{
	int entries = 0;
	int delivering = 0;
	int guards = 0;  // entries that are destructor guards of Python threads
};

// An end handed to the ender thread; see endHand.
struct EndJob
{
	std::shared_ptr< void > ended;
	std::shared_ptr< const void > callables;
	std::unique_ptr< PyHeld > self;
};

// The ender thread's queue.
struct Ender
{
	std::mutex mutex;  // guards the rest
	std::condition_variable idle;  // a job is over
	std::deque< EndJob > jobs;
	bool started = false;  // a thread runs the jobs
};

// The state shared by both modules. Each module links its own copy of this code: the first one
// makes the registry and keeps it in the interpreter's dictionary, the other uses it, so its
// layout is checked by a version and its size.
struct Registry
{
	static constexpr int kVersion = 2;
	int version = kVersion;
	size_t size = sizeof( Registry );
	std::atomic< int > inside{ 0 };  // gate entries in progress
	std::atomic< bool > closed{ false };
	std::atomic< bool > draining{ false };  // the drain began (once per process)
	std::atomic< bool > interrupted{ false };  // a signal handler ended the drain
	std::atomic< int > delivering{ 0 };  // deliveries in progress
	std::atomic< int > posting{ 0 };  // posts under way
	std::atomic< uint64_t > posts{ 0 };  // posts accepted
	pthread_key_t threadKey{};  // ThreadCounts of each thread
	// Held while a library thread makes its thread state, and by every fork.
	std::mutex threadStateMutex;
	Ender ender;
	std::vector< LiveObject * > live;  // interpreter lock held
	std::vector< void ( * )() > settleExtras;  // interpreter lock held
};

constexpr const char *kRegistryKey = "kx_lifecycle_registry";

std::atomic< Registry * > s_registry{ nullptr };

void threadCountsFree( void *counts )
{
	delete static_cast< ThreadCounts * >( counts );
}

void threadStateFree( PyThreadState *made );

// The thread state a library thread made. A thread-local destructor runs as the thread ends,
// before the thread's keys (the interpreter's among them) are cleared.
struct ThreadStateOwner
{
	PyThreadState *made = nullptr;
	~ThreadStateOwner()
	{
		if( made != nullptr )
			threadStateFree( made );
	}
};

thread_local ThreadStateOwner t_threadState;

void registryForkPrepare();
void registryForkParent();
void registryForkedChild();

// A registry of this copy's own; registers the fork handlers.
Registry *registryMake()
{
	auto *registry = new Registry();  // never destroyed: library threads may use it to the end
	pthread_key_create( &registry->threadKey, &threadCountsFree );
	s_registry.store( registry );
	pthread_atfork( &registryForkPrepare, &registryForkParent, &registryForkedChild );
	return registry;
}

// The process's registry; one of this copy's own where no module attached (an embedding program).
Registry &registry()
{
	Registry *registry = s_registry.load();
	if( registry != nullptr )
		return *registry;
	static std::once_flag once;
	std::call_once( once, [] {
		if( s_registry.load() == nullptr )
			registryMake();
	} );
	return *s_registry.load();
}

ThreadCounts &threadCounts()
{
	const pthread_key_t key = registry().threadKey;
	auto *counts = static_cast< ThreadCounts * >( pthread_getspecific( key ) );
	if( counts == nullptr )
	{
		counts = new ThreadCounts();
		pthread_setspecific( key, counts );
	}
	return *counts;
}

// CPython walks its list of thread states in a forked child before it makes the list's lock anew:
// a fork made while another thread made its thread state (which takes that lock without the
// interpreter lock) left the child waiting for good. No library thread makes one across a fork.
// The maker may wait for the interpreter lock meanwhile (an allocator hook such as tracemalloc's
// takes it): a forking thread that holds the lock gives it up while it waits.
void registryForkPrepare()
{
	std::mutex &making = registry().threadStateMutex;
	if( making.try_lock() )
		return;
	if( !Py_IsInitialized() || !PyGILState_Check() )
	{
		making.lock();
		return;
	}
	PyThreadState *state = PyEval_SaveThread();
	making.lock();
	PyEval_RestoreThread( state );
}

void registryForkParent()
{
	registry().threadStateMutex.unlock();
}

// A forked child has only the forking thread: the counts are its own, no post is under way.
void registryForkedChild()
{
	Registry &shared = registry();
	shared.threadStateMutex.unlock();
	// The parent's ender thread and its jobs are not here: the child starts an ender of its own.
	// The copy is left undestroyed, since a thread of the parent may have held its mutex.
	new( &shared.ender ) Ender();
	const ThreadCounts &counts = threadCounts();
	shared.inside.store( counts.entries );
	shared.delivering.store( counts.delivering );
	shared.posting.store( 0 );
}

// Makes this thread's thread state, if it has none, under the fork's mutex; the interpreter lock
// is not held. It lives as long as the thread.
void threadStateEnsure()
{
	if( PyGILState_GetThisThreadState() != nullptr )
		return;
	const std::lock_guard< std::mutex > lock( registry().threadStateMutex );
	t_threadState.made = PyThreadState_New( PyInterpreterState_Main() );
}

// Frees the thread state this thread made, as the thread ends. It is unlinked with the interpreter
// lock held, so no fork made by Python code can come between. Left alone once the gate is closed.
void threadStateFree( PyThreadState *made )
{
	Registry &shared = registry();
	shared.inside.fetch_add( 1 );
	if( !shared.closed.load() && interpreterAlive() && PyGILState_GetThisThreadState() == made )
	{
		PyEval_RestoreThread( made );
		PyThreadState_Clear( made );
		PyThreadState_DeleteCurrent();
	}
	shared.inside.fetch_sub( 1 );
}

// The ender thread: runs the jobs handed to it, one at a time, and ends once none is left.
void enderRun( Ender *ender )
{
	std::unique_lock< std::mutex > lock( ender->mutex );
	while( !ender->jobs.empty() )
	{
		EndJob job = std::move( ender->jobs.front() );
		ender->jobs.pop_front();
		lock.unlock();
		// In this order, without the mutex: the end delivers its results to the callables.
		try
		{
			job.ended.reset();
		}
		KX_FORCED_UNWIND_PASS
		catch( ... )
		{
		}
		job.callables.reset();
		job.self.reset();
		lock.lock();
	}
	ender->started = false;
	ender->idle.notify_all();
}

// Waits until the ender has no job left (interpreter lock held, given up meanwhile).
void endsWait( Signals signals )
{
	Ender &ender = registry().ender;
	releasedRun(
		[ &ender ] {
			std::unique_lock< std::mutex > lock( ender.mutex );
			KX::WaitPoll::wait( ender.idle, lock, [ &ender ] { return !ender.started; } );
		},
		signals );
}

bool mainThread()
{
	return _PyOS_IsMainThread() != 0;
}

// Waits until the gate entries in progress have left (interpreter lock held, given up meanwhile).
void gateClose()
{
	Registry &shared = registry();
	shared.closed.store( true );
	releasedWaitUntil( [ &shared ] { return shared.inside.load() == 0; } );
}

// Ends every live object once nothing reaches Python any more (the gate closed). The lock is given
// up while each ends, and objects may go meanwhile.
void endAll()
{
	Registry &shared = registry();
	const std::vector< LiveObject * > snapshot = shared.live;
	for( LiveObject *object : snapshot )
		if( std::find( shared.live.begin(), shared.live.end(), object ) != shared.live.end() )
		{
			const py::object held = object->pythonGet();
			object->end();
		}
}

// Rounds of settling every live object, the modules' handed ends and the ender's jobs until a
// round in which no post was accepted, and no post or delivery is under way at its end. What a
// signal handler raises leaves at once.
void settleAll()
{
	Registry &shared = registry();
	for( ;; )
	{
		const uint64_t before = shared.posts.load();
		// The lock is given up while each settles: objects come and go meanwhile, so each is
		// held through its Python object.
		const std::vector< LiveObject * > snapshot = shared.live;
		for( LiveObject *object : snapshot )
		{
			if( std::find( shared.live.begin(), shared.live.end(), object ) == shared.live.end() )
				continue;
			const py::object held = object->pythonGet();
			object->settle();
		}
		for( void ( *extra )() : std::vector< void ( * )() >( shared.settleExtras ) )
			releasedRun( extra, Signals::Run );
		endsWait( Signals::Run );
		releasedWaitUntil(
			[ &shared ] { return shared.posting.load() == 0 && shared.delivering.load() == 0; }, Signals::Run );
		if( shared.posts.load() == before )
			return;
	}
}

}  // namespace

void Lifecycle::moduleAttach( py::module_ &m, void ( *settleExtra )() )
{
#if PY_VERSION_HEX >= 0x03090000
	PyObject *dict = PyInterpreterState_GetDict( PyInterpreterState_Get() );
#else
	PyObject *dict = PyInterpreterState_GetDict( _PyInterpreterState_Get() );
#endif
	if( dict == nullptr )
		throw std::runtime_error( "no interpreter dictionary for the object registry" );
	PyObject *found = PyDict_GetItemString( dict, kRegistryKey );
	if( found != nullptr )
	{
		auto *shared = static_cast< Registry * >( PyCapsule_GetPointer( found, kRegistryKey ) );
		if( shared == nullptr )
			throw py::error_already_set();
		if( shared->version != Registry::kVersion || shared->size != sizeof( Registry ) )
			throw std::runtime_error( "module " + m.attr( "__name__" ).cast< std::string >() +
									  " was built apart from a module already imported: rebuild both" );
		if( s_registry.load() != shared )
			s_registry.store( shared );
	}
	else
	{
		Registry *shared = s_registry.load() != nullptr ? s_registry.load() : registryMake();
		const py::capsule capsule( shared, kRegistryKey );
		if( PyDict_SetItemString( dict, kRegistryKey, capsule.ptr() ) != 0 )
			throw py::error_already_set();
	}
	if( settleExtra != nullptr )
		registry().settleExtras.push_back( settleExtra );
	// Imported here, on an interpreter thread: first imported on a result thread (by numpy) it
	// would take that thread for the main thread and fail at exit.
	py::module_::import( "threading" );
	py::module_::import( "atexit" ).attr( "register" )( py::cpp_function( &Lifecycle::drain ) );
}

void Lifecycle::enlist( LiveObject *object )
{
	registry().live.push_back( object );
}

void Lifecycle::delist( LiveObject *object )
{
	std::vector< LiveObject * > &live = registry().live;
	live.erase( std::remove( live.begin(), live.end(), object ), live.end() );
}

void Lifecycle::drain()
{
	Registry &shared = registry();
	if( shared.draining.exchange( true ) )
		return;
	try
	{
		settleAll();
	}
	catch( py::error_already_set & )
	{
		// Ctrl-C: what is still in flight is dropped; nothing calls into Python any more.
		shared.interrupted.store( true );
		gateClose();
		endAll();
		throw;
	}
	// Nothing is in flight: ends that are made now drop nothing.
	gateClose();
	endAll();
}

bool Lifecycle::interrupted()
{
	return registry().interrupted.load();
}

void Lifecycle::postCheck( const char *what )
{
	const Registry &shared = registry();
	if( shared.closed.load() || ( shared.draining.load() && threadCounts().delivering == 0 ) )
		throw std::runtime_error( std::string( what ) + ": the interpreter is exiting; no result can be delivered any more" );
}

void Lifecycle::parentRefuse( pid_t owner, const char *what )
{
	if( madeByParent( owner ) )
		throw std::runtime_error( std::string( what ) + ": made by the parent process; make a new one in this process" );
}

Post::Post( const char *what )
{
	Lifecycle::postCheck( what );
	registry().posting.fetch_add( 1 );
}

Post::~Post()
{
	registry().posting.fetch_sub( 1 );
}

void Post::accepted()
{
	registry().posts.fetch_add( 1 );
}

ExitGate::Entry::Entry()
{
	Registry &shared = registry();
	// Counted before the flag is read, and the close sets the flag before it reads the count: one
	// of the two sees the other.
	shared.inside.fetch_add( 1 );
	m_entered = !shared.closed.load() && interpreterAlive();
	if( !m_entered )
	{
		shared.inside.fetch_sub( 1 );
		return;
	}
	threadCounts().entries++;
	threadStateEnsure();
}

ExitGate::Entry::~Entry()
{
	if( !m_entered )
		return;
	threadCounts().entries--;
	registry().inside.fetch_sub( 1 );
}

bool ExitGate::closed()
{
	return registry().closed.load();
}

Delivery::Delivery()
{
	if( !m_entry )
		return;
	registry().delivering.fetch_add( 1 );
	threadCounts().delivering++;
}

Delivery::~Delivery()
{
	if( !m_entry )
		return;
	threadCounts().delivering--;
	registry().delivering.fetch_sub( 1 );
}

bool onLibraryThread()
{
	const ThreadCounts &counts = threadCounts();
	return counts.entries > counts.guards;
}

bool endsElsewhere( pid_t owner )
{
	return onLibraryThread() && !madeByParent( owner ) && !exitedOffMain();
}

void endHand( std::shared_ptr< void > ended, std::shared_ptr< const void > callables, py::handle self )
{
	EndJob job{ std::move( ended ), std::move( callables ), self ? std::make_unique< PyHeld >( self ) : nullptr };
	Ender &ender = registry().ender;
	const GilRelease release;
	{
		const std::lock_guard< std::mutex > lock( ender.mutex );
		ender.jobs.push_back( std::move( job ) );
		if( !ender.started )
		{
			std::thread( &enderRun, &ender ).detach();
			ender.started = true;
		}
	}
}

PyHeld::PyHeld( py::handle object ) : m_object( object.inc_ref().ptr() ) {}

PyHeld::~PyHeld()
{
	if( m_object == nullptr )
		return;
	if( Py_IsInitialized() && PyGILState_Check() )
	{
		reset();
		return;
	}
	const ExitGate::Entry entry;
	if( !entry )
		return;
	const py::gil_scoped_acquire gil;
	reset();
}

void PyHeld::reset()
{
	PyObject *object = m_object;
	m_object = nullptr;
	Py_XDECREF( object );
}

bool exitedOffMain()
{
	return ExitGate::closed() && !mainThread();
}

void detachedDrop( std::shared_ptr< void > object )
{
	std::thread( [ dropped = std::move( object ) ]() mutable { dropped.reset(); } ).detach();
}

DestructorGuard::DestructorGuard()
{
	// A Python thread's destructor is not a library thread's entry: it may wait where it runs.
	if( !mainThread() )
	{
		const bool library = onLibraryThread();
		m_entry.emplace();
		if( !library && *m_entry )
			m_guarded = &threadCounts().guards;
		if( m_guarded != nullptr )
			( *m_guarded )++;
	}
}

DestructorGuard::~DestructorGuard()
{
	if( m_guarded != nullptr )
		( *m_guarded )--;
}

bool madeByParent( pid_t owner )
{
	return owner != 0 && owner != getpid();
}

void callbackFailureReport( py::error_already_set &e, const char *where )
{
	e.discard_as_unraisable( where );
}

void foreignKeep( std::shared_ptr< void > object )
{
	static auto *const kept = new std::vector< std::shared_ptr< void > >();
	kept->push_back( std::move( object ) );
}

}  // namespace KXPython
