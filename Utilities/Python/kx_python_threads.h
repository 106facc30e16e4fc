// The threads that enter Python (see the rules in kx_python_lifecycle.h). A thread of the modules
// that may call into Python (KX::HostThread::Host::May) is started through CPython's own thread
// start, which makes its thread state with the interpreter lock held and frees it as it ends: by
// the thread that asks for it when that thread holds the lock, otherwise by the starter, one
// process-wide Python thread that starts threads and runs nothing else. Both start it without
// making a Python object the collector counts, so that no finaliser of users' code runs there.
// The Python work of threads without a thread state of CPython's (a reference let go) runs on the
// worker, another process-wide Python thread, which nothing of the modules waits for.
//
// A process gets the starter, the worker and the spare ender when it first needs them: a start
// asked off the lock, the Python work of a thread without a state and an end no thread can be made
// for all come from a call of the modules that gave the interpreter lock up (GilRelease), and none
// can start a Python thread itself, so that call starts what is missing first (threadsEnsure). A
// start that failed is tried again there; meanwhile a start asked off the lock fails with EAGAIN
// and work for a missing worker stays with its caller, and either asks the main thread to try
// again at its next Python instruction (a pending call), where it holds no mutex of the modules:
// a process whose later needs all come off the lock (a server's streams, its main thread waiting
// in Python) gets them once they can start. A process that never needs them (a forked child that
// never uses the modules) never gets them.
#pragma once

#include <functional>
#include <memory>

#include <pybind11/pybind11.h>

namespace KXPython
{

// Installs this module's thread starter and makes what the starts need (interpreter lock held,
// once per module at its load); starts no thread.
void threadsInstall();

// Starts what is missing of the starter, the worker and the spare ender in this process
// (interpreter lock held, no C++ mutex; never raises): 0, or the errno of a start that failed.
// Nothing is started once the drain has begun, nor before threadsInstall. They live until the gate
// closes (the spare ender until the process ends).
int threadsEnsure();

// Makes the starter decline new starts (they become plain threads) and the worker take no new job:
// the starts and the work still queued are done, then both end.
void threadsStop();

// Runs `work` with the interpreter lock held: on this thread when CPython made its thread state,
// otherwise on the worker, waiting until it has run (what it raises comes back, a Python error as
// std::runtime_error). False (nothing run) once the gate has closed or the interpreter is gone.
// A library thread that forked inside `work` never returns in the child once no frame of Python's
// is left on it: it is the child's main thread, and it ends there as a thread of CPython's ends.
bool pythonCall( const std::function< void() > &work );

// Whether the calling thread is one the modules started to call into Python (a result delivery, a
// Python post-processor's pipeline, the worker): an end made there may wait for this very thread.
bool onLibraryThread();

// Whether the calling thread's state is gone (interpreter lock not held): it forked out of
// pythonCall and is ending, so nothing takes the lock back on it.
bool threadStateGone();

// Runs `run` on a plain thread of its own, or, when none can be made, on the spare ender after
// the runs queued there before it. Never raises, never waits.
void sideRun( std::function< void() > run );

// A strong reference to a Python object that any thread may let go: with the interpreter lock at
// once where CPython made the thread's state, otherwise through the worker; once the gate is
// closed it is left alone.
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

	// Holds `object` instead (interpreter lock held); the one held before is let go.
	void reset( pybind11::handle object = pybind11::handle() );

private:
	PyObject *m_object = nullptr;
};

}  // namespace KXPython
