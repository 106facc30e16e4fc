// Test-only Python module: runs pre- and post-processing on tensors given from Python, drives
// this module's own resource allocator (device types, device locks, agents) and the model zoo
// keeper, and gives the interpreter lock up as the modules do. Tensors cross as dicts {"id",
// "name", "shape", "type" (KXType name), "quantization": {"axis", "scale", "zero"}, "data"
// (bytes)}. Errors reach Python as RuntimeError.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11_json/pybind11_json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_base.h"
#include "Core/PrePostProcessors/kx_preprocess_base.h"
#include "Core/Serving/kx_core_runtime_async.h"
#include "Core/ModelZoo/kx_model_zoo_cloud.h"
#include "Core/ModelZoo/kx_model_zoo_keeper.h"
#include "Core/ModelZoo/kx_model_zoo_local.h"
#include "Core/Runtime/kx_resource_allocator.h"
#include "Core/Runtime/kx_task_runner.h"
#include "Utilities/kx_model_params.h"
#include "Utilities/kx_json_helper.h"
#include "Utilities/Python/kx_python_helpers.h"
#include "Utilities/Python/kx_python_threads.h"
#include "Utilities/kx_tensor_structs.h"

namespace py = pybind11;

namespace
{

// Copies a tensor into Python objects, so the dict stays valid after the tensor is gone. It
// creates Python objects and therefore needs the interpreter lock. tensorFromDict reads the same
// keys back.
py::dict tensorToDict( const KX::BasicTensor &t )
{
	// Two parallel lists: entry i of both comes from the same quantization pair, which is how
	// tensorFromDict joins them again.
	py::list scales, zeros;
	for( const auto &e : t.quant_params().quant_params() )
	{
		scales.append( e.scale );
		zeros.append( e.zero );
	}
	py::dict quant;
	quant[ "axis" ] = t.quant_params().m_axis;
	quant[ "scale" ] = scales;
	quant[ "zero" ] = zeros;

	py::dict d;
	d[ "id" ] = t.id();
	d[ "name" ] = t.name();
	d[ "shape" ] = t.shape();
	d[ "type" ] = KXType2String( t.dataTypeGet() );
	d[ "quantization" ] = quant;
	// A tensor without a buffer gives empty bytes, whatever its byte_size says, so no length is
	// ever read from a null pointer.
	d[ "data" ] = py::bytes( static_cast< const char * >( t.data() ), t.data() ? t.byte_size() : 0 );
	return d;
}

// A frame as the core module makes it from a Python bytes object: an owned int8 byte tensor.
KX::BasicTensor frameFromBytes( const py::bytes &b )
{
	// Points into the bytes object and is not owned here. Passing a size pointer as well lets
	// frames contain zero bytes, which would otherwise be rejected.
	char *buffer = nullptr;
	Py_ssize_t size = 0;
	if( PyBytes_AsStringAndSize( b.ptr(), &buffer, &size ) != 0 )
		throw py::error_already_set();
	KX::BasicTensor t;
	// The shape is one-dimensional, just the byte count: 640 bytes give shape { 640 }, and an
	// empty object gives { 0 } and skips the copy.
	t.alloc< signed char >( 0, "", { static_cast< size_t >( size ) } );
	if( size > 0 )
		std::memcpy( t.data(), buffer, static_cast< size_t >( size ) );
	return t;
}

void preprocessRegister( py::module_ &m )
{
	m.def(
		"preprocess",
		[]( const std::string &paramsJson, const std::vector< py::bytes > &frames ) {
			const KX::json params = KX::JsonHelper::parse( paramsJson, KX_LOCATION );
			KX::Preprocess preprocess( params );
			// Frame order is kept, so frames[ i ] becomes input i of the pre-processor.
			KX::BasicTensorVector inputs;
			for( const auto &f : frames )
				inputs.push_back( frameFromBytes( f ) );
			py::list out;
			for( const auto &t : preprocess.forward( inputs ) )
				out.append( tensorToDict( t ) );
			return out;
		},
		py::arg( "params_json" ), py::arg( "frames" ),
		"Runs the pre-processor frame of the parameters on one frame (one bytes object per model input); "
		"returns the model input tensors as dicts." );
}

// A tensor from a dict of the form tensorToDict writes; "id", "name" and "quantization" are
// optional. "KX_UNDEFINED" makes a char tensor, as frames from sockets are.
KX::BasicTensor tensorFromDict( const py::dict &d )
{
	const std::string typeName = d[ "type" ].cast< std::string >();
	const KXType type = KX::Sting2KXType( typeName.c_str() );
	// KX_UNDEFINED is both a type a caller may ask for and the value taken here as "name not
	// known", so the text itself decides: only the literal name passes, and a misspelt one raises
	// ValueError.
	if( type == KX_UNDEFINED && typeName != "KX_UNDEFINED" )
		throw py::value_error( "unknown tensor type " + typeName );
	const int id = d.contains( "id" ) ? d[ "id" ].cast< int >() : 0;
	const std::string name = d.contains( "name" ) ? d[ "name" ].cast< std::string >() : std::string();
	const auto shape = d[ "shape" ].cast< std::vector< size_t > >();

	// Keeps its default values when the dict has no "quantization" entry.
	KX::BasicTensor::quant_params_t quant;
	if( d.contains( "quantization" ) )
	{
		const py::dict q = d[ "quantization" ].cast< py::dict >();
		const auto scales = q[ "scale" ].cast< std::vector< double > >();
		const auto zeros = q[ "zero" ].cast< std::vector< int64_t > >();
		// Checked before pairing, since the loop below indexes both lists by the length of scales.
		// Scales [0.5, 0.25] with zeros [0, 3] become the pairs { 0.5, 0 } and { 0.25, 3 }.
		if( scales.size() != zeros.size() )
			throw py::value_error( "quantization scale and zero differ in length" );
		quant.m_axis = q[ "axis" ].cast< int >();
		// Drops whatever a default-constructed object holds, so that the tensor ends up with
		// exactly the pairs of the dict.
		quant.m_scales.clear();
		for( size_t i = 0; i < scales.size(); i++ )
			quant.m_scales.push_back( { scales[ i ], zeros[ i ] } );
	}

	KX::BasicTensor t;
	// The undefined type takes the templated alloc, where the element type comes from char; other
	// types are passed at run time.
	if( type == KX_UNDEFINED )
		t.alloc< char >( id, name, shape, quant );
	else
		t.alloc( id, name, shape, type, quant );
	// The string takes the raw content of the bytes object, zero bytes included, with no text
	// decoding.
	const std::string data = d[ "data" ].cast< std::string >();
	// The size must match exactly before the copy, because the buffer was sized from shape and
	// type alone. Shape [2, 3] of a four-byte type needs 24 bytes; 23 or 25 raise ValueError
	// instead of leaving a gap or writing past the end.
	if( data.size() != t.byte_size() )
		throw py::value_error( "tensor data holds " + std::to_string( data.size() ) + " bytes, its shape and type need " +
			std::to_string( t.byte_size() ) );
	if( !data.empty() )
		std::memcpy( t.data(), data.data(), data.size() );
	return t;
}

void postprocessRegister( py::module_ &m )
{
	m.def(
		"postprocess",
		[]( const std::string &paramsJson, const std::vector< py::dict > &tensors ) {
			const KX::json params = KX::JsonHelper::parse( paramsJson, KX_LOCATION );
			KX::BasicTensorVector outputs;
			for( const auto &d : tensors )
				outputs.push_back( tensorFromDict( d ) );
			// The created post-processor is owned here and freed on return, also when LoadInput or
			// forward throws. The outputs vector is declared earlier and so outlives it.
			const std::unique_ptr< KX::Postprocess > postprocess( KX::Postprocess::createPostprocess( params ) );
			postprocess->LoadInput( outputs );
			return postprocess->forward().dump();
		},
		py::arg( "params_json" ), py::arg( "tensors" ),
		"Runs the post-processor of the parameters on one frame's output tensors (dicts as preprocess "
		"returns them); returns the JSON result as text." );
}

// A JSON value as Python objects; binary values become bytes.
py::object jsonToPython( const KX::json &j )
{
	switch( j.type() )
	{
	case KX::json::value_t::null:
		return py::none();
	case KX::json::value_t::boolean:
		return py::bool_( j.get< bool >() );
	case KX::json::value_t::number_integer:
		return py::int_( j.get< int64_t >() );
	// Kept apart from the signed case: 18446744073709551615 read as int64_t would reach Python as
	// -1.
	case KX::json::value_t::number_unsigned:
		return py::int_( j.get< uint64_t >() );
	case KX::json::value_t::number_float:
		return py::float_( j.get< double >() );
	case KX::json::value_t::string:
		return py::str( j.get_ref< const std::string & >() );
	case KX::json::value_t::binary:
	{
		const auto &b = j.get_binary();
		return py::bytes( reinterpret_cast< const char * >( b.data() ), b.size() );
	}
	case KX::json::value_t::array:
	{
		py::list out;
		for( const auto &e : j )
			out.append( jsonToPython( e ) );
		return out;
	}
	// Objects end up here, the other types being handled above. Keys are turned into Python
	// strings and values converted recursively.
	default:
	{
		py::dict out;
		for( const auto &e : j.items() )
			out[ py::str( e.key() ) ] = jsonToPython( e.value() );
		return out;
	}
	}
}

void runInferenceRegister( py::module_ &m )
{
	m.def(
		"run_inference",
		[]( const std::string &paramsJson, const std::vector< std::string > &files, size_t threads ) {
			// Declared outside the inner block so the results survive it: the run fills plain C++
			// values without the interpreter lock, and the conversion to Python starts only once
			// the block's end has taken the lock back.
			std::vector< KX::json > results;
			{
				// The pipeline's threads may need the interpreter (Python post-processors): released
				// the modules' way, which starts the threads their starts need.
				KXPython::GilRelease release;
				results = KX::CoreTaskRunner::runInference( paramsJson, files, threads );
			}
			py::list out;
			for( const auto &r : results )
				out.append( jsonToPython( r ) );
			return out;
		},
		py::arg( "params_json" ), py::arg( "files" ), py::arg( "threads" ),
		"Runs the model over the files (one per model input) through the task runner; returns the results "
		"in frame order. A failed frame raises RuntimeError." );
	m.def(
		"core_runtime_async_run",
		[]( const std::string &paramsJson, const py::bytes &frame, int count, size_t depth ) {
			// Made before the lock is given up, because it reads the Python bytes object.
			const KX::BasicTensor tensor = frameFromBytes( frame );
			// Lasts until the lambda exits. An exception thrown below also unwinds through it, so
			// the lock is held again when pybind11 turns the exception or the returned number into
			// a Python object.
			KXPython::GilRelease release;
			// Atomic because results may be delivered on another thread. It is declared before the
			// runtime, whose callback refers to it, so it outlives that callback.
			std::atomic< int > delivered{ 0 };
			// The clock starts before the runtime is built and is read after the inner block has
			// destroyed it, so both are part of the time.
			const auto start = std::chrono::steady_clock::now();
			{
				KX::CoreRuntimeAsync runtime(
					paramsJson, [ &delivered ]( KX::json &&, const std::string & ) { delivered++; }, depth, false,
					180000 );
				for( int i = 0; i < count; i++ )
				{
					KX::BasicTensorVector inputs{ tensor };
					runtime.predict( inputs, "" );
				}
				// Must come before the count is compared with delivered; otherwise results still
				// under way would be reported as missing.
				runtime.wait();
			}
			const std::chrono::duration< double > took = std::chrono::steady_clock::now() - start;
			if( delivered != count )
				throw std::runtime_error( "core_runtime_async_run: results missing" );
			return took.count();
		},
		py::arg( "params_json" ), py::arg( "frame" ), py::arg( "count" ), py::arg( "depth" ),
		"Posts the frame count times through KX::CoreRuntimeAsync with an empty callback and waits for every "
		"result; returns the seconds taken, the runtime's creation and destruction included." );
}

// The keeper's zoo, rescanned the first time the probe hands it out (a failed rescan is retried).
template< typename ZooPtr >
ZooPtr zooScanned( ZooPtr zoo )
{
	// These statics belong to one instantiation, so zoos handed out through the same pointer type
	// share one mutex and one set. The mutex stays locked during the rescan: a second caller waits
	// for it to finish instead of getting a zoo that is not scanned yet.
	static std::mutex scannedMutex;
	static std::set< const void * > scanned;
	std::lock_guard< std::mutex > lock( scannedMutex );
	if( !scanned.count( zoo.get() ) )
	{
		zoo->rescanModelZooDir();
		// Reached only when the rescan did not throw, which is what leaves a failed zoo unmarked
		// for the next call.
		scanned.insert( zoo.get() );
	}
	return zoo;
}

void zooRegister( py::module_ &m )
{
	m.def(
		"zoo_list",
		[]( const std::string &folder ) {
			std::vector< KX::json > list;
			{
				// Covers the wait for the scan mutex too. Holding the interpreter lock there would
				// stall other Python threads while one of them rescans.
				py::gil_scoped_release release;
				list = zooScanned( KX::ModelZooKeeper::instance().localZooGet( folder ) )->modelListGet();
			}
			py::list out;
			for( const auto &entry : list )
				out.append( pyjson::from_json( entry ) );
			return out;
		},
		py::arg( "folder" ), "The model list of the keeper's local zoo of the folder." );

	m.def(
		"zoo_resolve",
		[]( const std::string &requestJson, const std::string &folder, int port, bool remote ) {
			KX::json resolved;
			{
				// The arguments are already C++ values, so parsing, both scans and the resolving
				// run without the interpreter lock; only from_json, after the block, needs it.
				py::gil_scoped_release release;
				const KX::json request = KX::JsonHelper::parse( requestJson, KX_LOCATION );
				auto &keeper = KX::ModelZooKeeper::instance();
				auto localZoo = zooScanned( keeper.localZooGet( folder ) );
				auto cloudZoo = zooScanned( keeper.cloudZooGet( port ) );
				// The flag is inverted on the way: remote = true passes false as the last
				// argument.
				resolved = KX::ModelZooKeeper::modelInfoGet( request, localZoo, cloudZoo, !remote ).jsonGet();
			}
			return pyjson::from_json( resolved );
		},
		py::arg( "request_json" ), py::arg( "folder" ), py::arg( "port" ), py::arg( "remote" ),
		"Resolves a model request through the keeper's zoos of the folder and port; remote marks a "
		"peer that is not on this host. Returns the parameter collection." );

	m.def(
		"zoo_manage",
		[]( const std::string &argsJson ) {
			// Nothing in the body touches a Python object, so the lock can stay released until the
			// return.
			py::gil_scoped_release release;
			KX::ModelZooKeeper::instance().zooManage( KX::JsonHelper::parse( argsJson, KX_LOCATION ) );
		},
		py::arg( "args_json" ), "Runs the zoo management command with the arguments." );
}

void allocatorRegister( py::module_ &m )
{
	using KX::CoreResourceAllocator;
	using KX::DeviceTypeIndex;
	// Waits for devices, so the interpreter lock is released around it.
	m.def(
		"system_info",
		[] {
			KX::json info;
			{
				py::gil_scoped_release release;
				info = CoreResourceAllocator::instance().systemInfo();
			}
			// This conversion creates Python objects through pybind11_json, hence its place after
			// the released block.
			return py::object( info );
		},
		"The system information document of this module's resource allocator." );
	m.def(
		"device_type_index",
		[]( const std::string &agent, const std::string &deviceType ) {
			py::gil_scoped_release release;
			return CoreResourceAllocator::instance().deviceTypeFromName( agent, deviceType ).index;
		},
		py::arg( "agent" ), py::arg( "device_type" ),
		"Index of the device type in the allocator's table; the table size when there is none." );
	m.def(
		"device_lock",
		[]( size_t index, uint64_t mask, double timeoutMs ) {
			// Needed for progress, not just speed: the thread holding a device may be a Python
			// thread that has to run device_unlock. With the interpreter lock kept here it could
			// not, and this wait would last until the timeout.
			py::gil_scoped_release release;
			return CoreResourceAllocator::instance().deviceLock( DeviceTypeIndex{ index }, mask, timeoutMs );
		},
		py::arg( "index" ), py::arg( "mask" ), py::arg( "timeout_ms" ),
		"Locks the devices of the mask for the calling thread; False when one was not obtained in time." );
	m.def(
		"device_unlock",
		[]( size_t index, uint64_t mask ) {
			// Releasing the interpreter lock does not change threads, so a device_lock and a
			// device_unlock called from one Python thread reach the allocator from the same native
			// thread.
			py::gil_scoped_release release;
			CoreResourceAllocator::instance().deviceUnlock( DeviceTypeIndex{ index }, mask );
		},
		py::arg( "index" ), py::arg( "mask" ), "Releases the devices of the mask held by the calling thread." );
	m.def(
		"agent_create",
		[]( size_t index, const std::string &modelPath ) {
			py::gil_scoped_release release;
			// Declared after the lock release and so destroyed before it: the agent is freed while
			// the interpreter lock is still given up.
			const std::unique_ptr< KX::RuntimeAgentIf > agent(
				CoreResourceAllocator::instance().createRuntimeAgent( DeviceTypeIndex{ index }, modelPath ) );
			return agent->getModelName();
		},
		py::arg( "index" ), py::arg( "model_path" ),
		"Creates a runtime agent for the model, returns its model name and frees it." );
}

void releaseRegister( py::module_ &m )
{
	m.def(
		"released_sleep",
		[]( int ms ) {
			// Uses the same release class as run_inference and not pybind11's own, so a test can
			// observe that class alone, without a model.
			KXPython::GilRelease release;
			std::this_thread::sleep_for( std::chrono::milliseconds( ms ) );
		},
		py::arg( "ms" ), "Sleeps with the interpreter lock given up the way the modules' waiting calls give it up." );
}

}  // namespace

PYBIND11_MODULE( kxprobe, m )
{
	m.doc() = "Test probe: pre- and post-processing, the resource allocator, the model zoos and the interpreter lock release driven from Python";
	// The library's threads that call into Python (a Python post-processor's) are started through CPython.
	KXPython::threadsInstall();
	// The register functions only add their definitions to the module and share no state, so their
	// order does not matter.
	preprocessRegister( m );
	postprocessRegister( m );
	allocatorRegister( m );
	runInferenceRegister( m );
	zooRegister( m );
	releaseRegister( m );
}
