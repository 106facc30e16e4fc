// The life of both modules' objects in the process: one registry, shared by Zentrik and Brellin
// under whatever names they were imported, holds the live runs and runtimes, the exit gate of the
// library threads that call into Python, the drain at interpreter exit and the fork handling.
//
// Rules:
// - Drain: at the first of the modules' exit hooks, posts are taken from then on only from a
//   result callback (of either module); every frame accepted before, and every frame a callback
//   posts meanwhile into a run or runtime not yet ended, has its result or error delivered. The
//   drain waits until no frame is in flight, no post is under way and no callback runs.
// - Then the gate closes: no library thread calls into Python any more, and every live object is
//   ended. A later call that would need a delivery raises RuntimeError at once.
// - Fork: a forked child inherits no thread, entry or wait of its parent. Objects whose run,
//   runtime or server the parent made raise RuntimeError in the child for calls that would post,
//   wait or deliver; ending them there keeps the parent's parts for good, untouched. No library
//   thread makes its Python thread state while a fork is made.
// - Lock order: a C++ mutex only with the interpreter lock released (see kx_python_helpers.h).
// - Ctrl-C during the drain ends it as it ends CPython's own exit waits: the gate closes at once,
//   the frames still in flight are dropped, and KeyboardInterrupt leaves the exit hook.
// - Collector and drops: a finaliser or destructor never waits on a library thread (a result
//   thread, a pipeline thread running Python code) for an end: it hands the end to the process's
//   ender thread (endHand), and a finaliser keeps its object alive until that end is over. A
//   callable counts as the Python object's own only while nothing the object let go can still
//   call it; an object ended by the collector refuses new frames.
// - Thread states: a library thread makes its Python thread state once, at its first entry, and
//   it is freed when the thread ends; a fork waits for a thread state being made with the
//   interpreter lock given up.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include <pybind11/detail/value_and_holder.h>
#include <pybind11/pybind11.h>

#include "Utilities/Python/kx_python_helpers.h"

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

// The way into Python for library threads (result deliveries, references let go, Python
// post-processors): each call that takes the interpreter lock holds an Entry for as long as it
// may. An entry makes the thread's thread state when it has none, never across a fork. Once the gate closes, later entries are refused and the close waits until the calls in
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

// Whether the calling thread is a library thread inside the interpreter (a result delivery, a
// Python post-processor, a reference let go): an end made there may wait for this very thread.
bool onLibraryThread();

// Whether the end of a run or runtime that process `owner` made is handed to the ender thread
// (endHand) instead of made where the caller runs: on a library thread, while the gate is open,
// for one of this process.
bool endsElsewhere( pid_t owner );

// Hands an end to the process's ender thread (interpreter lock held), which lets go of `ended` (a
// run or runtime, whose end delivers its results) without the interpreter lock, then of
// `callables` (what its callbacks call; Python objects through PyHeld) and then of `self` (the
// finalised Python object kept whole until then; may be null). Ends run in the order handed; the
// drain waits for those handed so far. A forked child never runs the ends its parent handed.
void endHand( std::shared_ptr< void > ended, std::shared_ptr< const void > callables, pybind11::handle self );

// A strong reference to a Python object that any thread may let go: with the interpreter lock
// held at once, otherwise through a gate entry; once the gate is closed it is left alone.
class PyHeld
{
public:
	PyHeld() = default;
	// Takes a reference of its own (interpreter lock held).
	explicit PyHeld( pybind11::handle object );
	~PyHeld();
	PyHeld( const PyHeld & ) = delete;
	PyHeld &operator=( const PyHeld & ) = delete;

	// Borrowed; use with the interpreter lock held.
	pybind11::handle get() const { return m_object; }

	// Lets the object go (interpreter lock held).
	void reset();

private:
	PyObject *m_object = nullptr;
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
	int *m_guarded = nullptr;  // this thread's count of guards, while this one counts there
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
// pythonClear()`, which lets its Python objects go.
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
// default; delivery goes on. Interpreter lock held.
void callbackFailureReport( pybind11::error_already_set &e, const char *where );

}  // namespace KXPython
