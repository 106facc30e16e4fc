#include "server/kx_socket.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_tensor_structs.h"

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
		const size_t want = std::min( length, received + std::max( READ_STEP, received ) );
		char *buffer = room( want );
		boost::system::error_code ec;
		received += boost::asio::read( socket, boost::asio::buffer( buffer + received, want - received ), ec );
		if( ec == boost::asio::error::eof )
			return false;
		if( ec )
			osErrorRaise( ec );
	}
	return true;
}

}  // namespace

std::string peerAddress( const socket_t &socket )
{
	return socket.remote_endpoint().address().to_string();
}

bool lengthRead( socket_t &socket, uint32_t &length )
{
	unsigned char field[ 4 ];
	boost::system::error_code ec;
	const size_t n = boost::asio::read( socket, boost::asio::buffer( field ), ec );
	if( n == 0 )
		return false;
	if( n < sizeof( field ) )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			"Fail to read incoming packet length from socket " + peerAddress( socket ) );
	if( ec )
		osErrorRaise( ec );
	length = ( uint32_t( field[ 0 ] ) << 24 ) | ( uint32_t( field[ 1 ] ) << 16 ) | ( uint32_t( field[ 2 ] ) << 8 ) |
		uint32_t( field[ 3 ] );
	return true;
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
		buffer.resize( received );
		return 0;
	}
	return length;
}

template< typename T >
size_t read( socket_t &socket, std::vector< T > &buffer, size_t limit )
{
	uint32_t length = 0;
	if( !lengthRead( socket, length ) )
		return 0;
	lengthCheck( length, limit );
	return payloadRead( socket, length, buffer );
}

template size_t payloadRead< char >( socket_t &, uint32_t, std::vector< char > & );
template size_t payloadRead< unsigned char >( socket_t &, uint32_t, std::vector< unsigned char > & );
template size_t read< char >( socket_t &, std::vector< char > &, size_t );
template size_t read< unsigned char >( socket_t &, std::vector< unsigned char > &, size_t );

size_t read( socket_t &socket, BasicTensor *tensor, size_t limit )
{
	uint32_t length = 0;
	if( !lengthRead( socket, length ) )
		return 0;
	lengthCheck( length, limit );
	size_t received = 0;
	if( length <= READ_STEP )
	{
		// Small frames land in the tensor's own buffer at once.
		tensor->alloc< char >( 0, "", { size_t( length ) } );
		char *data = static_cast< char * >( tensor->data() );
		return payloadFill( socket, length, [ data ]( size_t ) { return data; }, received ) ? length : 0;
	}
	std::vector< char > buffer;
	if( !payloadFill(
			socket, length,
			[ &buffer ]( size_t n ) {
				buffer.resize( n );
				return buffer.data();
			},
			received ) )
		return 0;
	tensor->alloc< char >( 0, "", { size_t( length ) } );
	std::memcpy( tensor->data(), buffer.data(), length );
	return length;
}

size_t write( socket_t &socket, const char *data, size_t size )
{
	if( size > UINT32_MAX )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Outgoing packet length " + std::to_string( size ) + " exceeds the limit of " +
				std::to_string( UINT32_MAX ) + " bytes" );
	const unsigned char field[ 4 ] = { static_cast< unsigned char >( size >> 24 ),
		static_cast< unsigned char >( size >> 16 ), static_cast< unsigned char >( size >> 8 ),
		static_cast< unsigned char >( size ) };
	// Boost.Asio sends with MSG_NOSIGNAL on Linux: a closed peer is an error, never SIGPIPE.
	boost::system::error_code ec;
	boost::asio::write( socket, boost::asio::buffer( field ), ec );
	if( ec )
		osErrorRaise( ec );
	if( size > 0 )
	{
		boost::asio::write( socket, boost::asio::buffer( data, size ), ec );
		if( ec )
			osErrorRaise( ec );
	}
	return size;
}

}  // namespace main_protocol
}  // namespace KX
