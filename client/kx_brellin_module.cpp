// Entry of module Brellin, the AI-server client.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE( Brellin, m )
{
	(void)m;
}
