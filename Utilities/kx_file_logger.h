// The module's error log: one file per process in the "traces/" folder, opened on first use.
#pragma once

#include <ext/stdio_filebuf.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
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

	// printf-style append, opening the log first if never tried, or trying again when the last
	// attempt failed at least kRetryInterval ago; true when written and good. Text beyond 2047
	// characters is cut.
	bool _log( const char *format, ... ) __attribute__( ( format( printf, 2, 3 ) ) );

	// Path of the open log; "" before the first opening.
	std::string pathGet();

	~FileLogger();

	// Least time between two attempts to open a log that could not be opened.
	static constexpr std::chrono::seconds kRetryInterval{ 1 };

private:
	FileLogger() = default;
	bool clearLocked();
	void streamClose();

	std::recursive_mutex m_logMutex;
	std::string m_fileName = "kx_log.txt";
	std::string m_path;
	std::unique_ptr< __gnu_cxx::stdio_filebuf< char > > m_fileBuf;  // owns the open log's descriptor
	std::ostream m_stream{ nullptr };
	bool m_opened = false;
	std::chrono::steady_clock::time_point m_lastAttempt;
};

}  // namespace KX
