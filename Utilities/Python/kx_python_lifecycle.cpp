#include "Utilities/Python/kx_python_lifecycle.h"

#include "Utilities/Python/kx_python_registry.h"
#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_wait_poll.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

#include <pybind11/eval.h>

namespace py = pybind11;

namespace KXPython
{

using Registered::Ends;
using Registered::Registry;
using Registered::registry;
using Registered::threadCounts;

namespace
{

constexpr const char *kRegistryKey = "kx_lifecycle_registry";

// Handed ends pending beyond which a Python thread that makes a run or runtime waits.
constexpr int kEndsPendingMost = 16;

// Waits until fewer than `most` handed ends are pending (interpreter lock held, given up
// meanwhile).
void endsWait( int most, Signals signals )
{
	Ends &ends = registry().ends;
	if( ends.pending.load() < most )
		return;
	releasedRun(
		[ &ends, most ] {
			std::unique_lock< std::mutex > lock( ends.mutex );
			KX::WaitPoll::wait( ends.over, lock, [ &ends, most ] { return ends.pending.load() < most; } );
		},
		signals );
}

// Waits until the gate entries in progress have left (interpreter lock held, given up meanwhile);
// then the keeper takes no new job.
void gateClose()
{
	Registry &shared = registry();
	shared.closed.store( true );
	releasedWaitUntil( [ &shared ] { return shared.inside.load() == 0; } );
	threadsStop();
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

// Rounds of settling every live object, the modules' handed ends and the ends handed off library
// threads until a round in which no post was accepted, and no post or delivery is under way at its
// end. What a signal handler raises leaves at once.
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
		endsWait( 1, Signals::Run );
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
		Registered::registryAdopt( shared );
	}
	else
	{
		const py::capsule capsule( &registry(), kRegistryKey );
		if( PyDict_SetItemString( dict, kRegistryKey, capsule.ptr() ) != 0 )
			throw py::error_already_set();
	}
	if( settleExtra != nullptr )
		registry().settleExtras.push_back( settleExtra );
	mainThreadRecord();
	// Imported here, on an interpreter thread: first imported on a result thread (by numpy) it
	// would take that thread for the main thread and fail at exit.
	py::module_::import( "threading" );
	threadsInstall();
	// A Python function named after the module, so that what leaves it (Ctrl-C) is reported as
	// from the module's exit.
	const std::string name = m.attr( "__name__" ).cast< std::string >();
	py::dict scope;
	scope[ "_drain" ] = py::cpp_function( &Lifecycle::drain );
	py::exec( "def module_exit():\n    _drain()\n", scope );
	const py::object exit = scope[ "module_exit" ];
	exit.attr( "__qualname__" ) = name + ".module_exit";
	exit.attr( "__module__" ) = name;
	py::module_::import( "atexit" ).attr( "register" )( exit );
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

bool endsElsewhere( pid_t owner )
{
	return onLibraryThread() && !madeByParent( owner ) && !exitedOffMain();
}

void endHand( std::shared_ptr< void > ended, py::handle self )
{
	std::shared_ptr< PyHeld > held = self ? std::make_shared< PyHeld >( self ) : nullptr;
	Ends &ends = registry().ends;
	ends.pending.fetch_add( 1 );
	// In this order, without the interpreter lock: the end delivers its results, then the object
	// kept whole for them goes (through the worker).
	sideRun( [ ended = std::move( ended ), held = std::move( held ), &ends ]() mutable {
		try
		{
			ended.reset();
		}
		catch( ... )
		{
		}
		held.reset();
		{
			const std::lock_guard< std::mutex > lock( ends.mutex );
			ends.pending.fetch_sub( 1 );
		}
		ends.over.notify_all();
	} );
}

void endsBound()
{
	if( !onLibraryThread() )
		endsWait( kEndsPendingMost, Signals::Run );
}

py::object CallbackCell::callback() const
{
	return m_callback.get() ? py::reinterpret_borrow< py::object >( m_callback.get() ) : py::none();
}

py::object CallbackCell::context() const
{
	return m_context.get() ? py::reinterpret_borrow< py::object >( m_context.get() ) : py::none();
}

bool CallbackCell::owned( const std::shared_ptr< CallbackCell > &cell, bool linkHeldAlone )
{
	const long holders = cell.use_count();
	return holders == 1 || ( holders == 2 && linkHeldAlone );
}

int CallbackCell::visit( const std::shared_ptr< CallbackCell > &cell, bool linkHeldAlone, visitproc visit, void *arg )
{
	if( !cell || !owned( cell, linkHeldAlone ) )
		return 0;
	Py_VISIT( cell->m_callback.get().ptr() );
	Py_VISIT( cell->m_context.get().ptr() );
	return 0;
}

void CallbackCell::clear( const std::shared_ptr< CallbackCell > &cell, bool linkHeldAlone )
{
	if( !cell || !owned( cell, linkHeldAlone ) )
		return;
	cell->m_callback.reset();
	cell->m_context.reset();
}

bool exitedOffMain()
{
	return ExitGate::closed() && !mainThreadIs();
}

void detachedDrop( std::shared_ptr< void > object )
{
	sideRun( [ dropped = std::move( object ) ]() mutable { dropped.reset(); } );
}

DestructorGuard::DestructorGuard()
{
	// Off the main thread the close waits until the destructor returned.
	if( !mainThreadIs() )
		m_entry.emplace();
}

DestructorGuard::~DestructorGuard() = default;

bool madeByParent( pid_t owner )
{
	return owner != 0 && owner != getpid();
}

void callbackFailureReport( py::error_already_set &e, const char *where )
{
	// A child forked in the callback leaves it with sys.exit() as it leaves a thread: quietly.
	if( threadCounts().forked && e.matches( PyExc_SystemExit ) )
		return;
	e.discard_as_unraisable( where );
}

void foreignKeep( std::shared_ptr< void > object )
{
	static auto *const kept = new std::vector< std::shared_ptr< void > >();
	kept->push_back( std::move( object ) );
}

}  // namespace KXPython
