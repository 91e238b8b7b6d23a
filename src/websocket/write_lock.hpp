#pragma once

#include <deque>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace corvane::websocket {

// A mutex for coroutines of one executor: lock() suspends the caller rather
// than the thread, so it may be held across co_await. Waiters get the lock
// in the order they asked for it; unlock() hands it straight to the next one.
// Not thread-safe: every user runs on the connection's one worker.
class WriteLock {
 public:
  WriteLock() = default;
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  asio::awaitable<void> lock();
  void unlock();

 private:
  struct Waiter;
  struct Queued;

  bool held_ = false;
  std::deque<Waiter*> waiters_;
};

// Holds the lock until it goes out of scope, also when a frame write throws.
class WriteLockHold {
 public:
  explicit WriteLockHold(WriteLock& lock) : lock_(lock) {}
  ~WriteLockHold() { lock_.unlock(); }
  WriteLockHold(const WriteLockHold&) = delete;
  WriteLockHold& operator=(const WriteLockHold&) = delete;

 private:
  WriteLock& lock_;
};

}  // namespace corvane::websocket
