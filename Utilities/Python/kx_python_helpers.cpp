#include "Utilities/Python/kx_python_helpers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <chrono>
#include <thread>

#include <pthread.h>

#include <pybind11/embed.h>
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/stl.h>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_model_params.h"
#include "Utilities/Python/kx_python_threads.h"

namespace py = pybind11;

namespace KXPython
{

Runtime Runtime::instance;

namespace
{

// Starts the embedded interpreter from the isolated configuration, with the environment and
// signal handlers, and the current folder at the front of sys.path (no program arguments).
// The starting thread gives the interpreter lock up for good.
void interpreterStart()
{
	PyConfig config;
	PyConfig_InitIsolatedConfig( &config );
	config.isolated = 0;
	config.use_environment = 1;
	config.install_signal_handlers = 1;

	std::string failure;
	try
	{
		py::initialize_interpreter( &config, 0, nullptr, true );
	}
	catch( const py::error_already_set &e )
	{
		failure = errorTextGet( e );
	}
	// The program gives the lock up for good: its threads' starts are all asked off the lock, and
	// need the starter and the worker from the first.
	if( failure.empty() )
	{
		try
		{
			threadsInstall();
			const int failed = threadsEnsure();
			if( failed != 0 )
				failure = std::string( "cannot start a thread: " ) + std::strerror( failed );
		}
		catch( const py::error_already_set &e )
		{
			failure = errorTextGet( e );
		}
	}
	// Any other failure leaves the interpreter down and passes on unchanged.
	PyEval_SaveThread();
	if( !failure.empty() )
		KX::ErrorHandling::errorAdd( KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::OperationFailed, failure );
}

// Loads a module from an exact file path under a given name; the lock keeps two threads from
// running one file twice (waiting on it releases the interpreter lock).
const char *const s_loaderSource = R"(
import importlib.util
import sys
import threading

_lock = threading.RLock()

def load(name, path):
    with _lock:
        module = sys.modules.get(name)
        if module is not None:
            return module
        spec = importlib.util.spec_from_file_location(name, path)
        if spec is None:
            raise ImportError("no module loader for file %r" % path, path=path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            sys.modules.pop(name, None)
            raise
        return module
)";

// The loader function; made once per process, never released.
py::object loaderGet()
{
	PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store< py::object > storage;
	return storage
		.call_once_and_store_result( []() {
			py::dict scope;
			py::exec( s_loaderSource, scope );
			return py::object( scope[ "load" ] );
		} )
		.get_stored();
}

// A module name that stands for the whole path: the stem (letters, digits and "_" kept, other
// characters turned into "_") and a 64-bit FNV-1a hash of the path text.
std::string moduleNameGet( const std::filesystem::path &file )
{
	std::string stem = file.stem().string();
	std::replace_if(
		stem.begin(), stem.end(), []( unsigned char c ) { return !std::isalnum( c ); }, '_' );
	uint64_t hash = 0xcbf29ce484222325ull;
	for( unsigned char c : file.string() )
	{
		hash ^= c;
		hash *= 0x100000001b3ull;
	}
	char hex[ 17 ];
	std::snprintf( hex, sizeof( hex ), "%016llx", static_cast< unsigned long long >( hash ) );
	return "kx_pyfile_" + stem + "_" + hex;
}

// The keys of a details dictionary, made once per process (never released).
struct DetailsKeys
{
	py::str name{ "name" }, index{ "index" }, shape{ "shape" }, shape_signature{ "shape_signature" },
		dtype{ "dtype" }, quantization{ "quantization" }, quantization_parameters{ "quantization_parameters" },
		sparsity_parameters{ "sparsity_parameters" }, scales{ "scales" }, zero_points{ "zero_points" },
		quantized_dimension{ "quantized_dimension" }, type{ "type" };
};

const DetailsKeys &detailsKeysGet()
{
	PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store< DetailsKeys > storage;
	return storage.call_once_and_store_result( []() { return DetailsKeys(); } ).get_stored();
}

}  // namespace

void Runtime::initCheck()
{
	if( m_initialized.load() )
		return;
	std::lock_guard< std::mutex > lock( m_mutex );
	if( m_initialized.load() )
		return;
	if( !Py_IsInitialized() )
		interpreterStart();
	m_initialized.store( true );
}

bool interpreterAlive()
{
#if PY_VERSION_HEX >= 0x030D0000
	return Py_IsInitialized() && !Py_IsFinalizing();
#else
	return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

namespace
{

// The main thread's identity; 0 until recorded. A forked child's main thread is the forking
// thread, as CPython makes it there: the child handler, installed at load, never waits.
std::atomic< unsigned long > s_mainThread{ 0 };

void mainThreadForked()
{
	s_mainThread.store( PyThread_get_thread_ident() );
}

[[maybe_unused]] const bool s_mainThreadForkHandler = pthread_atfork( nullptr, nullptr, &mainThreadForked ) == 0;

}  // namespace

void mainThreadRecord()
{
	try
	{
		const py::object main = py::module_::import( "threading" ).attr( "main_thread" )();
		s_mainThread.store( main.attr( "ident" ).cast< unsigned long >() );
	}
	catch( const py::error_already_set & )
	{
		// A threading module that cannot be imported (the interpreter finalising) leaves it as it was.
	}
}

bool mainThreadIs()
{
	if( s_mainThread.load() == 0 )
		mainThreadRecord();
	return PyThread_get_thread_ident() == s_mainThread.load();
}

namespace
{

// Never returns: the thread sleeps until the process ends.
[[noreturn]] void threadPark()
{
	for( ;; )
		std::this_thread::sleep_for( std::chrono::hours( 1 ) );
}

}  // namespace

GilRelease::GilRelease() : m_state( nullptr ), m_main( false )
{
	if( !Py_IsInitialized() || !PyGILState_Check() )
		return;
	// What the call may need off the lock is started while the lock is still held.
	threadsEnsure();
	// Asked while the lock is still this thread's: the check reads its thread state.
	m_main = mainThreadIs();
	m_state = PyEval_SaveThread();
}

GilRelease::~GilRelease()
{
	if( m_state == nullptr || threadStateGone() )
		return;
	if( !m_main && !interpreterAlive() )
		threadPark();
	try
	{
		PyEval_RestoreThread( m_state );
	}
	catch( ... )
	{
		// The forced unwind of a thread whose wait the finalisation overtook: the handler is
		// never left, so the unwind goes no further.
		threadPark();
	}
}

void releasedWaitUntil( const std::function< bool() > &done, Signals signals )
{
	if( done() )
		return;
	releasedRun(
		[ &done ] {
			while( !done() )
			{
				std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
				KX::WaitPoll::check();
			}
		},
		signals );
}

namespace
{

// The serials this thread holds through SerialLock, the latest last.
thread_local std::vector< const std::mutex * > t_serialsHeld;

}  // namespace

SerialLock::SerialLock( std::mutex &serial ) : m_serial( serial )
{
	if( std::find( t_serialsHeld.begin(), t_serialsHeld.end(), &serial ) != t_serialsHeld.end() )
		throw std::runtime_error( "this object is held by a call that this thread waits in, until that call's result "
								  "is in (this call runs inside its wait: a signal handler or a finaliser): it would "
								  "wait for itself; call it once that call has returned" );
	m_serial.lock();
	t_serialsHeld.push_back( &serial );
}

SerialLock::~SerialLock()
{
	t_serialsHeld.pop_back();
	m_serial.unlock();
}

std::string frameInfoText( py::handle info, const char *what )
{
	const auto notText = [ what ]( const char *kind ) {
		PyErr_Clear();
		return py::value_error( std::string( what ) + ": frame_info is " + kind +
								", which cannot come back to the callback as a str" );
	};
	if( PyUnicode_Check( info.ptr() ) )
	{
		Py_ssize_t size = 0;
		const char *utf8 = PyUnicode_AsUTF8AndSize( info.ptr(), &size );
		if( utf8 == nullptr )
			throw notText( "a str with no UTF-8 form (a lone surrogate)" );
		return std::string( utf8, static_cast< size_t >( size ) );
	}
	if( !PyBytes_Check( info.ptr() ) && !PyByteArray_Check( info.ptr() ) )
		throw py::type_error( std::string( what ) + ": frame_info must be a str, not " +
							  std::string( Py_TYPE( info.ptr() )->tp_name ) );
	std::string text = info.cast< std::string >();
	PyObject *decoded = PyUnicode_DecodeUTF8( text.data(), static_cast< Py_ssize_t >( text.size() ), nullptr );
	if( decoded == nullptr )
		throw notText( "bytes that are not UTF-8 text" );
	Py_DECREF( decoded );
	return text;
}

bool signalsPoll()
{
	const PyGILState_STATE state = PyGILState_Ensure();
	const bool passed = PyErr_CheckSignals() == 0;
	PyGILState_Release( state );
	return passed;
}

py::module_ moduleLoad( const std::filesystem::path &file )
{
	Runtime::instance.initCheck();
	py::gil_scoped_acquire gil;
	const std::filesystem::path path = std::filesystem::absolute( file ).lexically_normal();
	const std::string folder = path.parent_path().string();

	py::list sysPath = py::module_::import( "sys" ).attr( "path" );
	const auto entries = sysPath.cast< std::vector< std::string > >();
	if( std::find( entries.begin(), entries.end(), folder ) == entries.end() )
		sysPath.append( folder );

	return loaderGet()( moduleNameGet( path ), path.string() );
}

template< typename T >
py::array toNumpyArray( const std::vector< T > &values )
{
	Runtime::instance.initCheck();
	py::gil_scoped_acquire gil;
	py::array_t< T > array( static_cast< py::ssize_t >( values.size() ) );
	if( !values.empty() )
		std::memcpy( array.mutable_data(), values.data(), values.size() * sizeof( T ) );
	return std::move( array );
}

template py::array toNumpyArray< unsigned long >( const std::vector< unsigned long > & );
template py::array toNumpyArray< long >( const std::vector< long > & );
template py::array toNumpyArray< double >( const std::vector< double > & );

py::dtype dtypeGet( const KX::BasicTensor &tensor )
{
	return KX::KXTypeVisit( tensor.dataTypeGet(), [ & ]( auto tag ) {
		using T = typename decltype( tag )::type;
		if constexpr( std::is_void_v< T > )
			return tensor.el_size() > 0 ? py::dtype( "V" + std::to_string( tensor.el_size() ) ) : py::dtype( "void" );
		else
			return py::dtype::of< T >();
	} );
}

py::dict tfLiteDetailsGet( const KX::BasicTensor &tensor )
{
	Runtime::instance.initCheck();
	py::gil_scoped_acquire gil;
	const DetailsKeys &k = detailsKeysGet();

	const auto &quant = tensor.quant_params();
	std::vector< double > scales;
	std::vector< long > zeros;  // int64_t is long here
	for( const auto &e : quant.quant_params() )
	{
		scales.push_back( e.scale );
		zeros.push_back( e.zero );
	}
	// Per-tensor quantisation without an entry reads as "not quantised".
	const bool perTensor = quant.m_axis == -1 && !scales.empty();
	const py::tuple quantization = perTensor ? py::tuple( py::make_tuple( scales.front(), zeros.front() ) )
											 : py::tuple( py::make_tuple( 0.0, 0 ) );

	py::dict quantParams;
	quantParams[ k.scales ] = toNumpyArray( scales );
	quantParams[ k.zero_points ] = toNumpyArray( zeros );
	quantParams[ k.quantized_dimension ] = quant.m_axis;

	const std::vector< unsigned long > shape( tensor.shape().begin(), tensor.shape().end() );
	py::dict details;
	details[ k.name ] = py::str( tensor.name() );
	details[ k.index ] = tensor.id();
	details[ k.shape ] = toNumpyArray( shape );
	details[ k.shape_signature ] = toNumpyArray( shape );
	details[ k.dtype ] = dtypeGet( tensor ).attr( k.type );
	details[ k.quantization ] = quantization;
	details[ k.quantization_parameters ] = quantParams;
	details[ k.sparsity_parameters ] = py::dict();
	return details;
}

std::string errorTextGet( const py::error_already_set &e )
{
	py::gil_scoped_acquire gil;
	try
	{
		std::string text;
		const py::list lines = py::module_::import( "traceback" ).attr( "format_exception_only" )( e.type(), e.value() );
		for( const auto &line : lines )
			text += line.cast< std::string >();
		while( !text.empty() && text.back() == '\n' )
			text.pop_back();
		return text;
	}
	catch( const std::exception & )
	{
		return e.what();
	}
}

}  // namespace KXPython

namespace KXPython
{

namespace
{

// `text` decoded strictly; null, with no error left set, when it is not UTF-8.
PyObject *utf8Decode( const std::string &text )
{
	PyObject *s = PyUnicode_DecodeUTF8( text.data(), static_cast< Py_ssize_t >( text.size() ), nullptr );
	if( s == nullptr )
		PyErr_Clear();
	return s;
}

// Text from a peer may hold bytes that are not UTF-8: they are replaced, as in error texts, so that
// the result still reaches its consumer.
py::str utf8Repaired( const std::string &text )
{
	const std::string repaired = KX::ErrorHandling::utf8Repair( text );
	PyObject *s = PyUnicode_DecodeUTF8( repaired.data(), static_cast< Py_ssize_t >( repaired.size() ), nullptr );
	if( s == nullptr )
		throw py::error_already_set();
	return py::reinterpret_steal< py::str >( s );
}

py::str utf8Str( const std::string &text )
{
	PyObject *s = utf8Decode( text );
	if( s == nullptr )
		return utf8Repaired( text );
	return py::reinterpret_steal< py::str >( s );
}

// The entries of `object` from `first` on, the first key of which is not UTF-8, added to `dict`.
// Bad keys are repaired as all text is, unless that repeats another key of the object: such a key
// is decoded with "surrogateescape" instead, its bad bytes as U+DC80..U+DCFF, which neither valid
// nor repaired text holds, so that no two keys merge and the key's bytes can be had back. Kept
// out of line, off the path of valid keys.
[[gnu::cold, gnu::noinline]] void repairedKeysAdd( py::dict &dict, const KX::json &object, KX::json::const_iterator first )
{
	std::vector< py::object > keys;
	py::set valid;  // the valid keys still to come
	for( auto it = first; it != object.end(); ++it )
	{
		keys.push_back( py::reinterpret_steal< py::object >( utf8Decode( it.key() ) ) );
		if( keys.back() )
			valid.add( keys.back() );
	}
	size_t i = 0;
	for( auto it = first; it != object.end(); ++it, ++i )
	{
		const std::string &text = it.key();
		py::object key = std::move( keys[ i ] );
		if( !key )
		{
			key = utf8Repaired( text );
			if( dict.contains( key ) || valid.contains( key ) )
			{
				key = py::reinterpret_steal< py::object >(
					PyUnicode_DecodeUTF8( text.data(), static_cast< Py_ssize_t >( text.size() ), "surrogateescape" ) );
				if( !key )
					throw py::error_already_set();
			}
		}
		dict[ std::move( key ) ] = json2pyobject( it.value(), object );
	}
}

// A float of integral value as the Part's rule wants it: an int while it fits 64 signed bits,
// else (infinite, or 2^63 and beyond) a float.
py::object numberConvert( double v )
{
	constexpr double kExact = 4503599627370496.0;  // 2^52
	constexpr double kSigned = 9223372036854775808.0;  // 2^63
	const double magnitude = std::fabs( v );
	const bool integral = magnitude < kExact ? v == std::floor( v ) : !std::isnan( v );
	if( integral && magnitude < kSigned )
		return py::reinterpret_steal< py::object >( PyLong_FromLongLong( static_cast< long long >( v ) ) );
	return py::float_( v );
}

// The binary as an array of the descriptor's "type" and "shape"; its size must match exactly.
// Elements of undefined type are of numpy's void type, as wide as the binary gives each.
py::array tensorArrayCreate( const KX::json::binary_t &bytes, const KX::json &descriptor )
{
	const KX::TensorDataLayout layout = KX::JsonHelper::tensorDataBytesCheck( descriptor, bytes.size() );
	const std::vector< py::ssize_t > dims( layout.shape.begin(), layout.shape.end() );
	const py::dtype dtype = layout.type == KX_UNDEFINED ? py::dtype( "V" + std::to_string( layout.itemSize ) )
														: py::dtype( KXType2Numpy( layout.type ) );
	py::array array( dtype, dims );
	if( !bytes.empty() )
		std::memcpy( array.mutable_data(), bytes.data(), bytes.size() );
	return array;
}

}  // namespace

py::object json2pyobject( const KX::json &value, const KX::json &descriptor )
{
	using value_t = KX::json::value_t;
	switch( value.type() )
	{
	case value_t::null:
	case value_t::discarded:
		return py::none();
	case value_t::boolean:
		return py::bool_( value.get< bool >() );
	case value_t::string:
		return utf8Str( value.get_ref< const std::string & >() );
	case value_t::number_integer:
		return py::reinterpret_steal< py::object >( PyLong_FromLongLong( value.get< int64_t >() ) );
	case value_t::number_unsigned:
		return py::reinterpret_steal< py::object >( PyLong_FromUnsignedLongLong( value.get< uint64_t >() ) );
	case value_t::number_float:
		return numberConvert( value.get< double >() );
	case value_t::array:
	{
		py::list list( value.size() );
		size_t i = 0;
		for( const auto &element : value )
			list[ i++ ] = json2pyobject( element, value );
		return std::move( list );
	}
	case value_t::object:
	{
		py::dict dict;
		for( auto it = value.begin(); it != value.end(); ++it )
		{
			auto key = py::reinterpret_steal< py::str >( utf8Decode( it.key() ) );
			if( !key )
			{
				repairedKeysAdd( dict, value, it );
				break;
			}
			dict[ std::move( key ) ] = json2pyobject( it.value(), value );
		}
		return std::move( dict );
	}
	case value_t::binary:
	{
		const auto &bytes = value.get_binary();
		if( descriptor.is_object() && descriptor.contains( "shape" ) && descriptor.contains( "type" ) )
			return tensorArrayCreate( bytes, descriptor );
		py::array_t< uint8_t > array( static_cast< py::ssize_t >( bytes.size() ) );
		if( !bytes.empty() )
			std::memcpy( array.mutable_data(), bytes.data(), bytes.size() );
		return std::move( array );
	}
	}
	return py::none();
}

std::string inferenceErrorCheck( py::handle result )
{
	if( !PyDict_Check( result.ptr() ) )
		return "";
	// Compared as they are: a key with no UTF-8 form (one that kept its bad bytes) is another key.
	const auto keyIs = []( py::handle key, const char *name ) {
		return PyUnicode_CompareWithASCIIString( py::str( key ).ptr(), name ) == 0;
	};
	const auto dict = py::reinterpret_borrow< py::dict >( result );
	for( const auto &item : dict )
	{
		if( !keyIs( item.first, "success" ) )
			continue;
		if( !PyBool_Check( item.second.ptr() ) || item.second.ptr() != Py_False )
			return "";
		for( const auto &entry : dict )
			if( keyIs( entry.first, "msg" ) && PyUnicode_Check( entry.second.ptr() ) )
				return entry.second.cast< std::string >();
		return "Unspecified error";
	}
	return "";
}

}  // namespace KXPython
