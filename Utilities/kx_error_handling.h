// Error identifiers, severities, the system's exception and the error handler.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>

#define KX_STRINGIFY_IMPL( x ) #x
#define KX_STRINGIFY( x ) KX_STRINGIFY_IMPL( x )

// The caller's source location as errorAdd, warningAdd and the assertion helpers take it:
// file path, line number as text, full function signature.
#define KX_LOCATION __FILE__, KX_STRINGIFY( __LINE__ ), __PRETTY_FUNCTION__

// The system's exception; what() is the full error text.
class KXException : public std::exception
{
public:
	// Appends " : " and strerror(errno) when appendSystemError is set; invalid UTF-8 is replaced
	// (ErrorHandling::utf8Repair).
	KXException( const std::string &message, bool appendSystemError = false );
	~KXException() override;
	const char *what() const noexcept override;

private:
	std::string m_message;
};

namespace KX
{

enum class KXErrorID : int {
	Success = 0,
	SuccessAlt = 1,
	NotImplemented = 2,
	NotSupported = 3,
	NotInitialized = 4,
	BadParameter = 5,
	Timeout = 6,
	NoMemory = 7,
	OperationFailed = 8,
	InvalidAddress = 9,
	BadValue = 10,
	ResourceAccessError = 11,
	Overflow = 12,
	FileNotFound = 13,
	DeviceNotFound = 14,
	NullPointer = 15,
	InconsistentData = 16,
	ModelLoadFailed = 17,
	FileWriteFailed = 18,
	FileReadFailed = 19,
	FileOperationFailed = 20,
	ParseError = 21,
	DirectoryNotFound = 22,
	DeviceAccessError = 23,
	DeviceBusy = 24,
	VersionNotSupported = 25,
	CompilerFailure = 26,
	ConstraintsNotMet = 27,
	FirmwareLoadFailed = 28,
	ApiMisuse = 29,
	Continued = 30,
	ExecutionFailed = 31,
	OsError = 32
};

enum class ErrorType : int { Warning = 0, Validation = 1, Error = 2, Critical = 3 };

namespace ErrorHandling
{

struct ErrorRecord
{
	std::string text;
	KXErrorID id;
	ErrorType type;
};

// The module's bounded collection of reported errors (validation reports are not kept).
struct ErrorCollection
{
	std::mutex m_recordsMutex;
	std::deque< ErrorRecord > m_records;  // oldest first
	int m_highestType = 0;
	size_t m_limit = 100;

	// Stores a copy; drops the oldest first once more than the limit are held.
	void add( const ErrorRecord &record );
};

// Signature shared by errorAdd and the soft-assertion adapter.
using ReportFn = void ( * )( const char *file, const char *line, const char *function, ErrorType type,
	KXErrorID id, const std::string &msg, const std::string &extra );

// Records, traces and logs the error, then raises KXException with the full text.
[[noreturn]] void errorAdd( const char *file, const char *line, const char *function, ErrorType type,
	KXErrorID id, const std::string &msg, const std::string &extra = "" );

// As errorAdd with ErrorType::Warning, but returns normally.
void warningAdd( const char *file, const char *line, const char *function, KXErrorID id,
	const std::string &msg, const std::string &extra = "" );

// The identifier's fixed text; "" for a value outside the table.
const char *code2str( KXErrorID id );

// The text with every sequence that is not valid UTF-8 replaced by U+FFFD (each maximal
// invalid part by one), so that it can go into JSON text and MessagePack strings.
std::string utf8Repair( const std::string &text );

// The severity tag, e.g. "[ERROR]"; static storage.
const char *type2tag( ErrorType type );

// "file: line [function]" with the file's last component and the function's bare name.
std::string location2str( const char *file, const char *line, const char *function );

// The module's collection, created on first call.
ErrorCollection &get_error_collection();

// Soft assertion report: traces, logs and prints; nothing when silent.
void assertHandle( const char *file, const char *line, const char *function, const char *text, bool silent );

}  // namespace ErrorHandling
}  // namespace KX
