#include "Utilities/Python/kx_python_pending.h"

#include <Python.h>

#if PY_VERSION_HEX < 0x03090000
// CPython 3.8 refuses a pending call once its exit has begun (after the threading module's end,
// before the exit functions) and reports that on whichever thread holds the interpreter lock, or
// on none: a crash when the asker runs beside the lock's holder or while nobody holds it. The call
// is queued here as 3.8 queues it, under the queue's lock, unless that exit has begun. The layout
// is 3.8's; its C11 atomics are read in the builtins' form, of the same layout.
#define Py_BUILD_CORE 1
#undef HAVE_STD_ATOMIC
#include <internal/pycore_pystate.h>
#endif

namespace KXPython
{

bool mainThreadAsk( int ( *call )( void * ), void *arg )
{
#if PY_VERSION_HEX < 0x03090000
	_ceval_runtime_state &ceval = _PyRuntime.ceval;
	_pending_calls &pending = ceval.pending;
	if( pending.lock == nullptr )
		return false;
	PyThread_acquire_lock( pending.lock, WAIT_LOCK );
	const int next = ( pending.last + 1 ) % NPENDINGCALLS;
	const bool queued = pending.finishing == 0 && next != pending.first;
	if( queued )
	{
		pending.calls[ pending.last ].func = call;
		pending.calls[ pending.last ].arg = arg;
		pending.last = next;
	}
	PyThread_release_lock( pending.lock );
	if( queued )
	{
		_Py_atomic_store_relaxed( &pending.calls_to_do, 1 );
		_Py_atomic_store_relaxed( &ceval.eval_breaker, 1 );
	}
	return queued;
#else
	return Py_AddPendingCall( call, arg ) == 0;
#endif
}

}  // namespace KXPython
