// The runtime test plug-in for benchmarks: the allocator loads plug-ins from the program's folder.
#pragma once

#include <string>

namespace kxbench
{

// Runs the program again from a temporary folder holding a link to it and a copy of the plug-in
// at `pluginPath`, which then offers `devices` devices of a type unique to the run ("T4Z/" +
// `prefix` + process id). Returns that type's name in the program run again, which removes the
// folder and the type's device locks at its exit; returns "" when the plug-in is missing or the
// folder cannot be made (the program goes on without the plug-in).
std::string pluginFolderEnter( char **argv, const std::string &pluginPath, const std::string &prefix, int devices );

}  // namespace kxbench
