// Entry of module Zentrik. The interpreter version check ("Python version mismatch: ...")
// is made by the module definition macro against the interpreter the module was built for.
#include <pybind11/pybind11.h>

#include <pybind11_json/pybind11_json.hpp>

#include "Core/Python/kx_async_runtime_python.h"
#include "Core/Serving/kx_core_runtime_async.h"
#include "Core/Runtime/kx_resource_allocator.h"
#include "Core/Python/kx_server_python.h"
#include "Utilities/kx_fork_guard.h"
#include "Utilities/kx_model_params_python.h"
#include "Utilities/Python/kx_python_helpers.h"

namespace py = pybind11;

PYBIND11_MODULE( Zentrik, m )
{
	KX::ForkGuard::objectsMake();
	m.def( "check_error", &KXPython::inferenceErrorCheck, "Check given inference response for run-time errors" );
	m.def(
		"system_info", []() { return KX::CoreResourceAllocator::instance().systemInfo(); },
		"Return host system information dictionary" );
	m.def( "trace_manage", &KX::CoreRuntimeAsync::traceManage, "Tracing facility management" );

	KXPython::ModelParamsClass modelParams( m, "ModelParams", py::module_local() );
	KXPython::modelParamsPybindDefinitionCreate( modelParams );
	KXPython::asyncRuntimePybindDefinitionCreate( m );
	KXPython::serverPybindDefinitionCreate( m );
}
