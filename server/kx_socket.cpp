/*
 * Moves length-prefixed frames over TCP in two styles. The plain reads and write block inside
 * Boost.Asio until the data is through or the connection fails; the timed ones make non-blocking
 * system calls on the native handle and wait in poll, so that a deadline or the thread's wait poll
 * can end them. Whole-frame reads check the length against the cap before the payload gets memory,
 * and large buffers grow with the bytes received. On the asynchronous path initiate_read delivers
 * the length, and handle_read must then take exactly that payload before another frame is begun.
 */
#include "server/kx_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_tensor_structs.h"
#include "Utilities/kx_wait_poll.h"

namespace KX
{
namespace main_protocol
{

namespace
{

// Bytes asked from the socket at a time while a large payload arrives; the buffer grows by at
// least this much, and never beyond what the length announced.
constexpr size_t READ_STEP = size_t( 64 ) << 10;

[[noreturn]] void osErrorRaise( const boost::system::error_code &ec )
{
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OsError, ec.message() );
}

// Reads `length` payload bytes; `room( n )` makes room for n bytes and returns the buffer's start
// (earlier bytes kept). False when the peer closed before all arrived; raises on socket errors.
template< typename Room >
bool payloadFill( socket_t &socket, size_t length, Room &&room, size_t &received )
{
	received = 0;
	while( received < length )
	{
		// The target doubles once 64 KiB are in: a payload of 200 KiB is read up to 64, then 128,
		// then 200 KiB. A peer that announces much and sends little therefore costs little memory.
		const size_t want = std::min( length, received + std::max( READ_STEP, received ) );
		char *buffer = room( want );
		boost::system::error_code ec;
		// The count is added before the error is looked at, because a read that ends early still
		// reports the bytes it transferred.
		received += boost::asio::read( socket, boost::asio::buffer( buffer + received, want - received ), ec );
		if( ec == boost::asio::error::eof )
			return false;
		if( ec )
			osErrorRaise( ec );
	}
	return true;
}

enum class Fill { Complete, Closed, Expired };

// Waits until `fd` is ready for `events` or `deadline` passes (false); the calling thread's wait
// poll (KX::WaitPoll) runs between slices and may leave the wait.
bool readyWait( int fd, short events, Deadline deadline )
{
	for( ;; )
	{
		if( deadline != Deadline::max() && std::chrono::steady_clock::now() >= deadline )
			return false;
		// The slice may end before the deadline. A poll that times out then runs the wait poll
		// below and goes round again, and only the test at the top of the loop decides expiry.
		const Deadline end = WaitPoll::sliceEnd( deadline );
		int ms = -1;
		if( end != Deadline::max() )
		{
			// Rounding up matters: with 0.4 ms left, truncation would give poll a time-out of 0
			// and spin until the deadline. The clamp keeps a passed end from turning negative,
			// which poll takes as endless, and keeps the count within an int.
			const auto left = std::chrono::ceil< std::chrono::milliseconds >( end - std::chrono::steady_clock::now() );
			ms = int( std::clamp< long long >( left.count(), 0, 1 << 30 ) );
		}
		pollfd p{ fd, events, 0 };
		const int r = ::poll( &p, 1, ms );
		// An error or hang-up on the descriptor also counts as ready; the caller's next recv or
		// sendmsg then reports what happened.
		if( r > 0 )
			return true;
		if( r < 0 && errno != EINTR )
			osErrorRaise( boost::system::error_code( errno, boost::system::system_category() ) );
		WaitPoll::check();
	}
}

// Receives exactly n bytes into p by `deadline`, without blocking in the socket itself.
Fill recvExact( socket_t &socket, char *p, size_t n, Deadline deadline, size_t &got )
{
	const int fd = socket.native_handle();
	got = 0;
	while( got < n )
	{
		// The socket is tried before any waiting, so bytes that are already there are taken even
		// when the deadline has passed. `got` stays correct on each return, which lets callers
		// tell a close before the first byte from one in the middle.
		const ssize_t r = ::recv( fd, p + got, n - got, MSG_DONTWAIT );
		if( r > 0 )
			got += size_t( r );
		else if( r == 0 )
			return Fill::Closed;
		else if( errno == EAGAIN || errno == EWOULDBLOCK )
		{
			if( !readyWait( fd, POLLIN, deadline ) )
				return Fill::Expired;
		}
		else if( errno != EINTR )
			osErrorRaise( boost::system::error_code( errno, boost::system::system_category() ) );
	}
	return Fill::Complete;
}

[[noreturn]] void closedRaise()
{
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, "connection closed by server" );
}

[[noreturn]] void responseTimeoutRaise( const socket_t &socket, size_t timeout_ms )
{
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::Timeout,
		"Timeout " + std::to_string( timeout_ms ) + " ms waiting for response from AI server '" +
			peerEndpoint( socket ) + "'" );
}

// Reads a timed payload of `length` bytes into `buffer`, growing it as bytes arrive.
template< typename T >
void payloadReadTimed( socket_t &socket, std::vector< T > &buffer, uint32_t length, size_t timeout_ms, Deadline deadline )
{
	buffer.clear();
	size_t received = 0;
	while( received < length )
	{
		// Same growth as in payloadFill. When the read expires or the peer closes, the exception
		// leaves the buffer at this target size, with only its first `received` bytes filled from
		// the socket.
		const size_t want = std::min( size_t( length ), received + std::max( READ_STEP, received ) );
		buffer.resize( want );
		size_t got = 0;
		const Fill f = recvExact( socket, reinterpret_cast< char * >( buffer.data() ) + received, want - received, deadline, got );
		received += got;
		if( f == Fill::Expired )
			responseTimeoutRaise( socket, timeout_ms );
		if( f == Fill::Closed )
			closedRaise();
	}
}

// Seconds of a millisecond count without trailing zeros: 10000 -> "10", 500 -> "0.5".
std::string secondsText( size_t ms )
{
	char text[ 32 ];
	std::snprintf( text, sizeof( text ), "%zu.%03zu", ms / 1000, ms % 1000 );
	std::string s = text;
	// The three fixed decimals guarantee a point at which the trimming stops, so "10.000" becomes
	// "10." and then "10" without losing the zero of the ten.
	s.erase( s.find_last_not_of( '0' ) + 1 );
	if( s.back() == '.' )
		s.pop_back();
	return s;
}

// State of one asynchronous write, owned jointly by the completion handler and the waiter.
// Whichever lives longer keeps it alive, so the caller may drop the waiter or its own data while
// the write is still running.
struct WriteContext
{
	// Counts the 4 bytes of the length field as well as the payload, as the byte count given to
	// the handler does.
	size_t total;
	std::atomic< size_t > written{ 0 };
	std::mutex mutex;  // orders the waiter's test and wait against the handler's update and signal
	std::condition_variable cv;
	// Held in network byte order, and here rather than in a local, because the write reads it
	// after write_async has returned.
	uint32_t length;
	std::vector< char > data;
};

}  // namespace

Deadline deadlineIn( size_t ms )
{
	return ms == 0 ? Deadline::max() : std::chrono::steady_clock::now() + std::chrono::milliseconds( ms );
}

std::string peerEndpoint( const socket_t &socket )
{
	// The error code overload keeps this from throwing on a socket without a peer, so that
	// building an error text does not replace the error being reported.
	boost::system::error_code ec;
	const auto ep = socket.remote_endpoint( ec );
	return ec ? std::string( "unknown" ) : ep.address().to_string() + ":" + std::to_string( ep.port() );
}

std::string peerAddress( const socket_t &socket )
{
	return socket.remote_endpoint().address().to_string();
}

namespace
{

// The length field; false when nothing of it arrived: at the peer's orderly close, and also on a
// socket error unless `errors_raise`.
bool lengthFieldRead( socket_t &socket, uint32_t &length, bool errors_raise )
{
	unsigned char field[ 4 ];
	boost::system::error_code ec;
	const size_t n = boost::asio::read( socket, boost::asio::buffer( field ), ec );
	if( n == 0 )
	{
		if( errors_raise && ec && ec != boost::asio::error::eof )
			osErrorRaise( ec );
		return false;
	}
	// Tested before `ec`, so a field cut after 1 to 3 bytes gives this error whether the peer
	// closed or the connection was reset.
	if( n < sizeof( field ) )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			"Fail to read incoming packet length from socket " + peerAddress( socket ) );
	if( ec )
		osErrorRaise( ec );
	// Each byte is widened to unsigned before the shift, since shifting a byte of 128 or more by
	// 24 would overflow an int. The bytes 0, 1, 0, 0 give 65536.
	length = ( uint32_t( field[ 0 ] ) << 24 ) | ( uint32_t( field[ 1 ] ) << 16 ) | ( uint32_t( field[ 2 ] ) << 8 ) |
		uint32_t( field[ 3 ] );
	return true;
}

// The tensor read; with `strict` a frame cut short raises instead of returning 0, and so does a
// socket error before the length field.
size_t tensorRead( socket_t &socket, BasicTensor *tensor, size_t limit, bool strict )
{
	uint32_t length = 0;
	if( !lengthFieldRead( socket, length, strict ) )
		return 0;
	lengthCheck( length, limit );
	size_t received = 0;
	const auto cutShort = [ & ]() -> size_t {
		if( strict )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
				"Connection from " + peerEndpoint( socket ) + " closed within a frame: " + std::to_string( received ) +
					" of " + std::to_string( length ) + " bytes received" );
		return 0;
	};
	// Up to READ_STEP the first target in payloadFill is already the full length, so the room
	// callback can ignore its argument and hand out a fixed pointer. An empty frame reads nothing
	// and returns 0, the same value as an end of the connection.
	if( length <= READ_STEP )
	{
		// Small frames land in the tensor's own buffer at once.
		tensor->alloc< char >( 0, "", { size_t( length ) } );
		char *data = static_cast< char * >( tensor->data() );
		return payloadFill( socket, length, [ data ]( size_t ) { return data; }, received ) ? length : cutShort();
	}
	// Larger payloads are gathered in a growing vector, and the tensor is allocated only once all
	// bytes are in. The price is one copy, during which both buffers exist.
	std::vector< char > buffer;
	if( !payloadFill(
			socket, length,
			[ &buffer ]( size_t n ) {
				buffer.resize( n );
				return buffer.data();
			},
			received ) )
		return cutShort();
	tensor->alloc< char >( 0, "", { size_t( length ) } );
	std::memcpy( tensor->data(), buffer.data(), length );
	return length;
}

}  // namespace

bool lengthRead( socket_t &socket, uint32_t &length )
{
	return lengthFieldRead( socket, length, false );
}

void lengthCheck( uint64_t length, size_t limit )
{
	if( length > limit )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Incoming packet length " + std::to_string( length ) + " exceeds the limit of " + std::to_string( limit ) +
				" bytes" );
}

template< typename T >
size_t payloadRead( socket_t &socket, uint32_t length, std::vector< T > &buffer )
{
	static_assert( sizeof( T ) == 1, "frames are read into byte vectors" );
	buffer.clear();
	size_t received = 0;
	const bool complete = payloadFill(
		socket, length,
		[ &buffer ]( size_t n ) {
			buffer.resize( n );
			return reinterpret_cast< char * >( buffer.data() );
		},
		received );
	if( !complete )
	{
		// Growth may have run ahead of the data: if 10 of 100 bytes came, the buffer has 100
		// elements, and this drops the 90 that were never received.
		buffer.resize( received );
		return 0;
	}
	return length;
}

template< typename T >
size_t read( socket_t &socket, std::vector< T > &buffer, size_t limit )
{
	uint32_t length = 0;
	// On this return the buffer is not touched and keeps its earlier content, so callers have to
	// go by the count.
	if( !lengthRead( socket, length ) )
		return 0;
	lengthCheck( length, limit );
	return payloadRead( socket, length, buffer );
}

// The template bodies live in this source file, so other files can link only against the element
// types instantiated here. A new byte type needs its own lines.
template size_t payloadRead< char >( socket_t &, uint32_t, std::vector< char > & );
template size_t payloadRead< unsigned char >( socket_t &, uint32_t, std::vector< unsigned char > & );
template size_t read< char >( socket_t &, std::vector< char > &, size_t );
template size_t read< unsigned char >( socket_t &, std::vector< unsigned char > &, size_t );

size_t read( socket_t &socket, BasicTensor *tensor, size_t limit )
{
	return tensorRead( socket, tensor, limit, false );
}

bool streamFrameRead( socket_t &socket, BasicTensor *tensor, size_t limit )
{
	// Strict mode raises for cut frames and socket errors, which leaves 0 for just the two regular
	// ends: the empty frame and a close before a length byte.
	return tensorRead( socket, tensor, limit, true ) != 0;
}

size_t write( socket_t &socket, const char *data, size_t size )
{
	// Has to come before the length is split into bytes, which would silently drop the bits above
	// 32.
	if( size > UINT32_MAX )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Outgoing packet length " + std::to_string( size ) + " exceeds the limit of " +
				std::to_string( UINT32_MAX ) + " bytes" );
	const unsigned char field[ 4 ] = { static_cast< unsigned char >( size >> 24 ),
		static_cast< unsigned char >( size >> 16 ), static_cast< unsigned char >( size >> 8 ),
		static_cast< unsigned char >( size ) };
	// Length and payload in one gathering write: a separate length would go out as a segment of
	// its own and wake the peer twice per frame. Boost.Asio sends with MSG_NOSIGNAL on Linux: a
	// closed peer is an error, never SIGPIPE.
	const std::array< boost::asio::const_buffer, 2 > frame = { boost::asio::buffer( field ),
		boost::asio::buffer( data, size ) };
	boost::system::error_code ec;
	// Returns only when the whole frame is written or an error occurred, so the buffers can point
	// at the local field and the caller's data without a copy.
	boost::asio::write( socket, frame, ec );
	if( ec )
		osErrorRaise( ec );
	return size;
}

socket_t socket_connect( io_context_t &io, const std::string &host, int port, size_t timeout_ms, int retries )
{
	boost::asio::ip::tcp::resolver resolver( io );
	// The name is resolved once, outside the attempts, so `retries` and `timeout_ms` do not cover
	// the lookup.
	const auto endpoints = resolver.resolve( boost::asio::ip::tcp::v4(), host, std::to_string( port ) );
	socket_t socket( io );
	// Starting with an error means that a `retries` of 0 or less ends in the error below instead
	// of returning an unconnected socket.
	boost::system::error_code ec = boost::asio::error::not_connected;
	for( int attempt = 0; attempt < retries; ++attempt )
	{
		bool done = false;
		// The handler writes to `ec` and `done` by reference. It must have run before this
		// function leaves or starts another attempt, and each path below makes sure of that.
		boost::asio::async_connect( socket, endpoints,
			[ &ec, &done ]( const boost::system::error_code &e, const boost::asio::ip::tcp::endpoint & ) {
				ec = e;
				done = true;
			} );
		// A context that ran out of work stays stopped, and run_one would then return at once
		// without handling the connect.
		io.restart();
		// Closing completes the pending connect with the cancellation error.
		const auto cancel = [ & ] {
			boost::system::error_code ignored;
			socket.close( ignored );
			// Closing only queues the handler, so the context is run until it has been called.
			while( !done )
				io.run_one();
		};
		const Deadline deadline = deadlineIn( timeout_ms );
		while( !done && std::chrono::steady_clock::now() < deadline )
		{
			const Deadline end = WaitPoll::sliceEnd( deadline );
			if( end == Deadline::max() )
				io.run_one();
			else
				io.run_one_until( end );
			if( done )
				break;
			try
			{
				WaitPoll::check();
			}
			catch( const WaitInterrupted & )
			{
				// The pending connect is finished before the exception leaves, since its handler
				// refers to locals of this frame. The restart leaves the context ready for the
				// caller's next run.
				cancel();
				io.restart();
				throw;
			}
		}
		// After a time-out the cancellation puts its error into `ec`, so the loop goes on to the
		// next attempt, or the final message names a cancelled operation as the reason.
		if( !done )
			cancel();
		io.restart();
		if( !ec )
			break;
	}
	if( ec )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OsError,
			"Error connecting to " + host + ":" + std::to_string( port ) + " after " + std::to_string( retries ) +
				" retries with timeout " + secondsText( timeout_ms ) + " s: " + ec.message() );
	socket.set_option( boost::asio::ip::tcp::no_delay( true ) );
	return socket;
}

std::function< bool( size_t ms ) > write_async( socket_t &socket, const char *data, size_t size )
{
	auto ctx = std::make_shared< WriteContext >();
	ctx->total = size + 4;
	ctx->length = htonl( uint32_t( size ) );
	ctx->data.assign( data, data + size );
	const std::vector< boost::asio::const_buffer > buffers{ boost::asio::buffer( &ctx->length, 4 ),
		boost::asio::buffer( ctx->data ) };
	// Asio copies the buffer list but not the memory it points at; the captured `ctx` keeps the
	// length and payload alive until the handler has run.
	boost::asio::async_write( socket, buffers, [ ctx ]( const boost::system::error_code &ec, size_t n ) {
		{
			// Without the lock the update could fall between the waiter's test and its sleep, and
			// the notification would be lost.
			std::lock_guard< std::mutex > lock( ctx->mutex );
			ctx->written += n;
		}
		ctx->cv.notify_all();
		// Raised after the signal, on the thread that runs the I/O context. A waiter learns of the
		// failure only as false, because `written` then stays short of `total`.
		if( ec && ec != boost::asio::error::eof )
			osErrorRaise( ec );
	} );
	return [ ctx ]( size_t ms ) {
		std::unique_lock< std::mutex > lock( ctx->mutex );
		// The wait does not run the I/O context, so another thread has to, or the time passes
		// without progress.
		if( ms > 0 )
			ctx->cv.wait_for( lock, std::chrono::milliseconds( ms ), [ &ctx ] { return ctx->written == ctx->total; } );
		return ctx->written == ctx->total;
	};
}

void initiate_read( socket_t &socket, uint32_t *length, callback_t done )
{
	// Only the pointer is captured: `*length` and the socket must stay valid until the handler has
	// run. Errors raised in it leave through the call that runs the I/O context.
	boost::asio::async_read( socket, boost::asio::buffer( length, 4 ),
		[ length, done = std::move( done ) ]( const boost::system::error_code &ec, size_t n ) {
			if( ec == boost::asio::error::operation_aborted )
				return;
			if( ec == boost::asio::error::eof || ( !ec && n < 4 ) )
				closedRaise();
			if( ec )
				osErrorRaise( ec );
			*length = ntohl( *length );
			done();
		} );
}

void handle_read(
	socket_t &socket, std::vector< unsigned char > &buffer, uint32_t length, size_t timeout_ms, Deadline deadline )
{
	lengthCheck( length, largeFrameLimit() );
	payloadReadTimed( socket, buffer, length, timeout_ms, deadline );
}

template< typename T >
bool frameReadTimed( socket_t &socket, std::vector< T > &buffer, size_t timeout_ms, size_t limit )
{
	// The time-out becomes one point in time for the whole frame. With 1000 ms, a length field
	// that takes 900 ms leaves 100 ms for the payload.
	return frameReadTimed( socket, buffer, timeout_ms, deadlineIn( timeout_ms ), limit );
}

template< typename T >
bool frameReadTimed( socket_t &socket, std::vector< T > &buffer, size_t timeout_ms, Deadline deadline, size_t limit )
{
	static_assert( sizeof( T ) == 1, "frames are read into byte vectors" );
	unsigned char field[ 4 ];
	size_t got = 0;
	const Fill f = recvExact( socket, reinterpret_cast< char * >( field ), 4, deadline, got );
	if( f == Fill::Expired )
		responseTimeoutRaise( socket, timeout_ms );
	if( f == Fill::Closed )
	{
		if( got == 0 )
		{
			buffer.clear();
			return false;
		}
		closedRaise();
	}
	uint32_t length;
	std::memcpy( &length, field, 4 );
	length = ntohl( length );
	lengthCheck( length, limit );
	payloadReadTimed( socket, buffer, length, timeout_ms, deadline );
	return true;
}

template< typename T >
size_t readTimed( socket_t &socket, std::vector< T > &buffer, size_t timeout_ms, size_t limit )
{
	// An empty frame and a closed connection both give 0 here; callers that need the difference
	// use frameReadTimed.
	return frameReadTimed( socket, buffer, timeout_ms, limit ) ? buffer.size() : 0;
}

template bool frameReadTimed< char >( socket_t &, std::vector< char > &, size_t, size_t );
template bool frameReadTimed< unsigned char >( socket_t &, std::vector< unsigned char > &, size_t, size_t );
template bool frameReadTimed< char >( socket_t &, std::vector< char > &, size_t, Deadline, size_t );
template bool frameReadTimed< unsigned char >( socket_t &, std::vector< unsigned char > &, size_t, Deadline, size_t );
template size_t readTimed< char >( socket_t &, std::vector< char > &, size_t, size_t );
template size_t readTimed< unsigned char >( socket_t &, std::vector< unsigned char > &, size_t, size_t );

bool peerGone( socket_t &socket )
{
	char byte;
	// MSG_PEEK leaves the byte in the socket for the next read. Bytes still waiting hide a close
	// behind them, so the peer counts as present until they are read.
	const ssize_t r = ::recv( socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT );
	if( r > 0 )
		return false;
	// errno has a meaning only for a negative result, so the test for 0, an orderly close, comes
	// first.
	return r == 0 || ( errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR );
}

bool writeTimed( socket_t &socket, const char *data, size_t size, Deadline deadline )
{
	if( size > UINT32_MAX )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Outgoing packet length " + std::to_string( size ) + " exceeds the limit of " +
				std::to_string( UINT32_MAX ) + " bytes" );
	const uint32_t field = htonl( uint32_t( size ) );
	// The two entries always describe what is still to be sent, and `first` is the entry to go on
	// with. The casts only satisfy iovec; sendmsg does not write to the data.
	iovec parts[ 2 ] = { { const_cast< uint32_t * >( &field ), 4 }, { const_cast< char * >( data ), size } };
	const int fd = socket.native_handle();
	size_t first = 0;
	while( first < 2 )
	{
		msghdr msg{};
		msg.msg_iov = parts + first;
		msg.msg_iovlen = 2 - first;
		const ssize_t r = ::sendmsg( fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL );
		if( r < 0 )
		{
			if( errno == EAGAIN || errno == EWOULDBLOCK )
			{
				// A false return, or an exception from the wait poll, can come after part of the
				// frame has gone out. Another frame on this connection would then be read as the
				// rest of this one.
				if( !readyWait( fd, POLLOUT, deadline ) )
					return false;
				continue;
			}
			if( errno == EINTR )
				continue;
			osErrorRaise( boost::system::error_code( errno, boost::system::system_category() ) );
		}
		size_t sent = size_t( r );
		// Skips the entries sent in full, then moves into the one sent in part. With 10 payload
		// bytes and 6 sent, the length field uses up 4 and the payload goes on at offset 2 with 8
		// left. The `>=` also steps over the zero-length payload of an empty frame, which ends the
		// loop.
		while( first < 2 && sent >= parts[ first ].iov_len )
			sent -= parts[ first++ ].iov_len;
		if( first < 2 )
		{
			parts[ first ].iov_base = static_cast< char * >( parts[ first ].iov_base ) + sent;
			parts[ first ].iov_len -= sent;
		}
	}
	return true;
}

}  // namespace main_protocol
}  // namespace KX
