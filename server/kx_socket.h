// Frames on a blocking TCP socket: a 4-byte big-endian payload length, then the payload.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/kx_frame_limits.h"

namespace KX
{

class BasicTensor;

namespace main_protocol
{

using socket_t = boost::asio::ip::tcp::socket;
using io_context_t = boost::asio::io_context;
using callback_t = std::function< void() >;

// A point in time on the steady clock; Deadline::max() means no limit.
using Deadline = std::chrono::steady_clock::time_point;

// The deadline `ms` milliseconds from now; 0 means no limit.
Deadline deadlineIn( size_t ms );

// The remote address of `socket` as text (no port); raises the library's system error
// ("remote_endpoint: ...") when the socket has no peer.
std::string peerAddress( const socket_t &socket );

// Reads a frame's length field: false when the connection ended or failed before the first byte;
// 1 to 3 bytes raise OperationFailed naming the peer; a socket error raises OsError.
bool lengthRead( socket_t &socket, uint32_t &length );

// Raises BadParameter "Incoming packet length N exceeds the limit of M bytes" when length > limit.
void lengthCheck( uint64_t length, size_t limit );

// Reads the `length` payload bytes of a frame whose length field was read into `buffer`, which
// grows as bytes arrive; `length`, or 0 when the peer closed first (the buffer then holds what
// arrived). Raises OsError on socket errors.
template< typename T >
size_t payloadRead( socket_t &socket, uint32_t length, std::vector< T > &buffer );

// Reads one frame into `buffer`, which grows as bytes arrive (no allocation ahead of the data);
// the payload count, 0 for the end of the connection, the empty frame and a payload cut short by
// the peer's close (the buffer then holds what arrived). A length above `limit` raises (lengthCheck)
// before anything is allocated; socket errors raise OsError.
template< typename T >
size_t read( socket_t &socket, std::vector< T > &buffer, size_t limit = largeFrameLimit() );

// Reads one frame into `tensor`, rebuilt as an owned one-dimensional char tensor of the payload
// (id 0, no name). Same results and errors as the vector read; a payload cut short leaves the
// tensor unspecified and returns 0.
size_t read( socket_t &socket, BasicTensor *tensor, size_t limit = largeFrameLimit() );

// Reads one input frame of a data stream into `tensor`, as the tensor read does. False only at the
// end of input on a frame boundary: the empty frame, or the peer's orderly close before a length
// byte. Any other end fails: a socket error (a reset) raises OsError with its text, a close within
// the length field or the payload raises OperationFailed naming the peer, an oversized length
// raises as lengthCheck.
bool streamFrameRead( socket_t &socket, BasicTensor *tensor, size_t limit = largeFrameLimit() );

// Writes one frame of `size` payload bytes (length, then payload, in one gathering write; no SIGPIPE). Raises OsError on
// a socket error and BadParameter for a size the length field cannot hold. Returns `size`.
size_t write( socket_t &socket, const char *data, size_t size );

// Client side.

// Connects to `host`:`port` (IPv4 only) running `io` on the calling thread: `retries` attempts
// without pause, each limited to `timeout_ms` (0: no limit). Raises OsError "Error connecting to
// host:port after N retries with timeout S s: reason" when all fail, the resolver's system error
// ("resolve: ...") when the host is unknown. The socket has TCP_NODELAY set.
socket_t socket_connect( io_context_t &io, const std::string &host, int port, size_t timeout_ms, int retries = 3 );

// Starts writing one frame of a copy of `data`; it progresses while a thread runs the socket's
// I/O context. The waiter, given ms (0: just test), returns whether the write has completed.
std::function< bool( size_t ms ) > write_async( socket_t &socket, const char *data, size_t size );

// Starts reading a frame's length field into *length (host order on completion), then calls
// done() on the thread running the I/O context. A connection that ends within the field raises
// OperationFailed "connection closed by server" there; a cancelled read completes silently.
void initiate_read( socket_t &socket, uint32_t *length, callback_t done );

// Reads the `length` payload bytes announced by initiate_read into `buffer` by `deadline`. Raises
// like readTimed for the cap, the deadline (its text naming `timeout_ms`) and a connection cut short.
void handle_read(
	socket_t &socket, std::vector< unsigned char > &buffer, uint32_t length, size_t timeout_ms, Deadline deadline );

// Reads one frame into `buffer` within `timeout_ms` (0: no limit). Returns the payload count, 0
// when the connection ended before a length byte (or for the empty frame). Raises Timeout
// "Timeout <ms> ms waiting for response from AI server '<ip>:<port>'" on expiry, OperationFailed
// "connection closed by server" when the connection ends inside a frame, the cap error of
// lengthCheck before allocating, OsError on socket errors.
template< typename T >
size_t readTimed( socket_t &socket, std::vector< T > &buffer, size_t timeout_ms, size_t limit = largeFrameLimit() );

// Reads one frame as readTimed does, telling apart the two ends readTimed returns 0 for: false
// when the connection ended before a length byte (`buffer` then empty), true for any frame, the
// empty frame (`buffer` empty) included. Same time-out and errors as readTimed.
template< typename T >
bool frameReadTimed( socket_t &socket, std::vector< T > &buffer, size_t timeout_ms, size_t limit = largeFrameLimit() );
// The same, the whole frame read by `deadline` (the time-out's text naming `timeout_ms`).
template< typename T >
bool frameReadTimed(
	socket_t &socket, std::vector< T > &buffer, size_t timeout_ms, Deadline deadline, size_t limit = largeFrameLimit() );

// Whether a look at `socket` that does not wait sees that the peer closed it or reset it (or that
// it is not open); false while bytes wait to be read or the connection is quiet.
bool peerGone( socket_t &socket );

// Writes one frame (length and payload in one send where possible) by `deadline`. False when the
// deadline passed first (the frame may be partly sent); raises OsError on socket errors.
bool writeTimed( socket_t &socket, const char *data, size_t size, Deadline deadline );

// "ip:port" of the socket's peer, "unknown" when it has none.
std::string peerEndpoint( const socket_t &socket );

}  // namespace main_protocol
}  // namespace KX
