// Test-only Python module: runs pre- and post-processing on tensors given from Python.
// Tensors cross as dicts {"id", "name", "shape", "type" (KXType name), "quantization":
// {"axis", "scale", "zero"}, "data" (bytes)}. Errors reach Python as RuntimeError.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/PrePostProcessors/kx_preprocess_base.h"
#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_tensor_structs.h"

namespace py = pybind11;

namespace
{

py::dict tensorToDict( const KX::BasicTensor &t )
{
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
	d[ "data" ] = py::bytes( static_cast< const char * >( t.data() ), t.data() ? t.byte_size() : 0 );
	return d;
}

// A frame as the core module makes it from a Python bytes object: an owned int8 byte tensor.
KX::BasicTensor frameFromBytes( const py::bytes &b )
{
	char *buffer = nullptr;
	Py_ssize_t size = 0;
	if( PyBytes_AsStringAndSize( b.ptr(), &buffer, &size ) != 0 )
		throw py::error_already_set();
	KX::BasicTensor t;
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

}  // namespace

PYBIND11_MODULE( kxprobe, m )
{
	m.doc() = "Test probe: pre- and post-processing driven from Python";
	preprocessRegister( m );
}
