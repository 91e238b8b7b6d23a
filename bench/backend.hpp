#pragma once

#include "options.hpp"

namespace corvane::bench {

// A TCP server standing in for a VNC server. Every accepted connection gets
// the same treatment, chosen by --mode:
//   flood  writes --bytes bytes, then half-closes and waits for the peer;
//   sink   reads --bytes bytes, then answers one byte;
//   echo   writes --greeting bytes (as a VNC server speaks first), then
//          echoes everything back.
// Prints "listening <port>" once it accepts, and serves until SIGINT/SIGTERM.
int runBackend(const Options& options);

}  // namespace corvane::bench
