/*
 * Frames JSON messages for a client socket, logs stream failures and checks the protocol version
 * of a client's header. jsonDataSend lets errors through, while responseSend wraps it and turns an
 * exception from the send into a warning and false. versionCheck simply returns for a version
 * within the range and raises for anything else, choosing its path by how the number was encoded.
 */
#include "Core/Serving/kx_server_messages.h"

#include <cmath>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "Utilities/kx_client_structs.h"
#include "Utilities/kx_trace.h"
#include "server/kx_stream_errors.h"

namespace KX
{

namespace
{

// `older` picks the side to upgrade: the client when its version is below the range, the server
// when it is above. errorAdd must raise here, since returning from a noreturn function is
// undefined.
[[noreturn]] void versionReject( const std::string &version, bool older )
{
	const std::string range = "[" + std::to_string( PROTOCOL_VERSION_MIN ) + ", " + std::to_string( PROTOCOL_VERSION_MAX ) + "]";
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::VersionNotSupported,
		"AI server: Client protocol version '" + version + ( older ? "' is older" : "' is newer" ) +
			" than server-supported version range " + range + ". Please upgrade your " + ( older ? "client" : "server" ) +
			" software to the most recent version." );
}

}  // namespace

bool streamFailureTell( const json &error, const std::string &peer, bool marked )
{
	// Level 0: written whatever the group's level.
	const std::string text = error.value( "msg", std::string() );
	manageTracingFacility( nullptr )->tracePrintfDo( KXTrace::TracingFacility::TypeMessage, "***ERROR", 0,
		"AI server: stream%s%s failed: %s", peer.empty() ? "" : " of client ", peer.c_str(), text.c_str() );
	// Handed back unchanged, so callers can log and decide on sending in one condition.
	return marked;
}

void jsonDataSend( main_protocol::socket_t &socket, const json &message, bool binary )
{
	// An empty object, array or null goes out as a frame of no bytes, not as its encoding.
	if( message.empty() )
	{
		main_protocol::write( socket, nullptr, 0 );
		return;
	}
	const json prepared = messagePrepareJson( message );
	const std::string encoded = binary ? JsonHelper::jsonSerializeStr( prepared ) : prepared.dump();
	main_protocol::write( socket, encoded.data(), encoded.size() );
}

bool responseSend( main_protocol::socket_t &socket, const json &message, bool binary )
{
	const std::string peer = main_protocol::peerAddress( socket );
	auto messageText = [ &message ]() {
		// The replace handler matters here: plain dump raises on invalid UTF-8, perhaps the very
		// error being reported.
		return message.dump( -1, ' ', false, json::error_handler_t::replace );
	};
	try
	{
		jsonDataSend( socket, message, binary );
		return true;
	}
	catch( const std::exception &e )
	{
		ErrorHandling::warningAdd( KX_LOCATION, KXErrorID::ExecutionFailed,
			"Exception '" + std::string( e.what() ) + "' while sending response '" + messageText() + "' to client " + peer );
	}
	catch( ... )
	{
		ErrorHandling::warningAdd( KX_LOCATION, KXErrorID::ExecutionFailed,
			"Unknown exception while sending response '" + messageText() + "' to client " + peer );
	}
	return false;
}

void versionCheck( const json &header )
{
	if( !header.is_object() || !header.contains( PROTOCOL_VERSION_TAG ) )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::VersionNotSupported,
			"AI server: Protocol version data is missing in the client message header. Please upgrade your client "
			"software to the most recent version." );
	const json &v = header.at( PROTOCOL_VERSION_TAG );
	if( v.is_number_float() )
	{
		// Truncated toward zero; compared before any conversion, so no value is out of range.
		const double d = std::trunc( v.get< double >() );
		// A maximum of 5 would accept 5.9, which truncates to 5. NaN fails both comparisons and is
		// rejected.
		if( d >= PROTOCOL_VERSION_MIN && d <= PROTOCOL_VERSION_MAX )
			return;
		// A value that is not finite is shown as dump writes it, "null". NaN is not greater than
		// the maximum, so it is reported as older.
		versionReject( std::isfinite( d ) ? fmt::format( "{:.0f}", d ) : v.dump(), !( d > PROTOCOL_VERSION_MAX ) );
	}
	// Handled before the signed conversion, in which a value of 2^63 or more would turn negative
	// and be reported as older instead of newer.
	if( v.is_number_unsigned() )
	{
		const uint64_t u = v.get< uint64_t >();
		if( u > uint64_t( PROTOCOL_VERSION_MAX ) )
			versionReject( std::to_string( u ), false );
	}
	// Not a number: the library's type error.
	const int64_t version = v.get< int64_t >();
	if( version < PROTOCOL_VERSION_MIN )
		versionReject( std::to_string( version ), true );
	if( version > PROTOCOL_VERSION_MAX )
		versionReject( std::to_string( version ), false );
}

}  // namespace KX
