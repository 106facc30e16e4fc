/*
 * Appends printf-style text to a per-process log file that the first write opens. Writing,
 * reopening and reading the path share one recursive mutex, because _log may open the log and
 * opening it writes a header through _log again. The file buffer owns the descriptor and the
 * stream only borrows the buffer. A log that cannot be opened or written yields false.
 */
#include "Utilities/kx_file_logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "Utilities/kx_file_helper.h"
#include "Utilities/kx_fork_guard.h"

namespace KX
{

FileLogger &FileLogger::get_FileLogger()
{
	static FileLogger logger;
	// Registered once, after the logger exists: a fork then waits for a write in progress, and the
	// child gets the mutex unlocked.
	[[maybe_unused]] static const bool guarded = ForkGuard::mutexHold( logger.m_logMutex, ForkGuard::RankLogger );
	return logger;
}

FileLogger::~FileLogger()
{
	std::lock_guard< std::recursive_mutex > lock( m_logMutex );
	streamClose();
}

void FileLogger::streamClose()
{
	m_stream.flush();
	// Detached before the buffer is destroyed, so the stream never points at a dead one. A null
	// buffer also sets badbit, which attaching a real buffer clears.
	m_stream.rdbuf( nullptr );
	m_fileBuf.reset();
}

std::string FileLogger::pathGet()
{
	std::lock_guard< std::recursive_mutex > lock( m_logMutex );
	return m_path;
}

bool FileLogger::clear()
{
	std::lock_guard< std::recursive_mutex > lock( m_logMutex );
	return clearLocked();
}

bool FileLogger::clearLocked()
{
	streamClose();
	// Set before the attempt, so that a failed one counts as tried and the header's _log call does
	// not open again.
	m_opened = true;
	m_lastAttempt = std::chrono::steady_clock::now();
	try
	{
		m_path = FileHelper::notUsedFileInDirBackupAndGet( FileHelper::appdata_kx_dir() + "traces/", m_fileName );
	}
	catch( ... )
	{
		// A log that cannot be placed counts as one that cannot be opened: no error escapes
		// a report through the log.
		return false;
	}

	// Created or truncated without following a symbolic link planted at its name.
	const int fd = ::open( m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666 );
	if( fd < 0 )
		return false;
	::flock( fd, LOCK_EX | LOCK_NB );
	try
	{
		m_fileBuf = std::make_unique< __gnu_cxx::stdio_filebuf< char > >( fd, std::ios::out );
	}
	catch( ... )
	{
		::close( fd );
		return false;
	}
	m_stream.rdbuf( m_fileBuf.get() );
	if( !m_fileBuf->is_open() || !m_stream.good() )
	{
		streamClose();
		return false;
	}

	_log( "Started: %s ----------------------------------------\n", FileHelper::timeLineGet().c_str() );
	return true;
}

bool FileLogger::_log( const char *format, ... )
{
	std::lock_guard< std::recursive_mutex > lock( m_logMutex );
	// With a failure at 0 s, a call at 0.4 s returns false at once and one at 1 s tries again.
	if( !m_opened || ( !m_fileBuf && std::chrono::steady_clock::now() - m_lastAttempt >= kRetryInterval ) )
		clearLocked();
	if( !m_fileBuf || !m_stream.good() )
		return false;

	char buffer[ 2048 ];
	va_list args;
	va_start( args, format );
	const int n = vsnprintf( buffer, sizeof( buffer ), format, args );
	va_end( args );
	if( n <= 0 )
		return false;

	m_stream << buffer;
	m_stream.flush();
	return m_stream.good();
}

}  // namespace KX
