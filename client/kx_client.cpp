/*
 * Turns a server address into a client for one of two protocols and builds one-shot server calls
 * on top of it. Client::create parses the address and picks the HTTP or the Asio client; the free
 * functions get theirs from defaultClient, make one request and let it go, so they share no
 * connection. Failures pass to the caller, except in serverPing and modelFind, which turn them
 * into false or an empty ModelInfo. The remaining helpers match models against a query and write
 * both as text for Python.
 */
#include "client/kx_client.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <system_error>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_forced_unwind.h"
#include "client/kx_client_asio.h"
#include "client/kx_client_http.h"

namespace KX
{

namespace
{

constexpr const char *HTTP_PREFIX = "http://";
// Used when the address has no colon; "host1:" with nothing after the colon is an error instead.
constexpr int DEFAULT_PORT = 8778;
constexpr unsigned PORT_MAX = 65535;

// The port of `text`, decimal digits only and at most PORT_MAX; raises naming the text and `address`.
int portParse( const std::string &text, const std::string &address )
{
	// Unsigned, so from_chars refuses a minus sign.
	unsigned port = 0;
	const char *end = text.data() + text.size();
	const auto [ stop, ec ] = std::from_chars( text.data(), end, port );
	// Each test stops a different input: ec an empty text or a number too big for unsigned, stop a
	// tail as in "80a", and PORT_MAX a value such as 65536.
	if( ec != std::errc() || stop != end || port > PORT_MAX )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::InvalidAddress,
			"Invalid port '" + text + "' in AI server address '" + address + "': expected a whole number from 0 to " +
				std::to_string( PORT_MAX ) );
	return int( port );
}

std::shared_ptr< Client > defaultClient( const std::string &server )
{
	// The callers use the returned pointer as a temporary, so the client lives until their request
	// has returned.
	return Client::create( server, DEFAULT_CONNECTION_TIMEOUT_MS, DEFAULT_INFERENCE_TIMEOUT_MS );
}

std::string upper( std::string s )
{
	// Taking unsigned char matters: std::toupper is undefined for the negative values a plain char
	// can hold.
	std::transform( s.begin(), s.end(), s.begin(), []( unsigned char c ) { return char( std::toupper( c ) ); } );
	return s;
}

bool triStateMatches( ModelQuery::TriState want, bool flag )
{
	return want == ModelQuery::Dont_care || ( want == ModelQuery::Yes && flag ) || ( want == ModelQuery::No && !flag );
}

bool textMatches( const std::string &want, const std::string &have )
{
	// Compares the whole text without regard to case: "cpu" matches "CPU" but not "CPU2". An empty
	// wish matches everything.
	return want.empty() || strcasecmp( want.c_str(), have.c_str() ) == 0;
}

bool modelMatches( const ModelQuery &q, const ModelInfo &m )
{
	// Nameless entries are passed over because an empty name means "not found" to callers of
	// modelFind. The model name matches on a part, so "cat" finds "BobCat_v2", while the device
	// type and agent must match whole.
	return !m.name.empty() && ( q.model_name.empty() || upper( m.name ).find( upper( q.model_name ) ) != std::string::npos ) &&
		textMatches( q.device_type, m.device_type ) && textMatches( q.runtime_agent, m.runtime_agent ) &&
		triStateMatches( q.model_quantized, m.model_quantized ) && triStateMatches( q.model_pruned, m.model_pruned );
}

std::string quoted( const std::string &key, const std::string &value )
{
	return "'" + key + "': '" + value + "'";
}

std::string number( const std::string &key, long long value )
{
	return "'" + key + "': " + std::to_string( value );
}

const char *triStateText( ModelQuery::TriState v )
{
	// An apostrophe in this text would clash with the single quotes that quoted() puts around it.
	return v == ModelQuery::Yes ? "Yes" : v == ModelQuery::No ? "No" : "Don`t Care";
}

}  // namespace

std::string modelInfoRepr( const ModelInfo &m )
{
	// extended_params is left out, so two models that differ just there print the same.
	return "ModelInfo: {'id': " + std::to_string( m.id ) + ", " + quoted( "name", m.name ) + ", " + number( "N", m.N ) +
		", " + number( "H", m.H ) + ", " + number( "W", m.W ) + ", " + number( "C", m.C ) + ", " +
		quoted( "device_type", m.device_type ) + ", " + quoted( "runtime_agent", m.runtime_agent ) + ", " +
		quoted( "model_quantized", m.model_quantized ? "Yes" : "No" ) + ", " +
		quoted( "model_pruned", m.model_pruned ? "Yes" : "No" ) + ", " + quoted( "input_type", m.input_type ) + ", " +
		quoted( "input_tensor_layout", m.input_tensor_layout ) + ", " +
		quoted( "input_color_space", m.input_color_space ) + ", " +
		quoted( "input_image_format", m.input_image_format ) + ", " +
		quoted( "input_raw_data_type", m.input_raw_data_type ) + "}";
}

std::string modelQueryRepr( const ModelQuery &q )
{
	// This text also ends up in the error raised when a session's query finds no model.
	return "ModelQuery: {" + quoted( "model_name", q.model_name ) + ", " + quoted( "device_type", q.device_type ) + ", " +
		quoted( "runtime_agent", q.runtime_agent ) + ", " + quoted( "model_quantized", triStateText( q.model_quantized ) ) +
		", " + quoted( "model_pruned", triStateText( q.model_pruned ) ) + "}";
}

ServerAddress serverAddressParse( const std::string &address )
{
	ServerAddress out;
	std::string rest = address;
	const auto http = rest.find( HTTP_PREFIX );
	if( http != std::string::npos )
	{
		rest = rest.substr( http + std::char_traits< char >::length( HTTP_PREFIX ) );
		out.protocol = ServerAddress::HTTP;
	}
	const auto colon = rest.rfind( ':' );
	if( colon == std::string::npos )
	{
		out.host = rest;
		out.port = DEFAULT_PORT;
	}
	else
	{
		out.host = rest.substr( 0, colon );
		// Gets everything after the last colon, so a path behind the port, as in "9000/x", is
		// refused. The full address goes along for the message.
		out.port = portParse( rest.substr( colon + 1 ), address );
	}
	return out;
}

std::shared_ptr< Client > Client::create(
	const std::string &address, size_t connection_timeout_ms, size_t inference_timeout_ms )
{
	// A bad port raises here, before a client is made.
	const ServerAddress server = serverAddressParse( address );
	if( server.protocol == ServerAddress::HTTP )
		return std::make_shared< ClientHttp >( server, connection_timeout_ms, inference_timeout_ms );
	return std::make_shared< ClientAsio >( server, connection_timeout_ms, inference_timeout_ms );
}

void modelzooListGet( const std::string &server, std::vector< ModelInfo > &list )
{
	defaultClient( server )->modelzooListGet( list );
}

json systemInfo( const std::string &server )
{
	return defaultClient( server )->systemInfo();
}

json traceManage( const std::string &server, const json &request )
{
	return defaultClient( server )->traceManage( request );
}

json modelZooManage( const std::string &server, const json &request )
{
	return defaultClient( server )->modelZooManage( request );
}

void shutdown( const std::string &server )
{
	defaultClient( server )->shutdown();
}

json labelDictionary( const std::string &server, const std::string &model_name )
{
	// AIModelAsync comes here for its labels, so that request uses the default timeouts, not those
	// given to the object, and needs no open run.
	return defaultClient( server )->labelDictionary( model_name );
}

bool serverPing( const std::string &server )
{
	try
	{
		// Creating the client is inside the try too, so a malformed address also gives false.
		return defaultClient( server )->ping( 0.0, true );
	}
	KX_FORCED_UNWIND_PASS
	catch( ... )
	{
		return false;
	}
}

ModelInfo modelFind( const std::string &server, const ModelQuery &query )
{
	std::vector< ModelInfo > list;
	try
	{
		modelzooListGet( server, list );
	}
	// Has to stand before the catch-all, which must be the last handler.
	KX_FORCED_UNWIND_PASS
	catch( ... )
	{
		// The same empty result as for no match, so callers cannot tell the two apart.
		return ModelInfo();
	}
	// The first match in the server's order wins, even if a later name fits the query more
	// closely.
	for( const auto &m : list )
		if( modelMatches( query, m ) )
			return m;
	return ModelInfo();
}

std::string versionGet()
{
	// Gives "0.10.0.dbfd617".
	return std::to_string( 0 ) + "." + std::to_string( 10 ) + "." + std::to_string( 0 ) + "." + "dbfd617";
}

std::string errorCheck( const json &reply )
{
	// An empty text means no error; predict in AIModel passes the text on as its step's result,
	// where a non-empty one drops the session and raises.
	return JsonHelper::errorCheck( reply, "", false );
}

}  // namespace KX
