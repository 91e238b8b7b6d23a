#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include "base/awaitable.hpp"
#include "net/lookup.hpp"
#include "net/run.hpp"
#include "net/tcp_conn.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using asio::ip::tcp;

constexpr std::string_view kHangingName = "hangs.invalid";

// Stands in for the system's resolver. kHangingName waits, like a name whose
// name server does not answer, until release(); a few other names fail as a
// resolver reports failures; anything else goes to the real getaddrinfo,
// which the tests ask only for "localhost".
class FakeResolver {
 public:
  static int getAddrInfo(const char* node, const char* service, const addrinfo* hints,
                         addrinfo** res) {
    const std::string_view name = node != nullptr ? node : "";
    {
      std::unique_lock lock(mutex_);
      ++calls_;
      if (name == kHangingName) {
        ++hanging_;
        changed_.notify_all();
        changed_.wait(lock, [] { return released_; });
        --hanging_;
        return EAI_NONAME;
      }
    }
    if (name == "missing.invalid") return EAI_NONAME;
    if (name == "nodata.invalid") return EAI_NODATA;
    if (name == "again.invalid") return EAI_AGAIN;
    if (name == "fail.invalid") return EAI_FAIL;
    if (name == "empty.invalid") {
      *res = nullptr;
      return 0;
    }
    if (name == "system.invalid") {
      errno = EMFILE;
      return EAI_SYSTEM;
    }
    return ::getaddrinfo(node, service, hints, res);
  }

  static void reset() {
    std::lock_guard lock(mutex_);
    calls_ = 0;
    released_ = false;
  }

  static void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  static bool hanging() {
    std::lock_guard lock(mutex_);
    return hanging_ > 0;
  }

  static int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline bool released_ = false;
  static inline int hanging_ = 0;
  static inline int calls_ = 0;
};

// Waits for a state that another thread brings about; the limit is only a
// safety net against a hang.
template <class Condition>
bool eventually(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The same from inside a coroutine, letting the loop run meanwhile.
asio::awaitable<void> untilHanging() {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (!FakeResolver::hanging() && std::chrono::steady_clock::now() < giveUp) {
    tick.expires_after(1ms);
    co_await tick.async_wait(base::asTuple);
  }
}

// Every test here runs lookups on the pool's threads beside the test's loop.
class LookupAcrossThreads : public testing::Loop {
 protected:
  LookupAcrossThreads() : listening_(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    FakeResolver::reset();
    previous_ = replaceAddrInfoFunction(&FakeResolver::getAddrInfo);
  }

  ~LookupAcrossThreads() override {
    FakeResolver::release();
    // Nothing of a lookup stays behind once the resolver has returned.
    EXPECT_TRUE(eventually([] { return lookupsInFlight() == 0; }));
    replaceAddrInfoFunction(previous_);
  }

  std::string listeningPort() const { return std::to_string(listening_.local_endpoint().port()); }

  tcp::acceptor listening_;

 private:
  AddrInfoFunction previous_ = nullptr;
};

struct DialOutcomes {
  DialResult hung;
  std::vector<DialResult> healthy;
};

// Dials hungAddr and, once its lookup hangs, every one of healthy at the
// same time, all on the calling coroutine's loop; returns when all are done.
asio::awaitable<DialOutcomes> dialBesideAHangingLookup(std::string hungAddr,
                                                       std::vector<std::string> healthy) {
  auto ex = co_await asio::this_coro::executor;
  DialOutcomes out{{}, std::vector<DialResult>(healthy.size())};
  std::size_t left = healthy.size() + 1;
  asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
  auto finished = [&](DialResult& slot) {
    return [&left, &allDone, target = &slot](std::exception_ptr, DialResult r) {
      *target = std::move(r);
      if (--left == 0) allDone.cancel();
    };
  };
  asio::co_spawn(ex, dial(hungAddr, 300ms), finished(out.hung));
  co_await untilHanging();
  for (std::size_t i = 0; i < healthy.size(); ++i) {
    asio::co_spawn(ex, dial(healthy[i], 30s), finished(out.healthy[i]));
  }
  if (left > 0) co_await allDone.async_wait(base::asTuple);
  co_return out;
}

TEST_F(LookupAcrossThreads, HangingLookupDelaysNoOtherDialOnTheSameLoop) {
  const std::vector<std::string> healthy(20, "localhost:" + listeningPort());
  const std::string hung = std::string(kHangingName) + ":" + listeningPort();
  DialOutcomes out = run(dialBesideAHangingLookup(hung, healthy));
  EXPECT_TRUE(FakeResolver::hanging());
  for (const DialResult& r : out.healthy) {
    EXPECT_TRUE(r.conn) << r.err.text();
    if (r.conn) {
      EXPECT_EQ(r.conn->remoteAddr(), "127.0.0.1:" + listeningPort());
    }
  }
  EXPECT_EQ(out.hung.conn, nullptr);
  EXPECT_EQ(out.hung.err.text(), "dial tcp: lookup hangs.invalid: i/o timeout");
}

TEST_F(LookupAcrossThreads, AbandonedLookupMayOutliveItsLoop) {
  std::optional<asio::io_context> loop(std::in_place);
  std::optional<DialResult> dialled;
  asio::co_spawn(*loop, dial(std::string(kHangingName) + ":5901", 200ms),
                 [&](std::exception_ptr, DialResult r) { dialled = std::move(r); });
  loop->run();
  ASSERT_TRUE(dialled);
  EXPECT_EQ(dialled->err.text(), "dial tcp: lookup hangs.invalid: i/o timeout");
  ASSERT_TRUE(eventually(&FakeResolver::hanging));
  // The loop goes first; the lookup it abandoned ends afterwards and must
  // not report to it.
  loop.reset();
  FakeResolver::release();
  EXPECT_TRUE(eventually([] { return lookupsInFlight() == 0; }));
}

struct ResolverFailure {
  std::string name;
  std::string want;
};

TEST_F(LookupAcrossThreads, ResolverFailuresReadAsTheSystemWritesThem) {
  const std::vector<ResolverFailure> cases{
      {"missing.invalid", "dial tcp: lookup missing.invalid: no such host"},
      {"nodata.invalid", "dial tcp: lookup nodata.invalid: no such host"},
      {"empty.invalid", "dial tcp: lookup empty.invalid: no such host"},
      {"again.invalid", "dial tcp: lookup again.invalid: temporary failure in name resolution"},
      {"fail.invalid", "dial tcp: lookup fail.invalid: non-recoverable failure in name resolution"},
      {"system.invalid", "dial tcp: lookup system.invalid: too many open files"},
  };
  for (const ResolverFailure& c : cases) {
    DialResult r = run(dial(c.name + ":" + listeningPort(), 30s));
    EXPECT_EQ(r.conn, nullptr) << c.name;
    EXPECT_EQ(r.err.text(), c.want);
  }
}

// The resolver reads a C string, so a host with a NUL would be looked up as
// the text before it; a host with any control byte is no name to ask about.
TEST_F(LookupAcrossThreads, HostWithControlByteIsNeverLookedUp) {
  for (const std::string& host : {"localhost\0.allowed.example"s, std::string(kHangingName) + '\0',
                                  "local\nhost"s, "localhost\x7f"s, "\tlocalhost"s}) {
    DialResult r = run(dial(host + ":" + listeningPort(), 30s));
    EXPECT_EQ(r.conn, nullptr);
    EXPECT_EQ(r.err.text(), "dial tcp: lookup " + host + ": no such host");
  }
  EXPECT_EQ(FakeResolver::calls(), 0);
}

}  // namespace
}  // namespace corvane::net
