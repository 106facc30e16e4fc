#include "Utilities/kx_file_logger.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "Utilities/kx_file_helper.h"

namespace KX
{

FileLogger &FileLogger::get_FileLogger()
{
	static FileLogger logger;
	return logger;
}

FileLogger::~FileLogger()
{
	std::lock_guard< std::recursive_mutex > lock( m_logMutex );
	if( m_stream.is_open() )
		m_stream.close();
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
	if( m_opened && m_stream.is_open() )
		m_stream.close();

	m_opened = true;
	try
	{
		m_path = FileHelper::notUsedFileInDirBackupAndGet( FileHelper::appdata_kx_dir() + "traces/", m_fileName );
	}
	catch( ... )
	{
		// A log that cannot be placed counts as one that cannot be opened: no error escapes
		// a report through the log.
		m_stream.setstate( std::ios::failbit );
		return false;
	}

	m_stream.open( m_path, std::ios::out | std::ios::trunc );
	if( m_stream.is_open() )
		m_stream.clear();
	else
		m_stream.setstate( std::ios::failbit );

	if( !m_stream.is_open() || !m_stream.good() )
		return false;

	FileHelper::lockFileStreamUnderlyingFileHandle( m_stream );

	_log( "Started: %s ----------------------------------------\n", FileHelper::timeLineGet().c_str() );
	return true;
}

bool FileLogger::_log( const char *format, ... )
{
	std::lock_guard< std::recursive_mutex > lock( m_logMutex );
	if( !m_opened )
		clearLocked();
	if( !m_stream.is_open() || !m_stream.good() )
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
