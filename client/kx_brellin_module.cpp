// Entry of module Brellin, the AI-server client.
#include <pybind11/pybind11.h>

#include "Utilities/kx_model_params_python.h"

namespace py = pybind11;

PYBIND11_MODULE( Brellin, m )
{
	KXPython::ModelParamsClass modelParams( m, "ModelParams", py::module_local() );
	KXPython::modelParamsPybindDefinitionCreate( modelParams );
}
