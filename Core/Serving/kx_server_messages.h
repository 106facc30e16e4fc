// Sending JSON command replies over a framed socket and checking a client's protocol version.
#pragma once

#include "Utilities/kx_json_helper.h"
#include "server/kx_socket.h"

namespace KX
{

// Sends `message` as one frame: the empty frame when it is empty (null, {}, []), else the message
// stamped with "VERSION" as MessagePack (binary) or compact JSON text. Raises on failure.
void jsonDataSend( main_protocol::socket_t &socket, const json &message, bool binary );

// jsonDataSend; a failure becomes a warning naming the message and the peer, and false. Raises the
// library's system error when the peer address cannot be read.
bool responseSend( main_protocol::socket_t &socket, const json &message, bool binary );

// Logs a failure of a stream as a whole (an error result) naming `peer` (the client's address, ""
// when unknown); returns `marked`, whether the client asked to be told it as a mark
// (main_protocol::STREAM_FAILURE_MARKS_KEY).
bool streamFailureTell( const json &error, const std::string &peer, bool marked );

// Raises VersionNotSupported unless `header` is an object whose "VERSION" lies in the supported
// range; a "VERSION" that is no number raises the JSON library's type error.
void versionCheck( const json &header );

}  // namespace KX
