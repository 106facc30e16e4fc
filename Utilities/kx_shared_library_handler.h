// The plug-in loader's record of one loaded plug-in library.
#pragma once

namespace KX
{

struct SharedLibraryHandler
{
	void *handle = nullptr;      // as dlopen returned it; null when no library is loaded
	const char *path = nullptr;  // the path the library was opened from; "" when detaching
};

}  // namespace KX
