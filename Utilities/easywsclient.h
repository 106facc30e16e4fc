// A small WebSocket client (RFC 6455, client side) over one TCP socket: a blocking connect and
// upgrade handshake, then a non-blocking socket whose receive and send buffers only poll() moves.
// No thread and no lock of its own: the owner serialises every call on one object, except
// getReadyState() and poll() with a negative time-out, which may run beside the other calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace easywsclient
{

// The failure of a connection that the peer ended without its close frame (an orderly end of the
// TCP connection: a server that stopped or died).
inline constexpr const char *kClosedByServer = "WebSocket: connection closed by server";

// Receives one complete message as text.
struct Callback_Imp
{
	virtual void operator()( const std::string &message ) = 0;
};

// Receives one complete message as bytes, and whether it came as a text message.
struct BytesCallback_Imp
{
	virtual void operator()( const std::vector< uint8_t > &message, bool text ) = 0;
};

class WebSocket
{
public:
	enum ReadyState : int { Closing = 0, Closed = 1, Connecting = 2, Open = 3 };

	virtual ~WebSocket() {}

	// Waits up to |timeout| ms for readiness (a negative time-out: nothing more), then reads what
	// the socket holds and writes what the send buffer holds (0: I/O without waiting). True only
	// when a wait took place and the socket was ready. A receive or send that fails while Open is
	// held back for the messages received before it: the next poll that reads nothing new raises
	// the connection error (none once the peer's close frame was dispatched), and the object is
	// then Closed; one that fails while Closing raises at once.
	virtual bool poll( int timeout = 0 ) = 0;
	// Each appends one frame to the send buffer; nothing in Closing or Closed.
	virtual void send( const std::string &message ) = 0;
	virtual void sendBinary( const std::string &message ) = 0;
	virtual void sendBinary( const std::vector< uint8_t > &message ) = 0;
	virtual void sendBinary( const std::vector< char > &message ) = 0;
	virtual void sendPing() = 0;
	// Starts the closing handshake: queues the close frame; the poll that sends it closes.
	virtual void close() = 0;
	virtual ReadyState getReadyState() const = 0;

	// Calls `callable` with each complete message buffered so far, as text.
	template< class Callable >
	void dispatch( Callable callable )
	{
		struct _Callback : public Callback_Imp
		{
			Callable &callable;
			explicit _Callback( Callable &c ) : callable( c ) {}
			void operator()( const std::string &message ) override { callable( message ); }
		};
		_Callback callback( callable );
		_dispatch( callback );
	}

	// Calls `callable` with each complete message buffered so far, as bytes; a callable that takes
	// (message, bool text) also learns whether the message came as text.
	template< class Callable >
	void dispatchBinary( Callable callable )
	{
		struct _Callback : public BytesCallback_Imp
		{
			Callable &callable;
			explicit _Callback( Callable &c ) : callable( c ) {}
			void operator()( const std::vector< uint8_t > &message, bool text ) override
			{
				if constexpr( std::is_invocable_v< Callable &, const std::vector< uint8_t > &, bool > )
					callable( message, text );
				else
					callable( message );
			}
		};
		_Callback callback( callable );
		_dispatchBinary( callback );
	}

protected:
	virtual void _dispatch( Callback_Imp &callable ) = 0;
	virtual void _dispatchBinary( BytesCallback_Imp &callable ) = 0;

public:
	// Writes what the send buffer holds and the socket takes now, without reading or waiting
	// (for a sender beside a reader that waits on the socket's readability); true when nothing is
	// left to send, false also while a failure is held for the next poll. Holds or raises as poll().
	virtual bool flush() = 0;
	// Shuts the connection down at once, without the closing handshake; the object is Closed.
	virtual void abort() = 0;
	// Waits, without I/O, until the socket holds bytes to read (only when `readable`), takes more
	// of the send buffer's bytes, or wake() was called; at most `timeout_ms` (negative: no limit).
	// True when it ended before the time-out; at once when Closed. May run beside the other calls.
	virtual bool wait( bool readable, int timeout_ms ) = 0;
	// Ends the wait under way, or else the next one. May run beside the other calls.
	virtual void wake() = 0;
	// Why parsing stopped ("Incoming packet length N exceeds the limit of M bytes"); "" when it
	// did not.
	virtual std::string receiveError() const = 0;
	// The status code of the peer's close frame once dispatched (0: none, or one without a code),
	// and its reason (at most 123 bytes).
	virtual int closeCode() const = 0;
	virtual std::string closeReason() const = 0;
	// Whether the peer has ended the connection, seen without taking anything in: the object is
	// Closed, a close frame was dispatched, or a close frame, the socket's end or a reset comes
	// next; with `messagesFirst`, only when no data frame is buffered or waiting in the socket ahead
	// of that end (what the peer sent before its end is read first).
	virtual bool peerEnded( bool messagesFirst = true ) = 0;

	// The process-wide stand-in that is always Closed; never delete it.
	static WebSocket *create_dummy();

	// Connects to a "ws://host[:port][/path]" URL and performs the handshake with a random key,
	// checking the server's accept key; the caller owns the result. Outgoing frames are masked
	// with a fresh random key each. `timeout_ms` bounds the connect and the handshake reply (0: no
	// limit); an incoming frame or message above `max_message_bytes` stops the parsing and starts
	// the closing handshake. Returns null when the server closes during the handshake; raises
	// every other failure.
	static WebSocket *from_url( const std::string &url, const std::string &origin = std::string(), int timeout_ms = 0,
		size_t max_message_bytes = std::numeric_limits< size_t >::max() );
	// The same with unmasked outgoing frames (refused by standard servers).
	static WebSocket *from_url_no_mask( const std::string &url, const std::string &origin = std::string(),
		int timeout_ms = 0, size_t max_message_bytes = std::numeric_limits< size_t >::max() );

	// The parsed parts of a ws URL: host, port (80 when absent) and the path without its leading
	// "/". Raises the URL errors of from_url.
	struct UrlParts
	{
		std::string host;
		int port = 80;
		std::string path;
	};
	static UrlParts urlParse( const std::string &url );

	// Appends one unfragmented frame (FIN set) to `out`; masked with `mask` when it is not null.
	static void frameEncode( std::vector< uint8_t > &out, int opcode, const uint8_t *payload, size_t size,
		const uint8_t *mask );
};

// The Sec-WebSocket-Accept value a server answers to the handshake key `key`.
std::string acceptKey( const std::string &key );

}  // namespace easywsclient
