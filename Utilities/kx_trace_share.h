// Sharing the tracing facility: the module's facility and its substitute, registration of trace
// groups at load, and the hand-over of the facility to a plug-in library.
#pragma once

#include <cstdint>

#include "Utilities/kx_shared_library_handler.h"
#include "Utilities/kx_trace_facility.h"

// With null: the facility in use (the substitute when one is installed, else the module's own,
// created on the first call). With a facility: installs it as the substitute. With the pointer
// whose bits are all set: removes the substitute. Returns the facility in use before the call.
extern "C" __attribute__( ( visibility( "default" ) ) ) KXTrace::TracingFacility *manageTracingFacility(
	KXTrace::TracingFacility *facility );

namespace KXTrace
{

// The argument of manageTracingFacility that removes the substitute.
inline TracingFacility *facilityRemoveMarker()
{
	return reinterpret_cast< TracingFacility * >( ~std::uintptr_t( 0 ) );
}

// Registers a group with the facility in use, once per module (`registered` is the module's flag).
// Runs in static initialisers: never throws.
bool traceGroupRegister( unsigned *level, bool *registered, const char *name );

}  // namespace KXTrace

namespace KX
{

// Attaches a loaded plug-in to this module's facility (attach true: the plug-in traces here and its
// groups join this registry) or detaches it before the library is closed (its records are written
// out first, its groups leave the registry and it gets its own facility back).
void tracingConfigure( SharedLibraryHandler &library, bool attach );

}  // namespace KX
