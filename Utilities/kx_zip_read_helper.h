// Extraction of the file entries of a zip archive into one folder (stored and deflated entries).
#pragma once

#include <string>

struct zip;

namespace KX
{

class ZipReadHelper
{
public:
	// Opens the archive; raises FileReadFailed "Error opening .zip archive '<path>' for reading
	// (error code <n>)" with the zip library's error code.
	explicit ZipReadHelper( const std::string &archive );
	~ZipReadHelper();
	ZipReadHelper( const ZipReadHelper & ) = delete;
	ZipReadHelper &operator=( const ZipReadHelper & ) = delete;

	// Writes every file entry to `dir` under the last component of its name (the folders of the
	// archive are not reproduced; a later entry of the same name wins). Folder entries, symbolic
	// links and names whose last component is empty, "." or ".." are skipped; a symbolic link at
	// a destination is replaced, never followed. Raises FileReadFailed "Error extracting files
	// from .zip archive '<path>' to '<dir>' (error code <n>)" on the first failure; what was
	// written before it stays.
	void extractFilesTo( const std::string &dir );

private:
	// Writes entry `index` to `dest`; the zip library's error code, 0 on success.
	int entrySave( unsigned long long index, const std::string &dest );

	std::string m_archive;
	struct zip *m_zip = nullptr;
};

}  // namespace KX
