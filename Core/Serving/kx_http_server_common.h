// What the HTTP server's units share: the Beast names, the request and response types, the
// CORS headers and the tracing of I/O errors.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace KX
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using HttpRequest = http::request< http::string_body >;
using HttpResponse = http::response< http::string_body >;

// Traces an I/O error of the library; normal ends and cancellations are not errors.
void ioErrorTrace( const char *what, const beast::error_code &ec );

// The three CORS headers every reply carries.
template< typename Fields >
void corsAdd( Fields &fields )
{
	fields.set( http::field::access_control_allow_origin, "*" );
	fields.set( http::field::access_control_allow_methods, "*" );
	fields.set( http::field::access_control_allow_headers, "*" );
}

// The remote address of `socket` as text; "" when it has no peer any more.
std::string peerAddressGet( const tcp::socket &socket );

}  // namespace KX
