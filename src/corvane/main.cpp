#include <csignal>

#include "base/log.hpp"
#include "corvane/corvane.hpp"

int main(int argc, char** argv) {
  // A reader of the output that goes away costs lines, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  // No worker may wait for a reader of the output that stopped reading.
  corvane::base::queueStandardStreams();
  return corvane::main(argc, argv);
}
