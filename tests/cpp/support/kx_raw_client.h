// A plain POSIX TCP client speaking the 4-byte big-endian length framing, for server tests.
#pragma once

#include <cstdint>
#include <string>

#include "Utilities/kx_json_helper.h"

namespace kxtest
{

class RawClient
{
public:
	// Connects to 127.0.0.1:port, from `source` (an address of 127.0.0.0/8) when not empty;
	// throws std::runtime_error on failure. Reads time out after `timeout_ms`.
	explicit RawClient( int port, const std::string &source = "", int timeout_ms = 10000 );
	~RawClient();
	RawClient( const RawClient & ) = delete;
	RawClient &operator=( const RawClient & ) = delete;

	// Sends raw bytes; false when the connection refused them.
	bool sendRaw( const std::string &bytes );
	// Sends one frame (length field and payload).
	bool sendFrame( const std::string &payload );
	// Sends a JSON value as a text frame.
	bool sendJson( const KX::json &message ) { return sendFrame( message.dump() ); }

	enum class Read { Frame, Closed, Timeout };
	// Reads one frame into `payload`: Closed when the server closed (or reset) first.
	Read readFrame( std::string &payload );
	// One frame as JSON text; throws std::runtime_error when none arrives.
	KX::json readJson();
	// One frame as MessagePack; throws std::runtime_error when none arrives.
	KX::json readMsgpack();
	// A command and its JSON reply.
	KX::json command( const KX::json &message );

	// Shuts the sending direction (the peer reads the end of input).
	void shutdownSend();
	// Closes now, resetting the connection when `reset`.
	void close( bool reset = false );

	int fd() const { return m_fd; }

private:
	bool readExact( char *data, size_t size, Read &state );
	// One frame's payload; throws std::runtime_error naming `what` when none arrives.
	std::string framePayload( const char *what );
	int m_fd = -1;
	int m_timeoutMs;
};

// The process's open descriptors and threads, from /proc/self.
size_t openDescriptorCount();
size_t threadCount();

}  // namespace kxtest
