/*
 * Runs blocking HTTP and HTTPS requests on one reused libcurl easy handle, driven through a multi
 * handle so that another thread can interrupt the wait. Each request method picks the HTTP method
 * and fills a Transfer; perform sets the common options and transferRun loops until the end, while
 * two callbacks fill the Reply. Headers, timeouts and limits set beforehand apply to the requests
 * that follow. Network failures come back in Reply::error, whereas a file that cannot be written
 * is reported through ErrorHandling. Only cancel is meant for a second thread, as libcurl handles
 * must not be used by two threads at once.
 */
#include "Utilities/kx_http_client.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "Utilities/kx_error_handling.h"

namespace KX
{

namespace
{

// libcurl's global state is set up once per process and kept until exit.
void curlGlobalInit()
{
	static std::once_flag once;
	// Clients built at the same moment on several threads wait here until the single setup is
	// done.
	std::call_once( once, [] { curl_global_init( CURL_GLOBAL_DEFAULT ); } );
}

// Owns the header list of one request.
struct HeaderList
{
	curl_slist *list = nullptr;
	~HeaderList() { curl_slist_free_all( list ); }
	void add( const std::string &line )
	{
		// The append copies the line and returns null on failure, leaving the old list intact;
		// keeping the old head lets the destructor still free it.
		if( curl_slist *grown = curl_slist_append( list, line.c_str() ) )
			list = grown;
	}
};

std::string headerLineMake( const std::string &name, const std::string &value )
{
	// libcurl drops a header written "name:" with nothing after it; "name;" sends it empty.
	return value.empty() ? name + ";" : name + ": " + value;
}

}  // namespace

// Where one request's body goes.
struct HttpClient::Transfer
{
	// Points at perform's local Reply, so it is valid only while the transfer runs.
	Reply *reply = nullptr;
	size_t memoryLimit = 0;
	int fd = -1;              // file of a 2xx body; -1 keeps every body in memory
	// Lets getToFile tell a failed disk write from a network failure, since libcurl ends the
	// transfer with an error in both cases.
	bool writeFailed = false;
};

HttpClient::HttpClient()
{
	curlGlobalInit();
	m_curl = curl_easy_init();
	m_multi = curl_multi_init();
	if( m_curl == nullptr || m_multi == nullptr )
	{
		// Cleaned up by hand because a constructor that throws gets no destructor call; either
		// handle may be null here.
		curl_multi_cleanup( m_multi );
		curl_easy_cleanup( m_curl );
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, "Cannot create an HTTP client" );
	}
}

HttpClient::~HttpClient()
{
	curl_multi_cleanup( m_multi );
	curl_easy_cleanup( m_curl );
}

void HttpClient::cancel()
{
	// The flag goes up before the wakeup, so the woken loop is sure to see it. A wakeup sent while
	// nothing polls makes the next poll return at once, so none is lost between the loop's steps.
	m_cancelled.store( true );
	curl_multi_wakeup( m_multi );
}

// Returns a CURLcode as an int. Once the easy handle is attached, every way out goes through the
// removal at the end.
int HttpClient::transferRun()
{
	if( m_cancelled.load() )
		return CURLE_ABORTED_BY_CALLBACK;
	if( curl_multi_add_handle( m_multi, m_curl ) != CURLM_OK )
		return CURLE_FAILED_INIT;
	CURLcode code = CURLE_OK;
	for( ;; )
	{
		int running = 0;
		if( curl_multi_perform( m_multi, &running ) != CURLM_OK )
		{
			code = CURLE_FAILED_INIT;
			break;
		}
		if( running == 0 )
		{
			int left = 0;
			// Only one easy handle is attached, so the finished message found here carries this
			// request's result.
			while( CURLMsg *msg = curl_multi_info_read( m_multi, &left ) )
				if( msg->msg == CURLMSG_DONE )
					code = msg->data.result;
			break;
		}
		// Woken by socket activity, libcurl's next timer or cancel().
		if( curl_multi_poll( m_multi, nullptr, 0, 1000, nullptr ) != CURLM_OK || m_cancelled.load() )
		{
			code = CURLE_ABORTED_BY_CALLBACK;
			break;
		}
	}
	// Ends a transfer that is still under way and frees the easy handle to be attached again by
	// the next request.
	curl_multi_remove_handle( m_multi, m_curl );
	return code;
}

void HttpClient::headerAdd( const std::string &name, const std::string &value )
{
	m_headers.push_back( headerLineMake( name, value ) );
}

void HttpClient::timeoutsSet( long totalMs, long connectMs )
{
	// Both are in milliseconds. For libcurl a total of 0 means no limit, and a connect time of 0
	// its built-in default.
	m_totalMs = totalMs;
	m_connectMs = connectMs;
}

void HttpClient::memoryLimitSet( size_t bytes )
{
	// Applies to get and post; getToFile uses kErrorBodyLimit instead.
	m_memoryLimit = bytes;
}

void HttpClient::errorPrefixSet( const std::string &prefix )
{
	m_errorPrefix = prefix;
}

size_t HttpClient::headerLine( char *data, size_t size, size_t count, void *user )
{
	auto *transfer = static_cast< Transfer * >( user );
	const size_t n = size * count;
	// libcurl's data has no terminating zero, so the length must be given.
	std::string line( data, n );
	while( !line.empty() && ( line.back() == '\n' || line.back() == '\r' ) )
		line.pop_back();
	// Each reply (an interim one, a reply through a proxy) starts with its status line.
	if( line.compare( 0, 5, "HTTP/" ) == 0 )
	{
		transfer->reply->statusLine = line;
		const size_t blank = line.find( ' ' );
		// For "HTTP/1.1 404 Not Found" the blank is at index 8, and strtol reads from index 9 and
		// stops after 404. A status line without a blank gives 0.
		transfer->reply->status = blank == std::string::npos ? 0 : std::strtol( line.c_str() + blank + 1, nullptr, 10 );
		transfer->reply->body.clear();
		transfer->reply->bodyTruncated = false;
	}
	return n;
}

// Must return the full byte count, or libcurl ends the transfer with an error; bytes dropped over
// the memory limit are therefore reported as taken.
size_t HttpClient::bodyWrite( char *data, size_t size, size_t count, void *user )
{
	auto *transfer = static_cast< Transfer * >( user );
	Reply &reply = *transfer->reply;
	const size_t n = size * count;
	// Only a 2xx body goes to the file; an error page stays in memory for the caller to read.
	if( transfer->fd >= 0 && reply.status >= 200 && reply.status <= 299 )
	{
		size_t done = 0;
		while( done < n )
		{
			// A write may take only part: of 16384 bytes it may accept 10000, and the next round
			// writes the other 6384.
			const ssize_t w = ::write( transfer->fd, data + done, n - done );
			if( w < 0 )
			{
				if( errno == EINTR )
					continue;
				transfer->writeFailed = true;
				return 0;  // ends the transfer with a write error
			}
			done += static_cast< size_t >( w );
		}
		return n;
	}
	// With a limit of 100 and 90 bytes held, a block of 25 has room for 10: those are kept and the
	// body is marked truncated. The comparison keeps the unsigned subtraction from wrapping.
	const size_t room = reply.body.size() < transfer->memoryLimit ? transfer->memoryLimit - reply.body.size() : 0;
	if( n > room )
		reply.bodyTruncated = true;
	reply.body.append( data, n < room ? n : room );
	return n;
}

HttpClient::Reply HttpClient::perform( const std::string &url,
	const std::vector< std::pair< std::string, std::string > > &extraHeaders, Transfer &transfer )
{
	Reply reply;
	transfer.reply = &reply;

	HeaderList headers;
	for( const auto &h : m_headers )
		headers.add( h );
	for( const auto &h : extraHeaders )
		headers.add( headerLineMake( h.first, h.second ) );

	// Starts empty, so that a failure for which libcurl writes no text falls back to
	// curl_easy_strerror below.
	char errorBuffer[ CURL_ERROR_SIZE ] = { 0 };
	curl_easy_setopt( m_curl, CURLOPT_URL, url.c_str() );
	curl_easy_setopt( m_curl, CURLOPT_HTTPHEADER, headers.list );
	curl_easy_setopt( m_curl, CURLOPT_ERRORBUFFER, errorBuffer );
	// Keeps libcurl from using signals for its timeouts, which would disturb a process with
	// several threads.
	curl_easy_setopt( m_curl, CURLOPT_NOSIGNAL, 1L );
	// A redirect is returned to the caller as a 3xx reply.
	curl_easy_setopt( m_curl, CURLOPT_FOLLOWLOCATION, 0L );
	curl_easy_setopt( m_curl, CURLOPT_PROTOCOLS_STR, "http,https" );
	curl_easy_setopt( m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https" );
	curl_easy_setopt( m_curl, CURLOPT_SSL_VERIFYPEER, 1L );
	// 2 demands that the certificate match the host name.
	curl_easy_setopt( m_curl, CURLOPT_SSL_VERIFYHOST, 2L );
	curl_easy_setopt( m_curl, CURLOPT_ACCEPT_ENCODING, "" );
	curl_easy_setopt( m_curl, CURLOPT_TIMEOUT_MS, m_totalMs );
	curl_easy_setopt( m_curl, CURLOPT_CONNECTTIMEOUT_MS, m_connectMs );
	curl_easy_setopt( m_curl, CURLOPT_HEADERFUNCTION, &HttpClient::headerLine );
	curl_easy_setopt( m_curl, CURLOPT_HEADERDATA, &transfer );
	curl_easy_setopt( m_curl, CURLOPT_WRITEFUNCTION, &HttpClient::bodyWrite );
	curl_easy_setopt( m_curl, CURLOPT_WRITEDATA, &transfer );

	const CURLcode code = static_cast< CURLcode >( transferRun() );

	// Nothing of this request's stack may stay reachable from the handle.
	curl_easy_setopt( m_curl, CURLOPT_HTTPHEADER, nullptr );
	curl_easy_setopt( m_curl, CURLOPT_ERRORBUFFER, nullptr );
	curl_easy_setopt( m_curl, CURLOPT_HEADERDATA, nullptr );
	curl_easy_setopt( m_curl, CURLOPT_WRITEDATA, nullptr );

	// Tested together with the code, so a transfer that finished before a late cancel keeps its
	// good result.
	if( code != CURLE_OK && m_cancelled.load() )
		reply.error = kCancelledText;
	else if( code != CURLE_OK )
		reply.error = errorBuffer[ 0 ] != '\0' ? errorBuffer : curl_easy_strerror( code );
	transfer.reply = nullptr;
	return reply;
}

HttpClient::Reply HttpClient::get( const std::string &url, const std::vector< std::pair< std::string, std::string > > &extraHeaders )
{
	// Also undoes the POST setting that an earlier post left on the reused handle.
	curl_easy_setopt( m_curl, CURLOPT_HTTPGET, 1L );
	Transfer transfer;
	transfer.memoryLimit = m_memoryLimit;
	return perform( url, extraHeaders, transfer );
}

HttpClient::Reply HttpClient::getToFile( const std::string &url, const std::string &file,
	const std::vector< std::pair< std::string, std::string > > &extraHeaders )
{
	// The file is emptied before the request is sent, so a failed request or an error status
	// leaves it empty or partly written. A symbolic link as the last path component makes the open
	// fail.
	const int fd = ::open( file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666 );
	if( fd < 0 )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::FileWriteFailed, m_errorPrefix + "Error writing file " + file );

	curl_easy_setopt( m_curl, CURLOPT_HTTPGET, 1L );
	Transfer transfer;
	transfer.memoryLimit = kErrorBodyLimit;
	transfer.fd = fd;
	Reply reply;
	try
	{
		reply = perform( url, extraHeaders, transfer );
	}
	catch( ... )
	{
		::close( fd );
		throw;
	}
	// Some file systems report a delayed write error only at close. It matters only for a good
	// reply; otherwise the reply's own error or status is what the caller gets.
	const bool closeFailed = ::close( fd ) != 0;
	if( transfer.writeFailed || ( closeFailed && reply.ok() ) )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::FileWriteFailed, m_errorPrefix + "Error writing file " + file );
	return reply;
}

HttpClient::Reply HttpClient::post( const std::string &url, const std::string &body, const std::string &contentType )
{
	curl_easy_setopt( m_curl, CURLOPT_POST, 1L );
	// Must precede COPYPOSTFIELDS, which copies this many bytes; without it the copy would stop at
	// the first zero byte of a binary body.
	curl_easy_setopt( m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast< curl_off_t >( body.size() ) );
	curl_easy_setopt( m_curl, CURLOPT_COPYPOSTFIELDS, body.c_str() );
	Transfer transfer;
	transfer.memoryLimit = m_memoryLimit;
	// Without a type given here, libcurl sends its own default for a POST,
	// application/x-www-form-urlencoded, unless headerAdd supplied one.
	if( contentType.empty() )
		return perform( url, {}, transfer );
	return perform( url, { { "Content-Type", contentType } }, transfer );
}

// Works byte by byte: a space becomes "%20" and a UTF-8 "é" becomes "%C3%A9". "/" and "?" are
// escaped too, so it suits single URL components, not whole URLs.
std::string HttpClient::escape( const std::string &text )
{
	static const char *const hex = "0123456789ABCDEF";
	std::string out;
	out.reserve( text.size() );
	// Unsigned, because a negative char would give a negative index into the digits.
	for( const unsigned char c : text )
	{
		const bool plain = ( c >= 'A' && c <= 'Z' ) || ( c >= 'a' && c <= 'z' ) || ( c >= '0' && c <= '9' ) ||
			c == '-' || c == '.' || c == '_' || c == '~';
		if( plain )
			out += static_cast< char >( c );
		else
		{
			out += '%';
			out += hex[ c >> 4 ];
			out += hex[ c & 0x0F ];
		}
	}
	return out;
}

std::string HttpClient::credentialsStrip( const std::string &url )
{
	const size_t scheme = url.find( "://" );
	const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
	// Ends the search at the authority, so an "@" in the path or query is left alone; with no
	// delimiter the minimum turns npos into the URL's length.
	const size_t end = std::min( url.find_first_of( "/?#", start ), url.size() );
	// The last "@" is taken, so a password that itself contains one is removed whole.
	const size_t at = url.substr( start, end - start ).rfind( '@' );
	if( at == std::string::npos )
		return url;
	return url.substr( 0, start ) + url.substr( start + at + 1 );
}

}  // namespace KX
