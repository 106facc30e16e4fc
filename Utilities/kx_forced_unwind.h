// The forced unwind with which the interpreter ends a thread that asks for its lock while it
// finalises: a catch-all on such a thread must let it through, or the process aborts.
#pragma once

#include <cxxabi.h>

// Put right before a `catch( ... )` on a thread that may take the interpreter lock.
#define KX_FORCED_UNWIND_PASS         \
	catch( abi::__forced_unwind & ) \
	{                                 \
		throw;                        \
	}
