// A data stream over a server connection: input frames are read from the socket, results are
// written back as MessagePack frames.
#pragma once

#include <string>

#include "Core/Runtime/kx_abort_signal.h"
#include "Core/Runtime/kx_data_stream.h"
#include "Core/Serving/kx_read_failure_answer.h"
#include "server/kx_socket.h"

namespace KX
{

class CoreDataStreamSocket : public CoreDataStreamIf
{
public:
	// Takes over the connected socket, whose peer address text is `peer` (for the traces); closes
	// it when destroyed.
	CoreDataStreamSocket( main_protocol::socket_t &&socket, std::string peer );
	~CoreDataStreamSocket() override;

	// One frame per element of `inputs` (stream frame cap); false when the input ended on a frame
	// boundary (the empty frame, the peer's orderly close). Counts frames from 0. Raises with the
	// error's text on a socket error (a reset), for a frame cut short by the close, for an
	// oversized frame and for any other failure of the read (an allocation); the input then ends:
	// later calls return false without reading, the rest of the connection is never read as
	// frames. One caller at a time.
	bool frameRead( std::vector< BasicTensor > &inputs, int *frame_number ) override;

	// Sends the result as one MessagePack frame, without "VERSION"; raises on socket errors.
	void resultWrite( json &&result, int frame_number ) override;

	// The socket, for a reply when the stream could not start.
	main_protocol::socket_t &socketGet() { return m_socket; }

	// Ends the waits in abortableWait, now and later (the socket is the owner's to shut); any
	// thread, never blocks.
	void abort();

	// False as soon as the stream is aborted.
	bool abortableWait( std::chrono::milliseconds duration ) override;

	// Logs the failure; when the client asked (errorsMark), sends it as a mark (the empty frame,
	// then the error); raises on socket errors.
	void failureReport( json &&error ) override;

	// To a client that asked for marks, nothing: the failure was told as it happened (a mark, or
	// the result of the frame it answered). To any other, the error as the stream's last result,
	// unless it is the failure of a read that its frame carried.
	void cycleFailureReport( json &&error ) override;

	// The client asked for failures of the stream as a whole to be told as they happen; before the
	// cycle starts.
	void errorsMark() { m_errorsMarked = true; }

private:
	main_protocol::socket_t m_socket;
	// The peer's address for the traces, taken once: reading it on every frame takes the socket's
	// lock in the kernel and waits for a send in progress on another thread.
	const std::string m_peer;
	int m_frameCounter = 0;
	bool m_readFailed = false;  // a read failed, perhaps within a frame: where the next starts is unknown
	ReadFailureAnswer m_readFailure;
	AbortSignal m_aborted;
	bool m_errorsMarked = false;
};

}  // namespace KX
