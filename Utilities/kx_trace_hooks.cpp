#include "Utilities/kx_trace_hooks.h"

namespace KX
{
namespace ErrorHandling
{

// Stand-in until the tracing facility exists: records are dropped.
void traceErrorRecord( const char *, const std::string & ) noexcept
{
}

}  // namespace ErrorHandling
}  // namespace KX
