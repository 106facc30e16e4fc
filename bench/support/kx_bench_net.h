// Network helpers shared by the benchmarks.
#pragma once

namespace kxbench
{

// A loopback TCP port that was free a moment ago.
int freePort();

}  // namespace kxbench
