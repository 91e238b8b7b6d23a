#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace corvane::testsupport {

// Writes "." into a pipe until not one more byte fits, so that the next
// blocking write waits for a reader; returns how many bytes that took. The
// descriptor is blocking again afterwards, as whoever writes next must find
// it.
inline std::size_t fillPipe(int writeEnd) {
  const int flags = ::fcntl(writeEnd, F_GETFL);
  ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
  std::size_t filled = 0;
  for (std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
    const std::string filler(chunk, '.');
    while (::write(writeEnd, filler.data(), chunk) == static_cast<ssize_t>(chunk)) filled += chunk;
  }
  ::fcntl(writeEnd, F_SETFL, flags);
  return filled;
}

}  // namespace corvane::testsupport
