#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvane::base {

// Local date and time as "2023/01/03" + between + "09:05:07", in the
// process's configured time zone.
std::string localTimeText(std::chrono::system_clock::time_point t, std::string_view between = " ");

// The process log: writes the local date and time, a blank and the text to
// standard error as one whole line (a line end is added unless the text ends
// with one). Lines from concurrent callers never interleave. Write failures
// are ignored.
void processLog(std::string_view text);

// Writes all of `data` to the descriptor, continuing partial writes and
// retrying on EINTR; gives up silently on any other failure.
void writeAll(int fd, std::string_view data);

}  // namespace corvane::base
