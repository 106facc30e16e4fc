#include "Utilities/kx_trace_hooks.h"

#include "Utilities/kx_trace_share.h"

namespace KX
{
namespace ErrorHandling
{

void traceErrorRecord( const char *name, const std::string &text ) noexcept
{
	try
	{
		// The text goes in as data, so "%" in it stays as it is.
		manageTracingFacility( nullptr )->tracePrintfDo(
			KXTrace::TracingFacility::TypeMessage, name, 0, "%s", text.c_str() );
	}
	catch( ... )
	{
		// Tracing never replaces the error being reported.
	}
}

}  // namespace ErrorHandling
}  // namespace KX
