// The state of one WebSocket stream connection: its configuration by the first text message,
// the frames that follow as binary messages, the rejections, and the end of the session.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "Core/ModelZoo/kx_model_zoo_keeper.h"

namespace KX
{

class CoreTaskRunner;
class CoreDataStreamOrdered;
class DataStreamWebSocket;
class WebSocketPeerIf;

class CoreWebSocketStreamSession
{
public:
	// What the connection does after a message.
	enum class Next : int {
		Read,        // read the next message
		Pause,       // stop reading until the peer's inputDrained
		WaitWrites,  // a refusal filled the write limit: stop reading until writeRoom()
		Configure,   // call configure() with the message off the I/O threads, then read on
		End          // the input ended: call finish() off the I/O threads; read on for the close only
	};

	// Keeps a weak reference to the peer; the zoos resolve configurations with the peer's locality.
	// Refusals count against `write_limit` (writeRoom).
	CoreWebSocketStreamSession( std::weak_ptr< WebSocketPeerIf > peer, ModelZooKeeper::ModelZooLocalPtr local_zoo,
		ModelZooKeeper::ModelZooCloudPtr cloud_zoo, bool peer_is_local, size_t input_limit, size_t write_limit );

	// Ends the session (end()).
	~CoreWebSocketStreamSession();

	CoreWebSocketStreamSession( const CoreWebSocketStreamSession & ) = delete;
	CoreWebSocketStreamSession &operator=( const CoreWebSocketStreamSession & ) = delete;

	// One message on the connection's thread; never blocks. Frames move into the stream; a text
	// message before configuration is left in `message` and answered with Configure; on a
	// configured stream the text {"op": "end"} (of clients that end their runs so) answers End;
	// rejections go to the peer as binary MessagePack error objects, those of a configured stream
	// after the results of the frames sent before them; one that leaves no writeRoom() answers
	// WaitWrites.
	Next messageHandle( std::string &message, bool binary );

	// Whether what waits to be written to the peer (its queue, the replies held for frames not
	// answered yet) is within the write limit less `slack`; true once the peer is gone. Any thread;
	// never blocks.
	bool writeRoom( size_t slack = 0 ) const;

	// Whether the replies held for frames not answered yet exceed the write limit by themselves:
	// writes cannot make room for them. Any thread; never blocks.
	bool repliesOverLimit() const;

	// A read that failed (a message over the cap), on the connection's thread; never blocks. A
	// configured stream answers the frame that reaches it with `failure` after the frames before;
	// otherwise it is rejected. Answers End.
	Next readFail( std::exception_ptr failure );

	// Resolves the model of a configuration text, builds and starts the task runner and replies
	// {"model_params", "success": true}; any failure is replied as an error and leaves the session
	// unconfigured. Blocks (model download, runner start).
	void configure( const std::string &text );

	// Ends the input behind the frames already queued, waits for the runner to finish them (and
	// for an end another thread is making) and drops runner and streams. Blocks; later messages
	// are rejected as not configured.
	void end();

	// end(), then closes the connection after the messages queued. Blocks.
	void finish();

	// What finish() does that needs no thread of its own, for when none can be had; on the
	// connection's thread, never blocks. A configured stream whose read failed is left to its
	// runner, which answers the frames before and closes (true). Otherwise the input is aborted
	// (false): the connection closes itself, telling why; end() comes with the connection's end.
	bool finishUnthreaded();

	// Aborts the input, also of a session end() is finishing: queued frames are dropped and the
	// runner ends soon. Never blocks.
	void abort();

	bool configured() const;

	// Replies {"msg": text, "success": false} as a binary message.
	void reject( const std::string &text );

private:
	struct Parts;

	// Ends a runner with its streams: the end mark, then the runner, then the streams.
	static void partsEnd( Parts &parts );

	// Bytes of the replies held for frames not answered yet (0 unconfigured).
	size_t repliesHeld() const;

	std::weak_ptr< WebSocketPeerIf > m_peer;
	ModelZooKeeper::ModelZooLocalPtr m_localZoo;
	ModelZooKeeper::ModelZooCloudPtr m_cloudZoo;
	const bool m_peerIsLocal;
	const size_t m_inputLimit;
	const size_t m_writeLimit;

	mutable std::mutex m_stateMutex;  // guards the members below
	std::unique_ptr< Parts > m_parts;  // set while configured
	std::shared_ptr< DataStreamWebSocket > m_ending;  // the stream end() is finishing, for abort()
	std::condition_variable m_endDone;  // m_ending went
	bool m_ended = false;
	bool m_aborted = false;
	bool m_readFailed = false;  // the stream took a failed read
};

}  // namespace KX
