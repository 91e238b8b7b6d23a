#include "base/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/output.hpp"

namespace corvane::base {
namespace {

// How long a report that ends the process first waits for queued lines to
// leave, and then for its own write: a reader that stopped reading must not
// keep the process from ending.
constexpr std::chrono::seconds kExitPatience{1};

struct StandardStream {
  constexpr explicit StandardStream(int descriptor) : fd(descriptor) {}
  const int fd;
  // Set once, never destroyed: the writer thread may still run while the
  // process's static objects are being destroyed.
  std::atomic<OutputQueue*> queue{nullptr};
  // One direct write at a time, so that lines never interleave. Timed, as
  // an exit report waits for a stalled direct write only so long.
  std::timed_mutex direct;
};

// Constant-initialised and trivially destroyed: usable from any static
// constructor or destructor.
constinit StandardStream standardOutput{STDOUT_FILENO};
constinit StandardStream standardError{STDERR_FILENO};

void write(StandardStream& stream, std::string text) {
  if (OutputQueue* queue = stream.queue.load(std::memory_order_acquire)) {
    queue->push(std::move(text));
    return;
  }
  std::lock_guard guard(stream.direct);
  writeAll(stream.fd, text);
}

void startQueue(StandardStream& stream) {
  if (stream.queue.load(std::memory_order_acquire) != nullptr) return;
  auto* created = new OutputQueue(stream.fd);
  OutputQueue* none = nullptr;
  if (!stream.queue.compare_exchange_strong(none, created, std::memory_order_acq_rel)) {
    delete created;
  }
}

}  // namespace

std::string localTimeText(std::chrono::system_clock::time_point t, std::string_view between) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32], clock[16];
  std::snprintf(date, sizeof date, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(date);
  out += between;
  out += clock;
  return out;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool writeAllBefore(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd room{fd, POLLOUT, 0};
    const int ready =
        ::poll(&room, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    // Timed out, or an end that no write can get through (a reader gone, a
    // closed descriptor).
    if (ready <= 0 || (room.revents & POLLOUT) == 0) return false;
    // A pipe that reports room takes this much without waiting.
    const ssize_t n = ::write(fd, data.data(), std::min(data.size(), std::size_t{PIPE_BUF}));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void writeStandardOutput(std::string text) {
  write(standardOutput, std::move(text));
}

void writeStandardError(std::string text) {
  write(standardError, std::move(text));
}

void queueStandardStreams() {
  startQueue(standardOutput);
  startQueue(standardError);
}

void writeExitReport(std::string_view text) {
  const auto drained = std::chrono::steady_clock::now() + kExitPatience;
  for (StandardStream* stream : {&standardOutput, &standardError}) {
    if (OutputQueue* queue = stream->queue.load(std::memory_order_acquire)) queue->drain(drained);
  }
  // The report has its own patience, whatever the queues took; past it, the
  // process ends unreported rather than not at all.
  const auto written = std::chrono::steady_clock::now() + kExitPatience;
  std::unique_lock guard(standardError.direct, written);
  writeAllBefore(standardError.fd, text, written);
}

void processLog(std::string_view text) {
  // The time is read before the line is handed over, so a line may carry a
  // slightly earlier time than the line written just before it.
  std::string line = localTimeText(std::chrono::system_clock::now());
  line += ' ';
  line += text;
  if (line.back() != '\n') line += '\n';
  writeStandardError(std::move(line));
}

}  // namespace corvane::base
