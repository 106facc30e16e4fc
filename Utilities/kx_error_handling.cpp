/*
 * Builds the text of an error, repairs it to valid UTF-8, stores it in a bounded collection,
 * traces and logs it, and throws. errorAdd is the hub and takes its parts from type2tag, code2str
 * and location2str. warningAdd runs the same path but swallows the exception, while assertHandle
 * leaves the collection alone and returns. The collection is shared by all callers and locks its
 * own mutex when a record is added.
 */
#include "Utilities/kx_error_handling.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>

#include "Utilities/kx_file_helper.h"
#include "Utilities/kx_file_logger.h"
#include "Utilities/kx_fork_guard.h"
#include "Utilities/kx_trace_hooks.h"

namespace
{

// The message, with " : " and the text of the current errno when asked; errno is read first.
std::string exceptionText( const std::string &message, bool appendSystemError )
{
	if( !appendSystemError )
		return message;
	const int err = errno;
	return message + " : " + std::strerror( err );
}

}  // namespace

KXException::KXException( const std::string &message, bool appendSystemError )
	: m_message( KX::ErrorHandling::utf8Repair( exceptionText( message, appendSystemError ) ) )
{
}

KXException::~KXException() = default;

const char *KXException::what() const noexcept
{
	// The pointer is valid only as long as this exception object lives.
	return m_message.c_str();
}

namespace KX
{
namespace ErrorHandling
{

namespace
{

// Indexed by the numeric value of KXErrorID, so the entries must keep the order of the enum; 13,
// for instance, gives "File not found".
const char *const s_codeTexts[] = {
	"Success",
	"Success",
	"Functionality is not implemented",
	"Functionality is not supported",
	"Subsystem is not initialized",
	"Incorrect value of parameter",
	"Timeout detected",
	"Insufficient memory",
	"Operation failed",
	"Invalid address",
	"Incorrect value",
	"Resource access error",
	"Overflow is detected",
	"File not found",
	"Device not found",
	"Null pointer passed",
	"Inconsistent data structure",
	"Loading model failed",
	"File writing failure",
	"File reading failure",
	"File operation failed",
	"Parsing error",
	"Directory not found",
	"Device access error",
	"Device is busy",
	"Version is not supported",
	"Failure in compiler stage",
	"Failed to satisfy user-specified constraints",
	"Firmware load failed",
	"Incorrect API usage",
	"<continued>",
	"Execution failed",
	"OS error",
};

// The error log must never replace the error being reported.
void logNoThrow( const std::string &text ) noexcept
{
	try
	{
		KX::FileLogger::get_FileLogger()._log( "%s", text.c_str() );
	}
	catch( ... )
	{
	}
}

}  // namespace

void ErrorCollection::add( const ErrorRecord &record )
{
	std::lock_guard< std::mutex > lock( m_recordsMutex );
	if( m_records.size() > m_limit )
		m_records.pop_front();
	m_records.push_back( record );
	// Keeps the worst severity seen, even after the record that caused it has been dropped.
	if( static_cast< int >( record.type ) > m_highestType )
		m_highestType = static_cast< int >( record.type );
}

ErrorCollection &get_error_collection()
{
	static ErrorCollection collection;
	// A local static, so the mutex is registered once, after the collection that contains it has
	// been built.
	[[maybe_unused]] static const bool guarded =
		ForkGuard::mutexHold( collection.m_recordsMutex, ForkGuard::RankErrorRecords );
	return collection;
}

const char *code2str( KXErrorID id )
{
	const int v = static_cast< int >( id );
	if( v < 0 || v >= static_cast< int >( sizeof( s_codeTexts ) / sizeof( s_codeTexts[ 0 ] ) ) )
		return "";
	return s_codeTexts[ v ];
}

std::string utf8Repair( const std::string &text )
{
	static const char replacement[] = "\xEF\xBF\xBD";
	std::string out;
	out.reserve( text.size() );
	const size_t n = text.size();
	for( size_t i = 0; i < n; )
	{
		const unsigned char c = static_cast< unsigned char >( text[ i ] );
		if( c < 0x80 )
		{
			out += text[ i++ ];
			continue;
		}
		// Length of the sequence and the range of its second byte (no overlong forms, no
		// surrogates, nothing above U+10FFFF).
		size_t len = 0;
		unsigned char lo = 0x80, hi = 0xBF;
		if( c >= 0xC2 && c <= 0xDF )
			len = 2;
		else if( c >= 0xE0 && c <= 0xEF )
		{
			len = 3;
			// E0 needs a second byte from A0 up, since E0 80 80 would be an overlong form; ED
			// stops at 9F, since ED A0 begins the surrogates.
			lo = c == 0xE0 ? 0xA0 : 0x80;
			hi = c == 0xED ? 0x9F : 0xBF;
		}
		else if( c >= 0xF0 && c <= 0xF4 )
		{
			len = 4;
			// F0 90 begins U+10000, the first code point that needs four bytes, and F4 8F leads up
			// to U+10FFFF, the last one.
			lo = c == 0xF0 ? 0x90 : 0x80;
			hi = c == 0xF4 ? 0x8F : 0xBF;
		}
		// Counts the bytes that fit so far, the first included. For a byte that cannot start a
		// sequence len is 0, the loop is skipped and k stays 1, so the scan still moves on by one
		// byte.
		size_t k = 1;
		for( ; k < len && i + k < n; k++ )
		{
			const unsigned char d = static_cast< unsigned char >( text[ i + k ] );
			if( d < ( k == 1 ? lo : 0x80 ) || d > ( k == 1 ? hi : 0xBF ) )
				break;
		}
		// Example: E2 82 41 stops with k = 2 and len = 3, so E2 82 becomes one U+FFFD and 41 is
		// read next as a plain "A".
		if( len != 0 && k == len )
			out.append( text, i, len );
		else
			out += replacement;
		i += k;
	}
	return out;
}

const char *type2tag( ErrorType type )
{
	switch( type )
	{
	case ErrorType::Warning:
		return "[WARNING]";
	case ErrorType::Validation:
		return "[VALIDATION]";
	case ErrorType::Error:
		return "[ERROR]";
	case ErrorType::Critical:
		return "[CRITICAL]";
	}
	return "[ERROR]";
}

std::string location2str( const char *file, const char *line, const char *function )
{
	std::string path = file ? file : "";
	const auto slash = path.rfind( '/' );
	const std::string fileName = slash == std::string::npos ? path : path.substr( slash + 1 );

	// The parameter list is cut first, because a blank inside it would mislead the search for the
	// last blank: "void KX::f(int a)" becomes "void KX::f", then "KX::f".
	std::string fn = function ? function : "";
	const auto paren = fn.rfind( '(' );
	if( paren != std::string::npos )
		fn.resize( paren );
	const auto blank = fn.rfind( ' ' );
	if( blank != std::string::npos )
		fn = fn.substr( blank + 1 );

	return fileName + ": " + ( line ? line : "" ) + " [" + fn + "]";
}

void errorAdd( const char *file, const char *line, const char *function, ErrorType type, KXErrorID id,
	const std::string &rawMsg, const std::string &extra )
{
	const char *tag = type2tag( type );
	const std::string location = location2str( file, line, function );
	// Texts may quote outside bytes (a parser's "last read"); the record, trace, log and
	// exception carry valid UTF-8 only.
	const std::string msg = utf8Repair( rawMsg );

	std::string text;
	if( !extra.empty() )
		text = utf8Repair( extra ) + "...\n";
	text += tag;
	text += code2str( id );
	text += "\n" + msg + "\n" + location + "\n";

	// Validation errors skip only the collection; they are still traced, logged and thrown.
	if( type != ErrorType::Validation )
		get_error_collection().add( ErrorRecord{ text, id, type } );

	traceErrorRecord( tag, msg + " | " + location );
	// The time line ends in a newline, so the report starts on a line of its own.
	logNoThrow( FileHelper::timeLineGet() + text );

	// Thrown last, so the report is already stored and logged when a caller such as warningAdd
	// discards the exception.
	throw KXException( text, false );
}

void warningAdd( const char *file, const char *line, const char *function, KXErrorID id, const std::string &msg,
	const std::string &extra )
{
	// The catch takes whatever errorAdd raises, a failed allocation while building the text
	// included.
	try
	{
		errorAdd( file, line, function, ErrorType::Warning, id, msg, extra );
	}
	catch( ... )
	{
	}
}

void assertHandle( const char *file, const char *line, const char *function, const char *text, bool silent )
{
	if( silent )
		return;
	const std::string report =
		std::string( "Assertion failed: '" ) + ( text ? text : "" ) + "'. " + location2str( file, line, function );
	traceErrorRecord( "Assertion", report );
	logNoThrow( FileHelper::timeLineGet() + report + "\n\n" );
	std::cout << report << '\n';
}

}  // namespace ErrorHandling
}  // namespace KX
