/*
 * Gives the soft macros a reporting function that returns, where the ordinary macros use the
 * throwing errorAdd.
 */
#include "Utilities/kx_assert.h"

namespace KX
{

void assertHandleCallAdapter( const char *file, const char *line, const char *function, ErrorType, KXErrorID,
	const std::string &msg, const std::string & )
{
	ErrorHandling::assertHandle( file, line, function, msg.c_str(), false );
}

}  // namespace KX
