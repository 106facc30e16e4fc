// Entry of module Brellin, the AI-server client. The interpreter version check ("Python version
// mismatch: ...") is made by the module definition macro against the interpreter it was built for.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pybind11_json/pybind11_json.hpp>

#include "Utilities/kx_fork_guard.h"
#include "Utilities/kx_model_params_python.h"
#include "Utilities/Python/kx_python_helpers.h"
#include "Utilities/kx_trace.h"
#include "client/kx_brellin_sessions.h"
#include "client/kx_client.h"
#include "client/kx_server_discovery.h"

// Groups of the HTTP client and its WebSocket connection, present from import on.
KX_TRACE_GROUP( BrellinHttp );
KX_TRACE_GROUP( easywsclient );

namespace py = pybind11;

namespace
{

// `function` as a call that runs with the interpreter lock given up.
template< typename Result, typename... Args >
auto released( Result ( *function )( Args... ) )
{
	// Args come from the function pointer, so the lambda has one fixed signature from which
	// pybind11 can work out the Python one. Arguments are converted before the lambda runs and the
	// result after it returns, both with the interpreter lock held; just the call to `function`
	// goes without it.
	return [ function ]( Args... args ) { return KXPython::releasedRun( [ & ] { return function( args... ); } ); };
}

}  // namespace

PYBIND11_MODULE( Brellin, m )
{
	// Runs before the first binding is defined, so no call from Python can come ahead of it.
	KX::ForkGuard::objectsMake();
	using KX::ModelInfo;
	using KX::ModelQuery;

	m.def( "get_version", &KX::versionGet, "Get API version" );
	// The lambda turns the out-parameter into a return value, which pybind11/stl.h makes a Python
	// list once the lock is held again. A failed request raises here, unlike in find_model.
	m.def(
		"get_modelzoo_list",
		[]( const std::string &server ) {
			return KXPython::releasedRun( [ & ] {
				std::vector< ModelInfo > list;
				KX::modelzooListGet( server, list );
				return list;
			} );
		},
		"Get list of available models in local model zoo" );
	// The result is a ModelInfo even when no model matches or the list cannot be fetched; its
	// empty name is the sign of that.
	m.def( "find_model", released( &KX::modelFind ), "Find a model matching a set of attributes in local model zoo" );
	m.def( "check_error", &KXPython::inferenceErrorCheck, "Check given AI server Json response for run-time errors" );
	m.def( "system_info", &KX::systemInfo, "Return host system information dictionary" );
	m.def( "trace_manage", &KX::traceManage, "Tracing facility management" );
	m.def( "zoo_manage", &KX::modelZooManage, "Model zoo management" );
	// The cast picks the overload that takes a server address; the bare name of an overloaded
	// function would be ambiguous here.
	m.def( "shutdown", py::overload_cast< const std::string & >( &KX::shutdown ), "Send shutdown request to AI server" );
	// A server that cannot be reached gives False instead of an exception, since serverPing
	// catches the failure.
	m.def( "ping", &KX::serverPing, "Ping server with an instantaneous command" );
	m.def( "detect_subnet_servers", released( &KX::detectSubnetServers ), "Scan the defined subnet for PELU servers" );
	// The py::arg names bind by position, so they must follow the parameter order of the C++
	// function.
	m.def( "detect_hostname_servers", released( &KX::detectHostnameServers ),
		"Scan the network for PELU servers with hostnames matching the prefix and range", py::arg( "pattern" ),
		py::arg( "range_start" ), py::arg( "range_end" ), py::arg( "numeral_width" ) = 3 );

	// Both copy hooks use the C++ copy constructor, and the deep copy leaves its memo unused.
	py::class_< ModelInfo >( m, "ModelInfo" )
		.def( py::init<>(), "ModelInfo constructor" )
		.def_readwrite( "id", &ModelInfo::id )
		.def_readwrite( "name", &ModelInfo::name )
		.def_readwrite( "W", &ModelInfo::W )
		.def_readwrite( "H", &ModelInfo::H )
		.def_readwrite( "C", &ModelInfo::C )
		.def_readwrite( "N", &ModelInfo::N )
		.def_readwrite( "device_type", &ModelInfo::device_type )
		.def_readwrite( "runtime_agent", &ModelInfo::runtime_agent )
		.def_readwrite( "model_quantized", &ModelInfo::model_quantized )
		.def_readwrite( "model_pruned", &ModelInfo::model_pruned )
		.def_readwrite( "input_type", &ModelInfo::input_type )
		.def_readwrite( "input_tensor_layout", &ModelInfo::input_tensor_layout )
		.def_readwrite( "input_color_space", &ModelInfo::input_color_space )
		.def_readwrite( "input_image_format", &ModelInfo::input_image_format )
		.def_readwrite( "input_raw_data_type", &ModelInfo::input_raw_data_type )
		// The getter's reference keeps its ModelInfo alive; the setter copies the collection in.
		.def_property(
			"extended_params", []( ModelInfo &self ) -> KX::ModelParamsWriter & { return self.extended_params; },
			[]( ModelInfo &self, const KX::ModelParamsWriter &params ) { self.extended_params = params; },
			py::return_value_policy::reference_internal )
		.def( "__repr__", &KX::modelInfoRepr )
		.def( "__copy__", []( const ModelInfo &self ) { return ModelInfo( self ); } )
		.def(
			"__deepcopy__", []( const ModelInfo &self, py::dict ) { return ModelInfo( self ); }, py::arg( "memo" ) );

	// Kept in a variable because the TriState enum below is registered inside this class.
	py::class_< ModelQuery > modelQuery( m, "ModelQuery" );
	// The flags arrive as int and their defaults are cast to int as well: a default is converted
	// to Python while def runs, when TriState is not registered yet. The attributes have the enum
	// type, so reading them needs the registration below.
	modelQuery
		.def( py::init( []( const std::string &model_name, const std::string &device_type,
							 const std::string &runtime_agent, int model_quantized, int model_pruned ) {
			// No range check: names cover 0 to 2, other values mean "don't care" when matching.
			return ModelQuery{ model_name, device_type, runtime_agent,
				static_cast< ModelQuery::TriState >( model_quantized ),
				static_cast< ModelQuery::TriState >( model_pruned ) };
		} ),
			"ModelQuery constructor with parameters", py::arg( "model_name" ) = "", py::arg( "device_type" ) = "",
			py::arg( "runtime_agent" ) = "", py::arg( "model_quantized" ) = int( ModelQuery::Dont_care ),
			py::arg( "model_pruned" ) = int( ModelQuery::Dont_care ) )
		.def_readwrite( "model_name", &ModelQuery::model_name )
		.def_readwrite( "device_type", &ModelQuery::device_type )
		.def_readwrite( "runtime_agent", &ModelQuery::runtime_agent )
		.def_readwrite( "model_quantized", &ModelQuery::model_quantized )
		.def_readwrite( "model_pruned", &ModelQuery::model_pruned )
		.def( "__repr__", &KX::modelQueryRepr );

	// export_values also puts the names on the module itself, so DetectionStatus.OK can be written
	// as Brellin.OK.
	py::enum_< KX::DetectionStatus >( m, "DetectionStatus" )
		.value( "OK", KX::OK )
		.value( "ProtocolMismatch", KX::ProtocolMismatch )
		.value( "HostAlive", KX::HostAlive )
		.export_values();

	// With modelQuery as the scope, the exported names land on the class, as in ModelQuery.Yes.
	py::enum_< ModelQuery::TriState >( modelQuery, "TriState" )
		.value( "Yes", ModelQuery::Yes )
		.value( "No", ModelQuery::No )
		.value( "Dont_care", ModelQuery::Dont_care )
		.export_values();

	// module_local keeps this registration private to the module, so another extension binding the
	// same C++ type does not clash with it.
	KXPython::ModelParamsClass modelParams( m, "ModelParams", py::module_local() );
	KXPython::modelParamsPybindDefinitionCreate( modelParams );

	// Stays after ModelParams: the session constructors have a default model_params that is cast
	// to Python during registration, and without the class that cast would raise and the import
	// fail.
	KXPython::sessionClassesRegister( m );
}
