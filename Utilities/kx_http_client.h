// A small HTTP client over one libcurl easy handle: GET into memory or into a file, POST of a
// body, custom headers and time-outs. Only http and https, no redirects, TLS peers verified,
// proxies taken from the environment as libcurl does.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

typedef void CURL;
typedef void CURLM;

namespace KX
{

class HttpClient
{
public:
	// What one request gave.
	struct Reply
	{
		long status = 0;         // HTTP status of the last reply; 0 when none arrived
		std::string statusLine;  // first header line of the last reply, without the line end
		std::string body;        // the body kept in memory (see the request functions)
		bool bodyTruncated = false;  // the body was longer than the memory limit
		std::string error;       // libcurl's text when the transfer failed; "" otherwise

		// A reply arrived with a status from 200 to 299 and the transfer completed.
		bool ok() const { return error.empty() && status >= 200 && status <= 299; }
	};

	// Creates the handle; raises OperationFailed when libcurl cannot give one.
	HttpClient();
	~HttpClient();
	HttpClient( const HttpClient & ) = delete;
	HttpClient &operator=( const HttpClient & ) = delete;

	// Adds a request header sent with every later request; an empty value is sent as "name;".
	void headerAdd( const std::string &name, const std::string &value );

	// Time-outs in milliseconds for each later request: the whole transfer and the connection;
	// 0 means none.
	void timeoutsSet( long totalMs, long connectMs );

	// Bytes of a body kept in memory (default 16 MiB); the rest is dropped and flagged.
	void memoryLimitSet( size_t bytes );

	// Text put before the errors that later requests raise (the caller's own error prefix).
	void errorPrefixSet( const std::string &prefix );

	// GET `url` with the client's headers and `extraHeaders`; the body goes into the reply.
	Reply get( const std::string &url, const std::vector< std::pair< std::string, std::string > > &extraHeaders = {} );

	// GET `url` writing a 2xx body into `file`, truncated when the first byte arrives (nothing is
	// written for any other status); another status's body goes into the reply, at most
	// kErrorBodyLimit bytes. Raises FileWriteFailed "Error writing file <file>" when the file
	// cannot be opened or written.
	Reply getToFile( const std::string &url, const std::string &file,
		const std::vector< std::pair< std::string, std::string > > &extraHeaders = {} );

	// POST `body` as `contentType` to `url`; the reply's body goes into the reply. An empty
	// `contentType` sends no Content-Type header of ours (libcurl's form type goes out).
	Reply post( const std::string &url, const std::string &body, const std::string &contentType );

	// Ends a request running on another thread at once, and fails every later one, with the error
	// kCancelledText. Callable from any thread while the client exists.
	void cancel();

	static constexpr const char *kCancelledText = "Request cancelled";

	// Percent-encodes every byte but ASCII letters, digits and "-._~" (upper-case hex digits).
	static std::string escape( const std::string &text );

	// The URL without the user information of its authority ("user:password@").
	static std::string credentialsStrip( const std::string &url );

	// Bytes of an error body kept by getToFile.
	static constexpr size_t kErrorBodyLimit = 64 * 1024;

private:
	struct Transfer;

	// Runs one request whose method options are already set on the handle.
	Reply perform( const std::string &url, const std::vector< std::pair< std::string, std::string > > &extraHeaders,
		Transfer &transfer );

	// Runs the transfer set up on the handle until it ends or the client is cancelled.
	int transferRun();

	static size_t bodyWrite( char *data, size_t size, size_t count, void *user );
	static size_t headerLine( char *data, size_t size, size_t count, void *user );

	CURL *m_curl = nullptr;
	CURLM *m_multi = nullptr;  // runs the transfers, so that cancel() can wake them
	std::atomic< bool > m_cancelled{ false };
	std::vector< std::string > m_headers;  // "name: value" or "name;"
	long m_totalMs = 0;
	long m_connectMs = 0;
	size_t m_memoryLimit = 16 * 1024 * 1024;
	std::string m_errorPrefix;
};

}  // namespace KX
