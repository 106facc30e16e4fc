// Failures of a stream as a whole, which a client may ask the server to tell as they happen; both
// sides of a stream connection (TCP and WebSocket) speak them.
#pragma once

#include "Utilities/kx_json_helper.h"

namespace KX
{
namespace main_protocol
{

// The key of a stream request (the TCP "stream" command, the WebSocket configuration) that, true,
// asks the server to tell a failure of the stream as a whole (a pipeline processor that failed)
// when it happens, as a marked error result. A peer that does not ask never gets one.
inline constexpr const char STREAM_ERRORS_KEY[] = "stream_errors";

// The key, true, of such a marked error result: it answers no frame set.
inline constexpr const char STREAM_ERROR_MARK[] = "stream_error";

// Whether `message` (a request, or a result) holds `key` as true.
inline bool flagGet( const json &message, const char *key )
{
	if( !message.is_object() )
		return false;
	const auto found = message.find( key );
	return found != message.end() && found->is_boolean() && found->get< bool >();
}

}  // namespace main_protocol
}  // namespace KX
