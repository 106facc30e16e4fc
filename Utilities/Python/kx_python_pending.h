// A call asked of the interpreter's main thread by a thread that cannot take the interpreter lock
// (rule 1 of kx_python_lifecycle.h): CPython's pending calls, which the main thread runs at its
// next Python instruction, holding the lock and no mutex of the modules.
#pragma once

namespace KXPython
{

// Queues `call( arg )` for the main thread (any thread, no lock needed; takes only the queue's own
// lock, whose holders never wait for another). False when it was not queued: the queue is full,
// or the interpreter's exit has begun where CPython takes no more such calls. The interpreter must
// be alive and stay so meanwhile (an exit gate entry held).
bool mainThreadAsk( int ( *call )( void * ), void *arg );

}  // namespace KXPython
