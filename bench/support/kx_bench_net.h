// Network and process helpers shared by the benchmarks.
#pragma once

#include <sys/types.h>

#include <functional>

namespace kxbench
{

// A loopback TCP port that was free a moment ago.
int freePort();

// Whether 127.0.0.1:`port` accepts a connection now.
bool listening( int port );

// Runs `serve` in a child process (killed when this process dies; it leaves with _exit, so this
// process's exit handlers never run there) and waits up to 10 s until `port` accepts connections.
// Call it before this process starts any thread. Returns the child's id.
pid_t childServe( int port, const std::function< void() > &serve );

// Kills the child and reaps it.
void childEnd( pid_t pid );

}  // namespace kxbench
