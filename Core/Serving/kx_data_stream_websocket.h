// The data stream of one WebSocket stream session: binary messages in, one per model input, and
// one MessagePack message per result out. What it sends is held until release(), so that the
// configuration's reply goes first.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Runtime/kx_abort_signal.h"
#include "Core/Runtime/kx_data_stream.h"
#include "Core/Runtime/kx_limited_queue.h"
#include "Core/Serving/kx_read_failure_answer.h"

namespace KX
{

// The connection side a WebSocket data stream talks to; implemented by the server's connection.
class WebSocketPeerIf
{
public:
	virtual ~WebSocketPeerIf();

	// What a queued message costs beside its bytes (its entry, its allocation), so that many small
	// messages count against a write limit as their memory does.
	static constexpr size_t kMessageCost = 64;

	// Queues one message for the peer, from any thread. With `wait` blocks while the connection's
	// write queue is over its cap (never on an I/O thread). A no-op once the connection is gone.
	virtual void messageSend( std::string &&bytes, bool binary, bool wait ) = 0;

	// The bytes queued and not yet written, each message with kMessageCost. Any thread; never
	// blocks.
	virtual size_t queuedBytes() = 0;

	// The queued input fell back to the input limit: reading may go on. Any thread; never blocks.
	virtual void inputDrained() = 0;

	// Closes the connection once the messages queued before are sent; later messages are dropped.
	// Any thread; never blocks.
	virtual void closeAfterQueued() = 0;
};

class DataStreamWebSocket : public CoreDataStreamIf
{
public:
	// Shares the peer, which thus outlives the stream. Queued input above `input_limit` bytes
	// makes frameWrite ask the caller to stop reading.
	DataStreamWebSocket( std::shared_ptr< WebSocketPeerIf > peer, size_t input_limit );

	// Fills each tensor with the next message (kept by the tensor, not copied); false at the empty
	// message, once aborted, or after a failed read, which raises its failure once (readFail).
	// Every call uses up a frame number.
	bool frameRead( std::vector< BasicTensor > &inputs, int *frame_number ) override;

	// Sends the result as one binary MessagePack message, waiting while the write queue is full,
	// then the replies (replyInOrder) due after it.
	void resultWrite( json &&result, int frame_number ) override;

	// Sends the error, unless the client asked for marks (told already) or it is the failure of a
	// read that its frame carried, then closes the connection: the cycle ended with a failure.
	void cycleFailureReport( json &&error ) override;

	// Logs the failure; sends it marked at once when the client asked (errorsMark).
	void failureReport( json &&error ) override;

	// The client asked for failures of the stream as a whole to be told as they happen; before the
	// cycle starts.
	void errorsMark() { m_errorsMarked = true; }

	// Sends `reply` (to a message that is no frame) once every frame whose messages were queued
	// before it has its result, so that it never overtakes them; on the connection's thread, in
	// the order of the messages. Never blocks.
	void replyInOrder( const json &reply );

	// Moves `message` into the input queue (the empty message ends the input); dropped once
	// aborted. True while the queued input stays within the limit.
	bool frameWrite( std::string &&message );

	// Queues the failure of the read that followed the messages queued: the frame that reaches it
	// raises `failure`, and the input ends there.
	void readFail( std::exception_ptr failure );

	// Sends what was held, in order, and from then on sends at once. Never blocks.
	void release();

	// Ends the input at once: readers return false, queued messages are dropped, waits in
	// abortableWait end. Irreversible.
	void abort();

	// False as soon as the stream is aborted.
	bool abortableWait( std::chrono::milliseconds duration ) override;

	// Bytes of input queued and not yet read.
	size_t queuedBytes() const { return m_queuedBytes; }

	// Bytes of the replies held for frames not answered yet, each with the peer's kMessageCost.
	size_t repliesBytes() const { return m_repliesBytes; }

private:
	// A message read, or the failure of a read.
	struct Input
	{
		std::string bytes;
		std::exception_ptr failure;
	};
	// A message or the close, held until release().
	struct Held
	{
		std::string bytes;
		bool binary;
		bool close;
	};

	// To the peer, or held until release().
	void send( std::string &&bytes, bool binary, bool wait );
	void closeSend();
	// Whether the message (or the close) was held: true before release(), `bytes` then moved.
	bool heldKeep( std::string &bytes, bool binary, bool close );

	std::shared_ptr< WebSocketPeerIf > m_peer;
	const size_t m_inputLimit;
	LimitedQueue< Input > m_messages{ "", 0, true };
	std::atomic< size_t > m_queuedBytes{ 0 };
	// A held reply and the frame after whose result it goes.
	struct Reply
	{
		size_t after;  // the messages queued before it
		int frame;     // or one of the two below
		std::string bytes;
	};
	static constexpr int kUnplaced = -1;      // the messages before it are not read whole yet
	static constexpr int kAfterNoFrame = -2;  // no message came before it

	// Places the unplaced replies that the first `read` messages cover after frame `frame`, which
	// read the last of them or a later one (m_replyMutex held).
	void repliesPlace( int frame, size_t read );
	// Sends the replies at the front that are due (m_replyMutex held).
	void repliesDueSend();

	AbortSignal m_aborted;
	int m_frameCounter = 0;  // not locked: readers are serialised by the ordered stream
	std::atomic< bool > m_readFailed{ false };
	ReadFailureAnswer m_readFailure;
	bool m_errorsMarked = false;
	// Replies: messages queued (by the connection's thread, which also asks for the replies), the
	// last frame read whole and the messages read by then (stored in that order), the last frame
	// answered.
	std::atomic< size_t > m_messagesQueued{ 0 };
	std::atomic< int > m_lastRead{ -1 };
	std::atomic< size_t > m_messagesRead{ 0 };
	std::atomic< int > m_lastAnswered{ -1 };
	std::atomic< bool > m_repliesHeld{ false };
	std::mutex m_replyMutex;  // guards m_replies and the sending of replies
	std::deque< Reply > m_replies;
	size_t m_repliesPlaced = 0;  // the replies at the front of m_replies that are placed
	std::atomic< size_t > m_repliesBytes{ 0 };  // of m_replies, read without the mutex
	// Checked alone on every send once released; the mutex orders the sends that race the release.
	std::atomic< bool > m_holding{ true };
	std::mutex m_heldMutex;  // guards m_held and the sending of it
	std::vector< Held > m_held;
};

}  // namespace KX
