// One WebSocket stream connection of the HTTP server: its reads, its write queue and its stream
// session.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "Core/Serving/kx_data_stream_websocket.h"
#include "Core/Serving/kx_http_server_common.h"
#include "Core/Serving/kx_websocket_stream_session.h"

namespace KX
{

class CoreTaskServerHttpImpl;

class WsSession : public WebSocketPeerIf, public std::enable_shared_from_this< WsSession >
{
public:
	// Borrows `server`, which outlives its connections.
	WsSession( tcp::socket &&socket, CoreTaskServerHttpImpl &server, std::string peer );

	~WsSession() override = default;

	// Answers the upgrade `request` and starts reading.
	void run( HttpRequest &&request );

	void messageSend( std::string &&bytes, bool binary, bool wait ) override;

	size_t queuedBytes() override;

	void inputDrained() override;

	// Closes with code 1000, or after a message over the cap with 1009 (too big) and the cap, or
	// when no thread could finish the stream with 1011 and the reason. Writers waiting for room go
	// on, their messages dropped.
	void closeAfterQueued() override;

	// At stop: the input ends, sends are dropped and waiting writers go on. Never blocks.
	void abort();

	CoreWebSocketStreamSession &state() { return *m_state; }

private:
	struct Outgoing
	{
		std::string bytes;  // of a close: its reason
		bool binary = true;
		// Other than none: the close frame, after every message queued before it.
		websocket::close_code close = websocket::close_code::none;
	};

	void onClose( beast::error_code ec );

	void onAccept( beast::error_code ec );
	// Reads on into the message being collected, a byte past the cap at most; after the input's
	// end, reads only to see the close.
	void doRead();
	void onRead( beast::error_code ec, size_t );
	// The length of the message being collected as far as known: its bytes read, and the rest
	// its frame announces (the whole length of an unfragmented message).
	uint64_t lengthKnown() const;
	// A message over the cap: the session gets the cap error as the read's failure and the close
	// says why; its bytes are dropped.
	void capExceeded();
	// No more messages for the session: the stream is finished off the I/O threads and closed.
	void inputEnd();

	// Reads on while the refusals and results queued leave room; else waits for writes.
	void readWhenRoom();
	// After a write: reads on when it was waiting for room (half the limit) that has come, or the
	// peer went.
	void writesWaitEnd();

	// Close handling: the session ends off the I/O threads, after the frames already queued; it
	// stays in the table meanwhile, so that a stop aborts it. With no thread to end it on (the
	// peer gone, the sends dropped), the input is aborted and it ends here.
	void readLoopEnd( const beast::error_code &ec );

	// Writes the oldest queued message; on the connection's strand, one write at a time.
	void doWrite();
	void onWrite( beast::error_code ec, size_t );

	// Sends stop: queued messages are dropped and waiting writers go on.
	void goneMark();

	websocket::stream< beast::tcp_stream > m_ws;
	beast::flat_buffer m_buffer;
	CoreTaskServerHttpImpl &m_server;
	const std::string m_peer;
	std::shared_ptr< CoreWebSocketStreamSession > m_state;
	const size_t m_frameCap;  // the longest message read

	// On the connection's strand.
	Outgoing m_current;  // the message being written
	bool m_paused = false;
	bool m_writesWaited = false;  // reading waits for writes (a refusal filled the write limit)
	bool m_readEnded = false;
	bool m_inputEnded = false;  // later messages are dropped unread

	std::mutex m_sendMutex;  // guards the members below
	std::condition_variable m_sendRoom;
	std::deque< Outgoing > m_outgoing;  // queued, oldest first
	size_t m_pendingBytes = 0;          // queued and being written
	bool m_writing = false;             // a write is posted or in progress
	bool m_gone = false;
	bool m_closing = false;             // the close is queued
	Outgoing m_close{ std::string(), true, websocket::close_code::normal };  // the close to queue
};

}  // namespace KX
