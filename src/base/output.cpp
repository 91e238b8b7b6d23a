/*
 * One writer thread per queue. push appends entries under lock_ and wakes the writer through
 * pushed_. The writer pops one entry at a time, writes it with the lock released, then counts it
 * finished and wakes drain through written_. pendingCost_ rises on push and falls after the write.
 */
#include "base/output.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace corvane::base {

OutputQueue::OutputQueue(int fd, std::size_t bound)
    : fd_(fd), bound_(bound), writer_([this] { writeLines(); }) {}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  pushed_.notify_one();
  writer_.join();
}

void OutputQueue::push(std::string line) {
  const std::size_t cost = line.size() + kLineOverhead;
  {
    std::lock_guard guard(lock_);
    // The min keeps the subtraction from wrapping, as pendingCost_ may exceed bound_ after a long
    // line taken while nothing was pending. Example: with bound 100 and pending 80, a 10-byte line
    // costs 74, which is more than 20, so it is dropped.
    if (pendingCost_ != 0 && cost > bound_ - std::min(pendingCost_, bound_)) {
      // Consecutive drops share one entry, so the count line stands exactly
      // where the lines went missing.
      if (entries_.empty() || entries_.back().dropped == 0) {
        entries_.push_back(Entry{{}, 0});
        ++queued_;
      }
      ++entries_.back().dropped;
      return;
    }
    pendingCost_ += cost;
    entries_.push_back(Entry{std::move(line), 0});
    ++queued_;
  }
  pushed_.notify_one();
}

bool OutputQueue::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  // Only entries queued up to now count; later pushes do not lengthen the wait.
  const std::uint64_t target = queued_;
  return written_.wait_until(guard, deadline, [&] { return finished_ >= target; });
}

void OutputQueue::writeLines() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock guard(lock_);
      pushed_.wait(guard, [&] { return stopping_ || !entries_.empty(); });
      if (stopping_) return;
      entry = std::move(entries_.front());
      entries_.pop_front();
    }
    // The lock is free while the line is written: pushing goes on meanwhile.
    std::size_t cost = 0;
    if (entry.dropped != 0) {
      writeAll(fd_, droppedLinesText(entry.dropped));
    } else {
      writeAll(fd_, entry.line);
      cost = entry.line.size() + kLineOverhead;
    }
    {
      std::lock_guard guard(lock_);
      pendingCost_ -= cost;
      ++finished_;
    }
    written_.notify_all();
  }
}

std::string droppedLinesText(std::size_t count) {
  return "corvane: " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " dropped: output stalled\n";
}

}  // namespace corvane::base
