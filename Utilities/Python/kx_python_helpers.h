// Python from the core's own threads: the interpreter check (the host's interpreter, or an
// embedded one started once), loading a Python file as a module, numpy arrays and the tensor
// details dictionaries handed to user code; inference results as Python objects and their check.
//
// Lock order, for this file and every Python class of both modules:
// - a C++ mutex is taken only with the interpreter lock released, and the interpreter lock is
//   never taken while such a mutex is held: Python callables are copied, swapped and destroyed
//   outside any C++ mutex;
// - no thread waits (join, condition, queue room) for a thread that may be waiting for a lock it
//   holds: a result callback may call back into its own object, so a stop never holds a call
//   mutex while it waits for the result thread, and a call made on the result thread never waits
//   for that thread itself;
// - an object is never destroyed on a thread that its destructor joins;
// - Python code that runs inside a wait (a signal handler that the wait's poll runs, a finaliser)
//   runs with no lock of the waiting object held but a call's serial (callUnlocked), which keeps a
//   frame set and its result together: a call of that object from there that needs the serial
//   raises RuntimeError at once (SerialLock), and any other works.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_tensor_structs.h"
#include "Utilities/kx_wait_poll.h"

namespace KXPython
{

// Guards the one-time interpreter check.
class Runtime
{
public:
	// Makes sure an interpreter exists. Inside a Python process only notes that; otherwise starts
	// an embedded interpreter once (never finalised) and gives the interpreter lock up for good.
	// Called before every use of Python; later calls only read the flag. The one start holds
	// m_mutex while it makes the interpreter lock: no thread can hold or wait for that lock yet.
	void initCheck();

	static Runtime instance;

private:
	std::mutex m_mutex;
	std::atomic< bool > m_initialized{ false };
};

// Gives the interpreter lock up for its scope when this thread holds it; every call of both
// modules that waits, or takes a C++ mutex, gives it up through here, after starting what is
// missing of the threads its work off the lock may need (threadsEnsure). The end of the scope takes
// it back, except on a thread other than the main one once the interpreter finalises: the
// interpreter would end that thread with a forced unwind inside the taking, which no destructor
// on its way may let through, so the thread is parked for good instead (until the process ends).
// Should the finalisation begin while the thread waits for the lock, the forced unwind is caught
// right there and the thread parked the same way: the frames above, which hold Python objects,
// are never unwound without the lock. A thread whose state is gone (it forked out of pythonCall
// and ends in the child) takes nothing back. Raising calls run through releasedRun, so that no
// exception is under way while the lock is taken back.
class GilRelease
{
public:
	GilRelease();
	~GilRelease();
	GilRelease( const GilRelease & ) = delete;
	GilRelease &operator=( const GilRelease & ) = delete;

	// Whether this thread is the interpreter's main thread, the one that runs signal handlers.
	bool onMainThread() const { return m_main; }

private:
	PyThreadState *m_state;
	bool m_main;
};

// Whether Python objects may be touched now: an interpreter runs and is not finalising.
bool interpreterAlive();

// Whether the calling thread is the interpreter's main thread, the one that runs signal handlers
// (interpreter lock held): the thread threading.main_thread() names, the forking thread in a
// forked child. Public API only, so it holds on every CPython release.
bool mainThreadIs();

// Records the interpreter's main thread (interpreter lock held): at a module's import and at the
// start of an embedded interpreter.
void mainThreadRecord();


// Whether a released call lets the interpreter's signal handlers run while it waits.
enum class Signals
{
	Held,  // not before the call returns
	Run  // on the main thread, every KX::WaitPoll::kSlice of its waits: what they raise
		 // (KeyboardInterrupt on Ctrl-C) leaves the call as pybind11::error_already_set
};

// KX::WaitPoll's poll of Signals::Run: takes the interpreter lock for a moment and runs the
// signal handlers; false when one raised, whose Python error then stays set.
bool signalsPoll();

// Waits, with the interpreter lock given up (held on entry and on return), until `done` holds; at
// once when it holds already. `done` must not touch Python objects. On the main thread with
// Signals::Run, what a signal handler raises leaves the wait as pybind11::error_already_set.
void releasedWaitUntil( const std::function< bool() > &done, Signals signals = Signals::Held );

// The text of a frame information given to predict by `what`: a str, or bytes (or bytearray)
// holding UTF-8 text, since it comes back to the callback as a str. Raises ValueError for a str or
// bytes that cannot be UTF-8 (a lone surrogate) and TypeError for any other object.
std::string frameInfoText( pybind11::handle info, const char *what );

// Returns `call()`, run with the interpreter lock given up (held on entry and on return) through
// GilRelease; what it raises is raised again once the lock is back.
template< typename Call >
auto releasedRun( Call &&call, Signals signals = Signals::Held )
{
	using Result = decltype( call() );
	std::exception_ptr failure;
	const auto run = [ & ]( const GilRelease &release ) -> decltype( auto ) {
		if( signals == Signals::Held || !release.onMainThread() )
		{
			// A poll an outer call installed does not run in a wait meant to hold the signals.
			const KX::WaitPoll held( nullptr );
			return call();
		}
		const KX::WaitPoll poll( &signalsPoll );
		return call();
	};
	const auto raise = [ &failure ] {
		try
		{
			std::rethrow_exception( failure );
		}
		catch( const KX::WaitInterrupted & )
		{
			throw pybind11::error_already_set();
		}
	};
	if constexpr( std::is_void_v< Result > )
	{
		{
			GilRelease release;
			try
			{
				run( release );
			}
			KX_FORCED_UNWIND_PASS
			catch( ... )
			{
				failure = std::current_exception();
			}
		}
		if( failure )
			raise();
	}
	else
	{
		std::optional< Result > result;
		{
			GilRelease release;
			try
			{
				result.emplace( run( release ) );
			}
			KX_FORCED_UNWIND_PASS
			catch( ... )
			{
				failure = std::current_exception();
			}
		}
		if( failure )
			raise();
		return std::move( *result );
	}
}

// Imports the Python file at `file` as a module and returns it. The module is loaded from that
// exact path under a name derived from the whole path (a module loaded before from the same
// path is returned again); the file's folder is appended to sys.path when missing there.
// Python errors leave as pybind11::error_already_set.
pybind11::module_ moduleLoad( const std::filesystem::path &file );

// A new 1-D numpy array holding a copy of `values` (unsigned long, long, double).
template< typename T >
pybind11::array toNumpyArray( const std::vector< T > &values );

// The details dictionary of a tensor in the style of the TensorFlow Lite interpreter:
// name, index, shape, shape_signature, dtype, quantization, quantization_parameters,
// sparsity_parameters.
pybind11::dict tfLiteDetailsGet( const KX::BasicTensor &tensor );

// The numpy dtype of a tensor's elements: its numpy type name, or raw bytes of its element
// size for an element type outside KXType.
pybind11::dtype dtypeGet( const KX::BasicTensor &tensor );

// Holds a call's serial for its scope, noted in this thread's record of the serials it holds.
// Taking one that this thread holds already raises std::runtime_error at once: the taker runs
// inside the holder's wait (a signal handler, a finaliser) and would wait for itself.
class SerialLock
{
public:
	explicit SerialLock( std::mutex &serial );
	~SerialLock();
	SerialLock( const SerialLock & ) = delete;
	SerialLock &operator=( const SerialLock & ) = delete;

private:
	std::mutex &m_serial;
};

// Returns `call( *object )`, run with the interpreter lock released (as releasedRun with
// `signals`) and `serial` (when given) held through a SerialLock. The reference, taken while the
// lock was held, keeps the object alive through the call whatever other Python threads do
// meanwhile; it is dropped after `serial` is unlocked and before the interpreter lock is taken
// back. `call` must not touch Python objects.
template< typename T, typename Call >
auto callUnlocked( std::shared_ptr< T > object, std::mutex *serial, Call &&call, Signals signals = Signals::Held )
{
	return releasedRun( [ & ]() -> decltype( call( *object ) ) {
		const std::shared_ptr< T > held = std::move( object );
		std::optional< SerialLock > lock;
		if( serial != nullptr )
			lock.emplace( *serial );
		return call( *held );
	},
		signals );
}

// Whether `current` is the object `used` referred to; takes no reference, and an object
// destroyed meanwhile never matches one made later at the same address.
template< typename T >
bool sameObject( const std::weak_ptr< T > &used, const std::shared_ptr< T > &current )
{
	return current && !used.owner_before( current ) && !current.owner_before( used );
}

// The text of a caught Python error as Python prints its last line(s): "TypeName: message".
// Takes the interpreter lock itself.
std::string errorTextGet( const pybind11::error_already_set &e );

// A new Python object for `value` (interpreter lock held): null, bool, str, int, float, list and
// dict (keys in the value's order) alike; integral numbers become ints (exactly for JSON
// integers), others floats. A binary is a new numpy array holding a copy of its bytes: of the
// "type" and "shape" of `descriptor` (the object or array directly holding it; null at the top
// level) when that is an object holding both, else 1-D uint8. Text (keys included) that is not
// UTF-8 has its bad bytes replaced (ErrorHandling::utf8Repair), but a key that would then repeat
// another key of its object is decoded with "surrogateescape" instead, so that no value is lost.
// Raises what the binary's size check (JsonHelper::tensorDataBytesCheck) raises.
pybind11::object json2pyobject( const KX::json &value, const KX::json &descriptor );

// The error text of an inference result (interpreter lock held): for a dict whose "success" is
// False, its "msg" when that is a str, else "Unspecified error"; "" for anything else.
std::string inferenceErrorCheck( pybind11::handle result );

}  // namespace KXPython
