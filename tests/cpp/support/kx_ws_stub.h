// A scripted WebSocket server stub on 127.0.0.1 for client tests: it accepts one connection and
// runs a script on it on a thread of its own; every read of the script is bounded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kxtest
{

// One connection as the script sees it.
class WsPeer
{
public:
	explicit WsPeer( int fd ) : m_fd( fd ) {}

	// A frame as received.
	struct Frame
	{
		bool fin = false;
		int opcode = -1;    // -1: the connection ended or the read timed out
		bool masked = false;
		uint32_t key = 0;
		std::string payload;  // unmasked
		size_t headerSize = 0;
	};

	// Reads the upgrade request up to its blank line; the request text ("" when none came).
	std::string requestRead( int timeout_ms = 5000 );
	// The value of the request's Sec-WebSocket-Key.
	static std::string keyOf( const std::string &request );
	// Sends the 101 reply; `accept` replaces the correct accept value when not empty.
	void upgradeAnswer( const std::string &request, const std::string &accept = "" );
	// requestRead, then upgradeAnswer.
	std::string handshake();

	// One frame; opcode -1 when none arrives in time.
	Frame frameRead( int timeout_ms = 5000 );
	// A server frame (unmasked).
	void frameSend( int opcode, const std::string &payload, bool fin = true );
	// Raw bytes; false when the connection refused them or took nothing for timeout_ms.
	bool rawSend( const std::string &bytes, int timeout_ms = 5000 );
	// Up to `size` raw bytes, as many as arrive within the time-out.
	std::string rawRead( size_t size, int timeout_ms = 5000 );
	// Whether the peer closed (end of input) within the time-out, discarding what it sent.
	bool closedByPeer( int timeout_ms = 5000 );

	int fd() const { return m_fd; }

private:
	bool bytesRead( char *data, size_t size, int timeout_ms );
	int m_fd;
};

class WsStub
{
public:
	using Script = std::function< void( WsPeer &peer ) >;

	// Listens on a free port of 127.0.0.1; the script runs once a connection arrives (within
	// 10 s). Without a script the connection is accepted and held open until the stub ends.
	explicit WsStub( Script script = nullptr );
	// The same for one connection per script, one after another (a server that restarts); each
	// connection is closed once its script returns.
	explicit WsStub( std::vector< Script > scripts );
	// Waits for the script (it ends on its own bounded reads), then closes everything.
	~WsStub();
	WsStub( const WsStub & ) = delete;
	WsStub &operator=( const WsStub & ) = delete;

	int port() const { return m_port; }
	// Connections closed so far.
	int closed() const { return m_closed.load(); }
	std::string url( const std::string &path = "/v1/stream" ) const
	{
		return "ws://127.0.0.1:" + std::to_string( m_port ) + path;
	}
	// Waits for the script to end.
	void join();

private:
	int m_listen = -1;
	int m_port = 0;
	std::atomic< int > m_closed{ 0 };
	std::thread m_thread;
};

// The process's resident size in KiB, from procfs.
size_t residentKiB();

// Resident growth allowed while a peer sends 32 MiB that the client must drop: far below what
// keeping them would take, and above what ThreadSanitizer's shadow and per-thread memory add
// in a loaded run (about 9 MiB).
#if defined( __SANITIZE_THREAD__ )
inline constexpr size_t kDroppedInputGrowthKiB = 16 * 1024;
#else
inline constexpr size_t kDroppedInputGrowthKiB = 8 * 1024;
#endif

}  // namespace kxtest
