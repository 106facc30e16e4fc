// Static file-system helpers: module and program location, the per-user data folder,
// per-process file naming with backups, file locks, folder size, whole-file reading.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace KX
{

class FileHelper
{
public:
	// Folder (with trailing "/") and stem of this module's file, or of the running program
	// when useProcess is set. Either pointer may be null.
	static void module_path( std::string *folder, std::string *stem, bool useProcess );

	// The path in generic form with a trailing "/"; "" for "".
	static std::string path_with_slash( const std::string &path );

	// The application data folder with a trailing "/", created when missing.
	static std::string appdata_kx_dir();

	// Full path of a file named after `name` in `dir` that no other process holds locked;
	// creates `dir`, moves an unheld previous file of that name to its ".bak" name.
	static std::string notUsedFileInDirBackupAndGet( const std::string &dir, const std::string &name );

	// Non-blocking exclusive advisory lock on the file behind an open stream; refusal ignored.
	static void lockFileStreamUnderlyingFileHandle( std::ofstream &stream );

	// Summed size of the regular files below `dir` (symbolic links not followed).
	static std::uint64_t dir_size( const std::string &dir );

	// Creates `dir` with its parents when nothing is there; true when it created it.
	static bool dir_create_if_not_exist( const std::string &dir );

	// The whole file; raises FileReadFailed "Error reading file <path>" when it cannot be opened.
	static std::string file2string( const std::string &path, bool binary = false );

	// ctime text of the current local time, ending in a line feed ("\n" alone if it cannot be had):
	// the time line of log and trace entries.
	static std::string timeLineGet();

	// Permission bits of the folders the system creates.
	static constexpr unsigned kDirMode = 0755;
};

}  // namespace KX
