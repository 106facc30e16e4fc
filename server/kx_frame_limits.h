// Length caps of the framing, shared by the server and the client module.
#pragma once

#include <cstddef>

namespace KX
{
namespace main_protocol
{

// Most payload bytes the server reads in one frame of a command connection.
constexpr size_t COMMAND_FRAME_LIMIT = size_t( 1 ) << 20;

// Default of the cap for stream frames and for all a client reads.
constexpr size_t LARGE_FRAME_LIMIT_DEFAULT = size_t( 256 ) << 20;

// The cap for stream frames and for all a client reads: "max_frame_bytes" of "kx.json" (a positive
// integer), else LARGE_FRAME_LIMIT_DEFAULT; read once per process.
size_t largeFrameLimit();

}  // namespace main_protocol
}  // namespace KX
