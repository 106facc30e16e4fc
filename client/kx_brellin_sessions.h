// The Python session classes of module Brellin: AIModel and AIModelAsync.
#pragma once

#include <pybind11/pybind11.h>

namespace KXPython
{

// Registers "AIModel" and then "AIModelAsync" in `m`; ModelParams must be registered before.
void sessionClassesRegister( pybind11::module_ &m );

}  // namespace KXPython
