// The life of both modules' objects in the process: one registry, shared by Zentrik and Brellin
// under whatever names they were imported, holds the live runs and runtimes, the exit gate of the
// threads that call into Python, the drain at interpreter exit, the starter, the worker and the
// handed ends.
//
// Rules, each kept by one mechanism:
// 1. Python is entered only on threads whose thread state CPython made, with the interpreter lock
//    held, and frees as they end: its own threads, and the modules' threads made to call into
//    Python (KX::HostThread::Host::May: a Python callback's delivery, a Python post-processor),
//    which CPython starts on the asker's thread when it holds the lock, else on the starter. Every
//    other thread of the modules is plain and never waits for the lock. Nothing the modules need
//    waits on users' code: the starter runs nothing but starts, and neither start makes an object
//    the collector counts; the Python work of threads without a state (pythonCall, PyHeld) runs
//    on the worker, which no start, end or delivery waits for. A thread that cannot be started is
//    an error for whoever asked. A process's starter, worker and spare ender start when it first
//    needs them, at a call of the modules that gives the interpreter lock up, and again, while one
//    is missing, at each such call and on the main thread when a need off the lock finds it
//    missing. [kx_python_threads.h; threadsEnsure from GilRelease and from the main thread's
//    pending call]
// 2. A fork handler never touches the interpreter lock and never waits for what may wait for it
//    (the fork guard holds only mutexes whose holders wait for neither that lock nor a device): a
//    forked child has its starter, worker, ends and counts made afresh, leaving its parent's copies
//    alone, and every object decides by its owning process before it takes any lock
//    (madeByParent). The forking thread is the child's main thread, no library thread, whatever it
//    was in the parent: one that forked inside a call into Python ends when that call returns, as
//    CPython ends a thread whose function returned, and never goes back into the parent's library
//    frames under it. [the registry's child handler; pythonCall; the threads start at the child's
//    first need, by rule 1]
// 3. An end that could wait for the thread it is made on (a drop or a collection on a library
//    thread) runs on a thread of its own, side by side with others, or on the spare ender when no
//    thread can be made; a Python thread that makes a new run or runtime waits while too many are
//    pending (endHand, endsBound, sideRun).
// 4. One source of truth for what a delivery calls: the object's CallbackCell, read at each
//    delivery; the collector is shown its contents exactly when nothing but the object, or a run
//    or runtime only the object holds, holds the cell.
// 5. Exit: at the first exit hook the drain delivers every frame accepted; then the gate closes,
//    no thread of the modules enters Python any more and every live object ends (Lifecycle, Post,
//    ExitGate, Delivery).
// 6. Lock order: a C++ mutex only with the interpreter lock released (see kx_python_helpers.h); a
//    wait lets signal handlers run only where its call asked for it (Signals).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include <pybind11/detail/value_and_holder.h>
#include <pybind11/pybind11.h>

#include "Utilities/Python/kx_python_helpers.h"
#include "Utilities/Python/kx_python_threads.h"

namespace KXPython
{

// A run or runtime of either module while it lives: listed by Lifecycle::enlist when made and
// taken out by Lifecycle::delist first thing in its destructor (interpreter lock held for both).
class LiveObject
{
public:
	virtual ~LiveObject() = default;

	// A new reference to its Python object, held while the drain waits for it.
	virtual pybind11::object pythonGet() = 0;

	// Interpreter lock held on entry and on return, given up inside: waits until every frame it
	// accepted so far has its result delivered; a failure is kept for the object's next call.
	// Never raises. Does nothing for parts a parent process made.
	virtual void settle() = 0;

	// Interpreter lock held: ends it once nothing is in flight any more (the gate closed).
	virtual void end() = 0;
};

class Lifecycle
{
public:
	// Joins the registry of the process (made by the first module, kept in the interpreter's own
	// dictionary) and registers the drain as an exit hook of module `m`; `settleExtra` (may be
	// null) is waited for in each round of the drain, for ends the module handed to threads of
	// its own. Interpreter lock held.
	static void moduleAttach( pybind11::module_ &m, void ( *settleExtra )() );

	// Lists / unlists a live object (interpreter lock held).
	static void enlist( LiveObject *object );
	static void delist( LiveObject *object );

	// The drain and the ends of the live objects, once per process (see the rules above).
	// Interpreter lock held; later calls return at once. On the main thread the signal handlers
	// run while it waits: what they raise (KeyboardInterrupt) ends the drain at once, the frames
	// in flight dropped, the gate closed and the objects ended, and leaves as
	// pybind11::error_already_set.
	static void drain();

	// Whether a signal handler ended the drain: the ends that follow drop what is in flight.
	static bool interrupted();

	// Raises RuntimeError "<what>: the interpreter is exiting; no result can be delivered any
	// more" once the gate has closed, or while the drain runs on a thread that is not delivering
	// a result.
	static void postCheck( const char *what );

	// Raises RuntimeError "<what>: made by the parent process; make a new one in this process"
	// when `owner`, the process that made a run, runtime or server, is not this one.
	static void parentRefuse( pid_t owner, const char *what );
};

// A post under way (interpreter lock held when made and destroyed): refused by postCheck, else
// counted until its end, so that the drain does not end while it may still be accepted.
class Post
{
public:
	explicit Post( const char *what );
	~Post();
	Post( const Post & ) = delete;
	Post &operator=( const Post & ) = delete;

	// The frame is in the run or runtime: the drain goes round once more.
	void accepted();
};

// The way into Python for the modules' threads (result deliveries, references let go, Python
// post-processors): each call that takes the interpreter lock holds an Entry for as long as it
// may. Once the gate closes, later entries are refused and the close waits until the calls in
// progress have left, so that no library thread takes the lock once finalisation has begun.
class ExitGate
{
public:
	class Entry
	{
	public:
		Entry();
		~Entry();
		Entry( const Entry & ) = delete;
		Entry &operator=( const Entry & ) = delete;
		// True while it was let in (the gate open, an interpreter running and not finalising).
		explicit operator bool() const { return m_entered; }

	private:
		bool m_entered;
	};

	// Whether the gate has closed.
	static bool closed();
};

// An entry that delivers a result to a callback: counted by the drain, and the thread may post
// while the drain runs.
class Delivery
{
public:
	Delivery();
	~Delivery();
	Delivery( const Delivery & ) = delete;
	Delivery &operator=( const Delivery & ) = delete;
	explicit operator bool() const { return static_cast< bool >( m_entry ); }

private:
	ExitGate::Entry m_entry;
};

// Whether the end of a run or runtime that process `owner` made is handed to a thread of its own
// (endHand) instead of made where the caller runs: on a library thread, while the gate is open,
// for one of this process.
bool endsElsewhere( pid_t owner );

// Hands an end to a thread of its own (interpreter lock held), which lets go of `ended` (a run or
// runtime, whose end delivers its results) without the interpreter lock, then of `self` (the
// finalised Python object kept whole until then; may be null). Ends run side by side; the drain
// waits for those handed so far. A forked child never runs the ends its parent handed.
void endHand( std::shared_ptr< void > ended, pybind11::handle self );

// Before a run or runtime is made (interpreter lock held): on a thread that is not a library
// thread, waits while too many handed ends are pending, the signal handlers run meanwhile.
void endsBound();

// What a run or runtime delivers to: the callable (and context) of its Python object, read at each
// delivery and replaced by the object, with the interpreter lock held. Shared by the object and,
// through one Link for each, by the runs or runtimes it was installed on.
class CallbackCell
{
public:
	// One installation: every copy of a wrapper shares one, which holds the cell once.
	struct Link
	{
		std::shared_ptr< CallbackCell > cell;
	};

	// New references (interpreter lock held); None where none is set.
	pybind11::object callback() const;
	pybind11::object context() const;
	void callbackSet( pybind11::handle callback ) { m_callback.reset( callback ); }
	void contextSet( pybind11::handle context ) { m_context.reset( context ); }

	// Delivery goes on while set; cleared, the results are dropped.
	std::atomic< bool > enabled{ true };

	// Whether the collector may be shown `cell`'s contents as its holder's own: the holder alone
	// holds it, or with one link inside a run or runtime that the holder alone holds
	// (`linkHeldAlone`).
	static bool owned( const std::shared_ptr< CallbackCell > &cell, bool linkHeldAlone );
	// Visits the callable and the context where owned().
	static int visit( const std::shared_ptr< CallbackCell > &cell, bool linkHeldAlone, visitproc visit, void *arg );
	// Lets the callable and the context go where owned() (interpreter lock held).
	static void clear( const std::shared_ptr< CallbackCell > &cell, bool linkHeldAlone );

private:
	PyHeld m_callback;
	PyHeld m_context;
};

// Whether the gate is closed and the caller (interpreter lock held) is not the main thread: the
// interpreter may begin to finalise at any moment, so an end that would wait is not made there.
bool exitedOffMain();

// Lets `object` go on a thread of its own, which ends it without the interpreter lock.
void detachedDrop( std::shared_ptr< void > object );

// Held for the whole of a destructor that may give the interpreter lock up (made with the lock
// held). Off the main thread it is a gate entry: the close waits until the destructor returned.
// Once the gate is closed it is refused, exitedOffMain() holds, and the destructor gives the lock
// up no more.
class DestructorGuard
{
public:
	DestructorGuard();
	~DestructorGuard();
	DestructorGuard( const DestructorGuard & ) = delete;
	DestructorGuard &operator=( const DestructorGuard & ) = delete;

private:
	std::optional< ExitGate::Entry > m_entry;
};

// Drops `object` with the interpreter lock released (held on entry and on return): the last
// reference may end threads that wait for the lock. Once exitedOffMain, by detachedDrop instead.
template< typename T >
void sharedDrop( std::shared_ptr< T > &object )
{
	std::shared_ptr< T > dropped = std::move( object );
	if( !dropped )
		return;
	if( exitedOffMain() )
	{
		detachedDrop( std::move( dropped ) );
		return;
	}
	GilRelease release;
	dropped.reset();
}

// Whether `owner`, the process id noted when an object was made, is another process.
bool madeByParent( pid_t owner );

// Keeps `object` for good, never destroyed (not even at the process's end): what a parent process
// made and runs is neither waited for nor ended by its forked child.
void foreignKeep( std::shared_ptr< void > object );

// Lets `object` go (sharedDrop), unless `owner` is a parent of this process: kept for good then.
template< typename T >
void ownedDrop( std::shared_ptr< T > &object, pid_t owner )
{
	if( object && madeByParent( owner ) )
		foreignKeep( std::move( object ) );
	else
		sharedDrop( object );
}

// The type setup that lets the cyclic collector free an object of class `T` in a reference cycle
// through the Python objects it holds (an owner whose method is its callback). `T` has
// `int pythonVisit( visitproc, void * )`, visiting each Python object it alone holds a reference
// to (not those a run or runtime it let go may still call); `void pythonFinalize(
// pybind11::handle self )`, run before anything of the cycle is cleared, which ends its run or
// runtime as dropping the object does (results still reach the callback), on a library thread by
// endHand with `self` held until the end is over (the collector then frees it later); and `void
// pythonClear()`, which lets go what pythonVisit visits.
template< typename T >
pybind11::custom_type_setup collectable()
{
	return pybind11::custom_type_setup( []( PyHeapTypeObject *heap ) {
		PyTypeObject *type = &heap->ht_type;
		type->tp_flags |= Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_FINALIZE;
		type->tp_traverse = []( PyObject *self, visitproc visit, void *arg ) -> int {
#if PY_VERSION_HEX >= 0x03090000
			Py_VISIT( Py_TYPE( self ) );
#endif
			if( !pybind11::detail::is_holder_constructed( self ) )
				return 0;
			return pybind11::cast< T & >( pybind11::handle( self ) ).pythonVisit( visit, arg );
		};
		type->tp_clear = []( PyObject *self ) -> int {
			if( pybind11::detail::is_holder_constructed( self ) )
				pybind11::cast< T & >( pybind11::handle( self ) ).pythonClear();
			return 0;
		};
		type->tp_finalize = []( PyObject *self ) {
			if( !pybind11::detail::is_holder_constructed( self ) )
				return;
			PyObject *errorType, *errorValue, *errorTrace;
			PyErr_Fetch( &errorType, &errorValue, &errorTrace );
			try
			{
				pybind11::cast< T & >( pybind11::handle( self ) ).pythonFinalize( self );
			}
			catch( pybind11::error_already_set &e )
			{
				e.discard_as_unraisable( pybind11::reinterpret_borrow< pybind11::object >( self ) );
			}
			catch( const std::exception & )
			{
			}
			PyErr_Restore( errorType, errorValue, errorTrace );
		};
	} );
}

// Reports the exception a result callback raised through sys.unraisablehook, which prints it by
// default; delivery goes on. A SystemExit in a child forked in the callback is not reported: it
// ends that thread, as it ends a thread of CPython's (pythonCall). Interpreter lock held.
void callbackFailureReport( pybind11::error_already_set &e, const char *where );

}  // namespace KXPython
