// Failures of a stream as a whole, which a client may ask the server to tell as they happen; both
// sides of a stream connection (TCP and WebSocket) speak them.
//
// Results are users' data (an echo returns the frame, a post-processor any keys), so a told
// failure is set apart by its framing, never by its content:
// - TCP: the empty frame, then the error result as one MessagePack frame. A result is never the
//   empty frame (the MessagePack of any value takes a byte at least).
// - WebSocket: one text message holding the error result as JSON text. Results, the configuration
//   reply and refusals are binary messages.
// A peer that did not ask never gets one.
#pragma once

#include "Utilities/kx_json_helper.h"

namespace KX
{
namespace main_protocol
{

// The key of a stream request (the TCP "stream" command, the WebSocket configuration) that, true,
// asks the server to tell a failure of the stream as a whole (a pipeline processor that failed
// and answered no frame) when it happens, in the forms above. A failure told so, or as a frame's
// result, is told once: the stream's end adds no copy of it.
inline constexpr const char STREAM_FAILURE_MARKS_KEY[] = "failure_marks";

// Whether `message` (a request) holds `key` as true.
inline bool flagGet( const json &message, const char *key )
{
	if( !message.is_object() )
		return false;
	const auto found = message.find( key );
	return found != message.end() && found->is_boolean() && found->get< bool >();
}

}  // namespace main_protocol
}  // namespace KX
