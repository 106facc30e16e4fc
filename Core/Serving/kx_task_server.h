// The AI server interface shared by the TCP and the HTTP server, its factory and the rule on
// commands served to local clients only.
#pragma once

#include <memory>
#include <string>

namespace KX
{

enum ServerType : int {
	ServerTypeAsio = 1,  // TCP server
	ServerTypeHttp = 2   // HTTP/WebSocket server
};

class CoreTaskServer
{
public:
	virtual ~CoreTaskServer();

	// Serves clients on the calling thread; returns when the server has ended, having waited for
	// its connections. A port that cannot be bound raises at once with the system's reason
	// ("cannot listen on port N: bind: Address already in use"), is_running() false.
	virtual void start() = 0;

	// Asks a running server to end; only signals, never waits, never raises; any thread.
	virtual void stop() = 0;

	// Whether the server listens; any thread.
	virtual bool is_running() const = 0;

	// A new server of `type` on `port` serving the local zoo of `zoo_dir`; empty for an unknown
	// type, raises as portCheck for a port out of range. start_now runs start() inside the constructor.
	static std::shared_ptr< CoreTaskServer > create( ServerType type, int port, bool start_now, const std::string &zoo_dir );

	// The highest TCP port.
	static constexpr int kPortMax = 65535;

	// Raises BadParameter "AI server port N is out of range 0 to 65535" unless 0 <= port <= kPortMax.
	static void portCheck( int port );

	// Sends one command (JSON text; "" sends the empty frame) to the server of `type` at host:port;
	// with `response` reads the reply into it: false when the reply is empty. Unknown type: false;
	// a port out of range raises as portCheck.
	static bool sendToServer( ServerType type, const std::string &message, std::string *response, const std::string &host,
		int port );

	// Raises NotSupported "Server <what> from remote client is prohibited" unless `peer_address`
	// contains "127.0.0.1".
	static void checkRemote( const std::string &peer_address, const char *what );

	// Whether `peer_address` names the local host (contains "127.0.0.1").
	static bool isLocalPeer( const std::string &peer_address );
};

}  // namespace KX
