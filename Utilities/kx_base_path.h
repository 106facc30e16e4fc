// The base folder against which relative paths of the configuration are taken, and the
// location of the optional configuration file "kx.json".
#pragma once

#include <mutex>
#include <string>

namespace KX
{

class BasePath
{
public:
	// The base folder with a trailing "/", deduced on the first successful call and kept for
	// the rest of the process; a deduction that raises is tried again on the next call.
	static std::string basePathGet();

	// Works the base folder out afresh: "base_path" of "kx.json", else the environment
	// variable "kx_base_path", else the current folder (or the development root above it).
	static std::string deduce();

	// Whether "kx.json" exists beside the running program, else in the current folder;
	// `path` (may be null) receives the path looked at last.
	static bool configFileGet( std::string *path );

	// The base folder for the current folder `cwd`: the development root when `cwd` is that
	// folder or lies below it, else `cwd`; both with a trailing "/". An empty root is off.
	static std::string currentFolderBase( const std::string &cwd, const std::string &devRoot );

private:
	static std::string m_basePath;
	static std::mutex m_initialization_mutex;
	// The mutex held across every fork; registered at load, as no thread can fork around that.
	static const bool m_initializationGuarded;
};

}  // namespace KX
