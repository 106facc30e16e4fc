// The threads that enter Python (see the rules in kx_python_lifecycle.h): the modules' threads that
// may call into Python are started through CPython's own thread start, which makes their thread
// state with the interpreter lock held and frees it as they end; one process-wide Python thread of
// the modules, the keeper, starts them (KX::HostThread's starter) and runs the Python work of any
// other thread that has no thread state of CPython's (a reference let go).
#pragma once

#include <functional>

#include <pybind11/pybind11.h>

namespace KXPython
{

// Starts the keeper in this process when none runs, and installs this module's thread starter.
// Interpreter lock held; the keeper lives until the gate closes.
void keeperStart();

// Makes the keeper take no new job: the starts still queued are made, the work still queued is
// run, then it ends. Starts asked for later are plain threads; work handed later is left undone.
void keeperStop();

// Runs `work` with the interpreter lock held: on this thread when CPython made its thread state,
// otherwise on the keeper, waiting until it has run (what it raises comes back, a Python error as
// std::runtime_error). False (nothing run) once the gate has closed or the interpreter is gone.
bool pythonCall( const std::function< void() > &work );

// Whether the calling thread is one the modules started (a result delivery, a pipeline thread,
// the keeper): an end made there may wait for this very thread.
bool onLibraryThread();

// A strong reference to a Python object that any thread may let go: with the interpreter lock at
// once where CPython made the thread's state, otherwise through the keeper; once the gate is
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
