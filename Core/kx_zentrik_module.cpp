// Entry of module Zentrik. The interpreter version check ("Python version mismatch: ...")
// is made by the module definition macro against the interpreter the module was built for.
#include <pybind11/pybind11.h>

#include "Core/kx_server_python.h"
#include "Utilities/kx_model_params_python.h"

namespace py = pybind11;

PYBIND11_MODULE( Zentrik, m )
{
	KXPython::ModelParamsClass modelParams( m, "ModelParams", py::module_local() );
	KXPython::modelParamsPybindDefinitionCreate( modelParams );
	KXPython::serverPybindDefinitionCreate( m );
}
