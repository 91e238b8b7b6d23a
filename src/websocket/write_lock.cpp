#include "websocket/write_lock.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::websocket {

struct WriteLock::Waiter {
  asio::steady_timer wake;
  bool granted = false;
};

// Takes a waiter whose coroutine is destroyed while it waits (its executor
// shut down) out of the queue, so unlock() never touches a dead frame.
struct WriteLock::Queued {
  WriteLock& lock;
  Waiter& waiter;

  ~Queued() {
    if (waiter.granted) return;
    auto& q = lock.waiters_;
    q.erase(std::remove(q.begin(), q.end(), &waiter), q.end());
  }
};

asio::awaitable<void> WriteLock::lock() {
  if (!held_) {
    held_ = true;
    co_return;
  }
  Waiter waiter{asio::steady_timer(co_await asio::this_coro::executor,
                                   asio::steady_timer::time_point::max())};
  waiters_.push_back(&waiter);
  Queued queued{*this, waiter};
  // The wait also ends when someone cancels the coroutine's operations; the
  // lock cannot be given up halfway, so only the grant ends the loop.
  while (!waiter.granted) {
    co_await waiter.wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

void WriteLock::unlock() {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->wake.cancel();
}

}  // namespace corvane::websocket
