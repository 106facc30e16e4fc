#include "kx_embedded_python.h"

#include <cstdlib>
#include <string>

namespace kxtest
{

void embeddedPythonPrepare()
{
	::setenv( "PYTHONHOME", KX_EMBED_PYTHON_HOME, 1 );
	std::string path = KX_EMBED_PYTHON_PATH;
	if( const char *old = std::getenv( "PYTHONPATH" ) )
		if( *old != '\0' )
			path += std::string( ":" ) + old;
	::setenv( "PYTHONPATH", path.c_str(), 1 );
#if defined( __SANITIZE_ADDRESS__ )
	// Python objects in malloc'd memory, where LeakSanitizer sees what they reference.
	::setenv( "PYTHONMALLOC", "malloc", 1 );
#endif
}

}  // namespace kxtest

#if defined( __SANITIZE_ADDRESS__ )
// The embedded interpreter is never finalised: what it allocated itself stays at exit.
extern "C" __attribute__( ( visibility( "default" ) ) ) const char *__lsan_default_suppressions()
{
	return "leak:libpython3\n";
}

// The interpreter puts an alternate signal stack of its own on the thread that starts it;
// AddressSanitizer, owning that stack otherwise, would unmap it when the thread ends.
extern "C" __attribute__( ( visibility( "default" ) ) ) const char *__asan_default_options()
{
	return "use_sigaltstack=0";
}
#endif
