// The data stream of one WebSocket stream session: binary messages in, one per model input, and
// one MessagePack message per result out.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Core/Runtime/kx_abort_signal.h"
#include "Core/Runtime/kx_data_stream.h"
#include "Core/Runtime/kx_limited_queue.h"

namespace KX
{

// The connection side a WebSocket data stream talks to; implemented by the server's connection.
class WebSocketPeerIf
{
public:
	virtual ~WebSocketPeerIf();

	// Queues one message for the peer, from any thread. With `wait` blocks while the connection's
	// write queue is over its cap (never on an I/O thread). A no-op once the connection is gone.
	virtual void messageSend( std::string &&bytes, bool binary, bool wait ) = 0;

	// The queued input fell back to the input limit: reading may go on. Any thread; never blocks.
	virtual void inputDrained() = 0;
};

class DataStreamWebSocket : public CoreDataStreamIf
{
public:
	// Shares the peer, which thus outlives the stream. Queued input above `input_limit` bytes
	// makes frameWrite ask the caller to stop reading.
	DataStreamWebSocket( std::shared_ptr< WebSocketPeerIf > peer, size_t input_limit );

	// Fills each tensor with the next message (kept by the tensor, not copied); false at the empty
	// message or once aborted. Every call uses up a frame number.
	bool frameRead( std::vector< BasicTensor > &inputs, int *frame_number ) override;

	// Sends the result as one binary MessagePack message, waiting while the write queue is full.
	void resultWrite( json &&result, int frame_number ) override;

	// Moves `message` into the input queue (the empty message ends the input); dropped once
	// aborted. True while the queued input stays within the limit.
	bool frameWrite( std::string &&message );

	// Ends the input at once: readers return false, queued messages are dropped, waits in
	// abortableWait end. Irreversible.
	void abort();

	// False as soon as the stream is aborted.
	bool abortableWait( std::chrono::milliseconds duration ) override;

	// Bytes of input queued and not yet read.
	size_t queuedBytes() const { return m_queuedBytes; }

private:
	std::shared_ptr< WebSocketPeerIf > m_peer;
	const size_t m_inputLimit;
	LimitedQueue< std::string > m_messages{ "", 0, true };
	std::atomic< size_t > m_queuedBytes{ 0 };
	AbortSignal m_aborted;
	int m_frameCounter = 0;  // not locked: readers are serialised by the ordered stream
};

}  // namespace KX
