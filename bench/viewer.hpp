#pragma once

#include "options.hpp"

#include <string>

namespace corvane::bench {

// Runs one viewer test over a WebSocket gateway (`ws`) or straight over TCP
// and prints one "result <test> key=value ..." line. Tests:
//   down  receive --bytes bytes from a flood backend;
//   up    send --bytes bytes in --frame byte messages to a sink backend and
//         wait for its one-byte answer;
//   rtt   --count round trips of --size byte messages through an echo backend;
//   open  --count relays opened by --parallel viewers, each cycle being
//         connect, handshake, the backend's --greeting bytes, goodbye (no
//         cycle starts after --seconds, when given);
//   hold  --count relays opened and held; prints "open ok=N ...", waits for
//         SIGUSR1, then checks each relay with one echo and prints the result.
// rtt, open and hold first read the --greeting bytes an echo backend sends
// (0 by default). --watch PID adds that process tree's CPU use to the result.
int runViewer(bool ws, const std::string& test, const Options& options);

}  // namespace corvane::bench
