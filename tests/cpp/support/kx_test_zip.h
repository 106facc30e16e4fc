// Writing zip archives for tests.
#pragma once

#include <string>
#include <vector>

namespace kxtest
{

enum class Kind { File, StoredFile, Folder, Link };

struct Entry
{
	std::string name;
	std::string content;  // a link's target
	Kind kind = Kind::File;
};

// Writes a zip archive of the entries, in order; throws std::runtime_error on failure.
void zipWrite( const std::string &path, const std::vector< Entry > &entries );

}  // namespace kxtest
