// Frames on a blocking TCP socket: a 4-byte big-endian payload length, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "server/kx_frame_limits.h"

namespace KX
{

class BasicTensor;

namespace main_protocol
{

using socket_t = boost::asio::ip::tcp::socket;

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

// Writes one frame of `size` payload bytes (length, then payload; no SIGPIPE). Raises OsError on
// a socket error and BadParameter for a size the length field cannot hold. Returns `size`.
size_t write( socket_t &socket, const char *data, size_t size );

}  // namespace main_protocol
}  // namespace KX
