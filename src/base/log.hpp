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

// The process's standard output and standard error. Each text leaves as one
// write, in the order the texts were handed over, per stream; a failed write
// is ignored. Until queueStandardStreams has been called, the write happens
// on the calling thread, one at a time per stream.
void writeStandardOutput(std::string text);
void writeStandardError(std::string text);

// From here on each of the two streams is written by a thread of its own
// through an OutputQueue (base/output.hpp), so that no caller ever waits for
// a reader of the process's output. Meant for the start of a program; the
// queues stay until the process ends.
void queueStandardStreams();

// For a process about to end: waits a bounded time for what is queued on
// both streams to leave, then writes text to standard error on the calling
// thread, again for a bounded time. A reader of standard error that stopped
// reading costs the report, never the end of the process.
void writeExitReport(std::string_view text);

// Writes all of `data` to the descriptor, continuing partial writes and
// retrying on EINTR; gives up silently on any other failure.
void writeAll(int fd, std::string_view data);

// writeAll that gives up at deadline: it writes only once the descriptor
// reports room, at most a pipe's atomic size at a time, so a reader that
// stopped reading holds it up no longer than that. Returns whether all of
// data was written.
bool writeAllBefore(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::base
