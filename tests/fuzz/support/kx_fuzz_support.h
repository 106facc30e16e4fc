// Helpers shared by the fuzz targets: every target program runs with HOME in a fresh temporary
// folder (error log, traces, caches land there), removed when the program exits normally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kxfuzz
{

// The program's temporary HOME.
const std::string &homeDir();

// A new empty folder below HOME whose name starts with `tag`; throws std::runtime_error.
std::string tempDirMake( const std::string &tag );

// Removes `path` and everything below it; never throws.
void treeRemove( const std::string &path );

// Writes `size` bytes to the file `path` (replaced); throws std::runtime_error.
void fileWrite( const std::string &path, const uint8_t *data, size_t size );

}  // namespace kxfuzz
