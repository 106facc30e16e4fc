// Python class AsyncRuntime of module Zentrik: in-process inference with results delivered to a
// Python callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <sys/types.h>

#include <pybind11/pybind11.h>

#include "Core/Serving/kx_core_runtime_async.h"
#include "Utilities/kx_model_params.h"
#include "Utilities/Python/kx_python_helpers.h"
#include "Utilities/Python/kx_python_lifecycle.h"

class AsyncRuntime : public KXPython::LiveObject
{
public:
	// Builds the parameter collection from json_cfg (raises on bad JSON); keeps the callback (a
	// callable taking (result, frame_info, context), or None; TypeError for anything else), the
	// depth, the time-out and a reference to the context. Creates no core runtime.
	AsyncRuntime( const std::string &json_cfg, pybind11::object callback, size_t frame_queue_depth,
		pybind11::object context, size_t inference_timeout_ms );

	// Finishes (failures dropped) and destroys the core runtime with the interpreter lock released;
	// on a library thread a thread of its own does (runtimeDestroy), the results still delivered.
	~AsyncRuntime() override;

	AsyncRuntime( const AsyncRuntime & ) = delete;
	AsyncRuntime &operator=( const AsyncRuntime & ) = delete;

	// Replaces the callback (as the constructor checks it): every result delivered after it returns
	// goes to the new one.
	void setCallback( pybind11::object callback );

	// Posts one frame: a bytes object, or a list or tuple of them (one per model input). The
	// frame is converted first; then the core runtime is made, with the interpreter lock
	// released, when there is none (also when another thread ended it meanwhile) or the
	// parameters changed. Raises NotInitialized without a callback, BadParameter for a frame of
	// another kind, TypeError or ValueError for a frame_info that cannot come back to the callback
	// as a str (KXPython::frameInfoText), at once when called from the result callback with the
	// frame queue full, RuntimeError when the exit drain refuses the post
	// (KXPython::Lifecycle::postCheck), once the collector ended this object, and in a forked
	// child for a core runtime of its parent. Frames of calls from several threads are posted one
	// whole frame at a time.
	void predict( pybind11::handle frame, pybind11::handle frame_info );

	// The parameter collection; changes through it make the next predict start a new core runtime.
	KX::ModelParamsWriter &params() { return m_params; }

	// Frames posted and not yet answered; 0 without a core runtime.
	int outstandingResultsCountGet() const;

	// Waits (abort false) for every posted frame, or only checks the last error (abort true),
	// with the interpreter lock released. A failure destroys the core runtime (unless another
	// thread replaced it meanwhile) and raises; so does, once, a failure the exit drain met.
	// Waiting from the result callback raises at once and leaves the core runtime as it is; in a
	// forked child a core runtime of its parent raises.
	// On the main thread the interpreter's signal handlers run while it waits: what they raise
	// (KeyboardInterrupt) leaves at once, the core runtime and its frames kept.
	void finish( bool abort );

	// Exit of a with-block: finish (failure dropped), then the core runtime is destroyed. Raises
	// at once, leaving everything as it is, when called from the result callback.
	void exit();

	// One tensor per bytes object of `frame`: KX_INT8, shape [n], a copy of the bytes.
	static KX::BasicTensorVector pyobject2TensorVector( pybind11::handle frame );

	// KXPython::LiveObject: the exit drain waits for the frames in flight, then ends the core
	// runtime. One that a call on another thread still holds ends when that call lets it go: that
	// end is waited for, so that no frame is processed while the process ends.
	pybind11::object pythonGet() override;
	void settle() override;
	void end() override;

	// KXPython::collectable: the callback and the context where the cell is this object's own
	// (KXPython::CallbackCell::owned); the end of the core runtime as the destructor makes it,
	// after which predict refuses new frames; the references let go.
	int pythonVisit( visitproc visit, void *arg );
	void pythonFinalize( pybind11::handle self );
	void pythonClear();

private:

	// Raises TypeError unless `callback` is callable or None.
	static void callbackCheck( pybind11::handle callback );

	// Finishes (failures dropped; no wait on a library thread, nor off the main thread once the
	// gate closed) and destroys the core runtime.
	void close();

	// The callback installed on each core runtime: converts each result under the interpreter lock
	// and calls the callback and context the cell holds at that moment.
	KX::CoreRuntimeAsync::callback_t resultWrapper();

	// Whether the core runtime's link to the cell is held by this object alone.
	bool linkHeldAlone() const;

	// finish, the signal handlers run or not while it waits.
	void finishWith( bool abort, KXPython::Signals signals );

	// Raises OperationFailed "<what>: called from the result callback ..." on the result thread
	// of the core runtime, where a wait for results would wait for itself.
	void callbackCallRefuse( const char *what ) const;

	// Drops the core runtime with the interpreter lock released; it is destroyed there unless a
	// call of another thread still uses it, which then destroys it when it ends. On a library
	// thread, where its end could wait for that very thread, a thread of its own ends it
	// (KXPython::endHand). A forked child keeps its parent's for good instead
	// (KXPython::foreignKeep).
	void runtimeDestroy();

	// Shared with each call that uses it with the interpreter lock released, so another Python
	// thread's finish, __exit__ or parameter change never destroys it under that call.
	std::shared_ptr< KX::CoreRuntimeAsync > m_runtime;
	pid_t m_owner = 0;  // the process that made m_runtime: a forked child leaves it alone
	// Set once m_runtime's destructor has returned, on whichever thread let it go last.
	std::shared_ptr< std::atomic< bool > > m_runtimeEnded;
	std::string m_drainFailure;  // what the exit drain met, raised by the next finish
	// The callback and the context, read by every core runtime's wrapper at each delivery.
	std::shared_ptr< KXPython::CallbackCell > m_cell;
	bool m_finalized = false;  // ended by the collector: no new frames
	size_t m_frameQueueDepth;
	size_t m_timeout_ms;
	KX::ModelParamsWriter m_params;
};

namespace KXPython
{

// Registers class AsyncRuntime in module `m`.
void asyncRuntimePybindDefinitionCreate( pybind11::module_ &m );

}  // namespace KXPython
