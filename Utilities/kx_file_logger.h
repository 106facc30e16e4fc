// The module's error log: one file per process in the "traces/" folder, opened on first use.
#pragma once

#include <fstream>
#include <mutex>
#include <string>

namespace KX
{

class FileLogger
{
public:
	// The module's logger, built on first call.
	static FileLogger &get_FileLogger();

	// (Re)opens the log on a freshly chosen file, locks it, writes the header; true when ready.
	bool clear();

	// printf-style append, opening the log first if never tried; true when written and good.
	// Text beyond 2047 characters is cut.
	bool _log( const char *format, ... ) __attribute__( ( format( printf, 2, 3 ) ) );

	// Path of the open log; "" before the first opening.
	std::string pathGet();

	~FileLogger();

private:
	FileLogger() = default;
	bool clearLocked();

	std::recursive_mutex m_logMutex;
	std::string m_fileName = "kx_log.txt";
	std::string m_path;
	std::ofstream m_stream;
	bool m_opened = false;
};

}  // namespace KX
