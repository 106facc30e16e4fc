// The WebSocket stream's end of input, which both sides of the connection speak.
#pragma once

namespace KX
{
namespace main_protocol
{

// The text message by which a client ends the input of a configured WebSocket stream: the server
// answers the frames left, sends a failure of the stream as a whole as an error result, and closes.
inline constexpr const char STREAM_END_MESSAGE[] = "{\"op\":\"end\"}";

}  // namespace main_protocol
}  // namespace KX
