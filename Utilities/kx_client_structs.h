// Command messages between the AI server and its clients: the protocol version stamp.
#pragma once

#include <string>

#include "Utilities/kx_json_helper.h"

namespace KX
{

// Key of the protocol version in every command message and reply.
constexpr const char *PROTOCOL_VERSION_TAG = "VERSION";

// Protocol version sent, and the range of client versions the server accepts.
constexpr int PROTOCOL_VERSION = 4;
constexpr int PROTOCOL_VERSION_MIN = 4;
constexpr int PROTOCOL_VERSION_MAX = 4;

// A copy of `in`, which must be an object (else raises the assertion), with "VERSION" set to
// PROTOCOL_VERSION unless already present.
json messagePrepareJson( const json &in );

// Where a client finds its server.
struct ServerAddress
{
	enum Protocol : int { TCP = 1, HTTP = 2 };

	std::string host;  // host name or IPv4 address, without scheme and port
	int port = 0;
	int protocol = TCP;

	// "http://" for HTTP, then host ":" port.
	operator std::string() const;
};

}  // namespace KX
