#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::base {

// Lines bound for one descriptor, written by a thread of its own, so that a
// reader of the descriptor that stops reading holds up no caller. Each line
// leaves as one write (partial writes continued), in the order the lines
// were pushed; a failed write is ignored.
//
// Pending output is bounded: each line not yet written costs its bytes and
// kLineOverhead, and a line that would take the cost past the bound is
// dropped and counted (a line pushed while nothing is pending is always
// taken, however long). Where lines were dropped, the writer puts one line
// of its own, droppedLinesText, once it gets there.
class OutputQueue {
 public:
  static constexpr std::size_t kDefaultBound = std::size_t{4} << 20;
  // What one line costs beyond its bytes, its share of the queue's own
  // bookkeeping: it keeps the bound a bound on memory for short lines too.
  static constexpr std::size_t kLineOverhead = 64;

  explicit OutputQueue(int fd, std::size_t bound = kDefaultBound);
  // Drops what is still pending. A write in progress is waited for, so the
  // owner of the descriptor's other end must not keep it stalled.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Takes line, or drops it past the bound; never waits for the descriptor.
  void push(std::string line);

  // Waits until every line pushed before the call has been written (or its
  // write has failed), but not beyond deadline; returns whether it has.
  bool drain(std::chrono::steady_clock::time_point deadline);

 private:
  // A line, or the place of `dropped` lines that did not fit.
  struct Entry {
    std::string line;
    std::size_t dropped = 0;
  };

  void writeLines();

  const int fd_;
  const std::size_t bound_;
  std::mutex lock_;
  std::condition_variable pushed_;
  std::condition_variable written_;
  std::deque<Entry> entries_;
  // The cost of the queued lines and of the one being written.
  std::size_t pendingCost_ = 0;
  // Entries ever queued and entries the writer has finished with.
  std::uint64_t queued_ = 0;
  std::uint64_t finished_ = 0;
  bool stopping_ = false;
  std::thread writer_;
};

// The line that stands for `count` dropped lines.
std::string droppedLinesText(std::size_t count);

}  // namespace corvane::base
