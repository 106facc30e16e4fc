// The Python class ModelParams, defined once for every module that registers it.
#pragma once

#include <type_traits>

#include <pybind11/pybind11.h>

#include "Utilities/kx_model_params.h"

namespace KXPython
{

using ModelParamsClass = pybind11::class_< KX::ModelParamsWriter >;

// Adds the members of ModelParams to cls: __init__, dirty, __copy__, __deepcopy__, __dir__,
// __str__ and one property per parameter, in table order.
void modelParamsMembersAdd( ModelParamsClass &cls );

// Adds every member of ModelParams to a class object created for KX::ModelParamsWriter
// (the module creates it, module-local); creates nothing else and keeps no state.
template< typename PyClass >
void modelParamsPybindDefinitionCreate( PyClass &cls )
{
	static_assert( std::is_same< typename PyClass::type, KX::ModelParamsWriter >::value,
		"ModelParams binds KX::ModelParamsWriter" );
	auto target = pybind11::reinterpret_borrow< ModelParamsClass >( cls );
	modelParamsMembersAdd( target );
}

}  // namespace KXPython
