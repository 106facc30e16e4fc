// Bare echo servers, the baselines of the serving benchmarks, on 127.0.0.1. Each call serves
// until the process ends (run it in a child process) and raises only when it cannot listen.
#pragma once

namespace kxbench
{

// TCP: Boost.Asio, a thread per connection: reads the opening frame (the "stream" command), then
// writes every frame back unchanged until the empty frame or the end of the connection.
void tcpEchoServe( int port );

// WebSocket: Beast on an I/O pool of max(2, hardware threads) threads: answers every text message
// (the configuration) with one small binary message and echoes every binary message.
void wsEchoServe( int port );

}  // namespace kxbench
