#include "net/lookup.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/awaitable.hpp"

#include "net/address.hpp"
#include "net/errors.hpp"

namespace corvane::net {
namespace {

using asio::ip::tcp;
using base::asTuple;
using Clock = std::chrono::steady_clock;

// Enough that a few names whose name servers do not answer leave room for
// every other lookup; beyond it lookups wait their turn (and their dials'
// deadlines still hold).
constexpr std::size_t kMaxLookupThreads = 64;
// How long a lookup thread waits for more work before it ends.
constexpr auto kIdleThreadLifetime = std::chrono::seconds(30);

std::atomic<AddrInfoFunction> addrInfoFunction{&::getaddrinfo};

// What getaddrinfo gave: its result code, errno for EAI_SYSTEM, and the
// addresses of a successful lookup.
struct AddrInfoOutcome {
  int code = 0;
  int savedErrno = 0;
  std::vector<tcp::endpoint> endpoints;
};

// What the waiting coroutine and the completion posted to its loop share.
// Only that loop touches it, so it needs no lock.
struct Waiter {
  asio::steady_timer* wake = nullptr;  // set while the coroutine waits
  bool done = false;
  AddrInfoOutcome outcome;
};

// Points the waiter at the coroutine's timer for as long as the coroutine
// waits on it, and no longer: a lookup that completes after the coroutine
// gave up must not touch a timer that has gone with its frame.
class WaitingOn {
 public:
  WaitingOn(Waiter& waiter, asio::steady_timer& wake) : waiter_(waiter) { waiter_.wake = &wake; }
  ~WaitingOn() { waiter_.wake = nullptr; }
  WaitingOn(const WaitingOn&) = delete;
  WaitingOn& operator=(const WaitingOn&) = delete;

 private:
  Waiter& waiter_;
};

// Whether an event loop can still take a completion. A lookup may outlive
// the loop it reports to (a loop destroyed while a name server keeps the
// lookup waiting); posting to it then would use freed memory. The loop
// closes its gate while it shuts down, before its queue goes away, and a
// lookup posts only while holding the gate open.
class LoopGate : public asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;
    bool open = true;
  };

  using key_type = LoopGate;
  static inline asio::execution_context::id id;

  explicit LoopGate(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state_(std::make_shared<State>()) {}

  const std::shared_ptr<State>& state() const noexcept { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
  }

  std::shared_ptr<State> state_;
};

// One lookup as the pool holds it.
struct LookupJob {
  std::string host;
  std::uint16_t port = 0;
  asio::any_io_executor loop;
  std::shared_ptr<LoopGate::State> gate;
  std::shared_ptr<Waiter> waiter;
};

AddrInfoOutcome callGetAddrInfo(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  errno = 0;
  const int code = addrInfoFunction.load()(host.c_str(), nullptr, &hints, &list);
  AddrInfoOutcome outcome{code, errno, {}};
  if (code != 0) return outcome;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    if (entry->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), entry->ai_addr, entry->ai_addrlen);
    ep.resize(entry->ai_addrlen);
    ep.port(port);
    outcome.endpoints.push_back(ep);
  }
  ::freeaddrinfo(list);
  return outcome;
}

// Hands the outcome to the waiting coroutine's loop, if that loop still
// exists.
void deliver(LookupJob& job, AddrInfoOutcome outcome) {
  std::lock_guard lock(job.gate->mutex);
  if (!job.gate->open) return;
  asio::post(job.loop, [waiter = std::move(job.waiter), outcome = std::move(outcome)]() mutable {
    waiter->outcome = std::move(outcome);
    waiter->done = true;
    if (waiter->wake != nullptr) waiter->wake->cancel();
  });
}

// Lookup threads, started on demand and shared by every loop. Never
// destroyed: at exit some of its threads may still be inside getaddrinfo,
// and nothing could either wait for them or end them safely.
class LookupPool {
 public:
  static LookupPool& shared() {
    static LookupPool* const pool = new LookupPool;
    return *pool;
  }

  void submit(LookupJob job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    ++inFlight_;
    if (idle_ >= queue_.size()) {
      ready_.notify_one();
      return;
    }
    if (threads_ >= kMaxLookupThreads) return;
    const std::error_code failed = startThread();
    if (!failed || threads_ > 0) return;
    // No thread at all to run it: fail it rather than leave it queued, where
    // a dial without a deadline would wait for it for ever.
    LookupJob orphan = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    deliver(orphan, AddrInfoOutcome{EAI_SYSTEM, failed.value(), {}});
    orphan = LookupJob{};
    lock.lock();
    --inFlight_;
  }

  std::size_t inFlight() {
    std::lock_guard lock(mutex_);
    return inFlight_;
  }

 private:
  LookupPool() = default;

  // Called with mutex_ held.
  std::error_code startThread() {
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error& e) {
      return e.code();
    }
    ++threads_;
    return {};
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool got =
          ready_.wait_for(lock, kIdleThreadLifetime, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      LookupJob job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      AddrInfoOutcome outcome = callGetAddrInfo(job.host, job.port);
      deliver(job, std::move(outcome));
      job = LookupJob{};
      lock.lock();
      --inFlight_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LookupJob> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t inFlight_ = 0;
};

// getaddrinfo's result codes as the error codes that hostLookupError reads.
std::error_code addrInfoError(int code, int savedErrno) {
  switch (code) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return asio::error::host_not_found;
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    default:  // EAI_SYSTEM
      return std::error_code(savedErrno, std::system_category());
  }
}

std::shared_ptr<LoopGate::State> gateOf(const asio::any_io_executor& loop) {
  return asio::use_service<LoopGate>(asio::query(loop, asio::execution::context)).state();
}

}  // namespace

asio::awaitable<HostAddresses> lookupHost(std::string host, std::uint16_t port,
                                          Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return HostAddresses{{}, lookupError(host, "", errTimeout())};
  // The pool holds on to the executor for as long as the lookup takes: that
  // must neither keep the loop from running out of work nor, when the pool
  // lets go of it after the loop has gone, touch the loop.
  const asio::any_io_executor loop =
      asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.untracked);
  auto waiter = std::make_shared<Waiter>();
  LookupPool::shared().submit(LookupJob{host, port, loop, gateOf(loop), waiter});
  asio::steady_timer wake(loop, deadline);
  {
    WaitingOn waiting(*waiter, wake);
    if (!waiter->done) co_await wake.async_wait(asTuple);
  }
  if (!waiter->done) co_return HostAddresses{{}, lookupError(host, "", errTimeout())};
  AddrInfoOutcome& outcome = waiter->outcome;
  if (outcome.code != 0) {
    co_return HostAddresses{{},
                            hostLookupError(host, addrInfoError(outcome.code, outcome.savedErrno))};
  }
  if (outcome.endpoints.empty())
    co_return HostAddresses{{}, lookupError(host, "", errNoSuchHost())};
  co_return HostAddresses{std::move(outcome.endpoints), {}};
}

AddrInfoFunction replaceAddrInfoFunction(AddrInfoFunction fn) {
  return addrInfoFunction.exchange(fn);
}

std::size_t lookupsInFlight() {
  return LookupPool::shared().inFlight();
}

}  // namespace corvane::net
