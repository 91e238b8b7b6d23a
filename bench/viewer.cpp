/*
 * Runs one viewer test against a Link and prints a "result" line that ends in the CPU figures.
 * runViewer blocks SIGUSR1, starts a watchdog, builds the Test and dispatches by name. down, up
 * and rtt drive one SyncStream on the calling thread. open runs many coroutine viewers over
 * several io_contexts that share a cycle counter. hold opens many AsyncStreams, waits for SIGUSR1,
 * checks each with an echo, then closes them; every figure comes from a CpuMeter started just
 * before the timed part.
 */
#include "viewer.hpp"

#include "meter.hpp"
#include "stream.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::bench {

namespace {

using asio::awaitable;
using Clock = std::chrono::steady_clock;

// Default read buffer for the blocking tests; down takes --buffer to change it.
constexpr std::size_t kReadBuffer = 256 * 1024;

struct Test {
  Link link;
  const Options& options;
  // 0 when --watch is absent, which CpuMeter treats as nothing watched.
  pid_t watched;
};

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The value at quantile q of sorted samples (nearest rank).
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  // Nearest rank: with 20000 samples, q 0.99 gives rank 19800 and index 19799; with 3 samples, q
  // 0.5 gives rank 2. The clamp keeps q 0 on the first sample.
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::string throughputLine(const std::string& test, std::uint64_t bytes, const CpuSpan& span) {
  // MiB per second: 1 GiB in 2 s gives 512.0.
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  return "result " + test + " bytes=" + std::to_string(bytes) +
         " seconds=" + fixed(span.seconds, 3) + " mib_s=" + fixed(mib / span.seconds, 1) +
         span.text();
}

// A payload of `size` bytes that starts with `tag`, so an echo can be told
// apart from another relay's.
std::string taggedPayload(const std::string& tag, std::size_t size) {
  std::string payload = tag;
  payload.resize(size, '.');
  // Sizes shorter than the tag cut the tag itself: tag "relay 7 " with size 5 gives "relay".
  return payload.substr(0, size);
}

void down(const Test& test) {
  const std::uint64_t bytes = test.options.number("bytes", std::uint64_t{1} << 30);
  asio::io_context context;
  SyncStream stream(context, test.link, test.options.number("buffer", kReadBuffer));
  CpuMeter meter(test.watched);
  // The clock starts before open, so connect and handshake are part of the figure.
  meter.start();
  stream.open();
  std::uint64_t got = 0;
  // Only payload sizes are counted; the data is neither kept nor checked.
  while (got < bytes && stream.receive([&](std::span<const char> piece) { got += piece.size(); })) {
  }
  const CpuSpan span = meter.stop();
  if (got < bytes) {
    throw std::runtime_error("stream ended after " + std::to_string(got) + " of " +
                             std::to_string(bytes) + " bytes");
  }
  // The requested count is reported, even if the last read went past it.
  std::cout << throughputLine("down", bytes, span) << std::endl;
}

void up(const Test& test) {
  const std::uint64_t bytes = test.options.number("bytes", std::uint64_t{1} << 30);
  const std::size_t frame = test.options.number("frame", 32 * 1024);
  // Built before the clock starts, so the viewer's cost is the writes alone.
  const std::string wire = test.link.framed(std::string(frame, 'u'));
  // With bytes 100000 and frame 32768, three full frames carry 98304 bytes and this tail carries
  // the remaining 1696.
  const std::string tail = test.link.framed(std::string(bytes % frame, 'u'));
  asio::io_context context;
  SyncStream stream(context, test.link, kReadBuffer);
  CpuMeter meter(test.watched);
  meter.start();
  stream.open();
  for (std::uint64_t i = 0; i < bytes / frame; ++i) stream.send(wire);
  if (bytes % frame != 0) stream.send(tail);
  // Waits for the backend's one-byte answer, so the time covers every byte reaching the backend
  // rather than only leaving this process.
  stream.receiveExactly(1);
  std::cout << throughputLine("up", bytes, meter.stop()) << std::endl;
}

void roundTrips(const Test& test) {
  const std::size_t count = test.options.number("count", 20000);
  const std::size_t size = test.options.number("size", 100);
  // Warm-up is a twentieth of the count, with a floor of 10: 20000 gives 1000 and 100 gives 10.
  // These round trips are neither timed nor sampled.
  const std::size_t warmUp = std::max<std::size_t>(count / 20, 10);
  const std::string payload = taggedPayload("round trip ", size);
  const std::string wire = test.link.framed(payload);
  asio::io_context context;
  SyncStream stream(context, test.link, kReadBuffer);
  stream.open();
  // The backend's greeting is read off first so it is not taken for an echo; with 0 this returns
  // at once.
  stream.receiveExactly(test.options.number("greeting", 0));
  const auto once = [&] {
    stream.send(wire);
    if (stream.receiveExactly(size) != payload) throw std::runtime_error("echo differs");
  };
  for (std::size_t i = 0; i < warmUp; ++i) once();

  std::vector<double> samples;
  samples.reserve(count);
  CpuMeter meter(test.watched);
  meter.start();
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    once();
    // Each sample is one send and its full echo, in microseconds.
    samples.push_back(microseconds(Clock::now() - start));
  }
  const CpuSpan span = meter.stop();
  std::sort(samples.begin(), samples.end());
  std::cout << "result rtt count=" << count << " p50_us=" << fixed(quantile(samples, 0.5), 1)
            << " p99_us=" << fixed(quantile(samples, 0.99), 1) << span.text() << std::endl;
}

// Failures of single relays are counted, and the first one is told, without
// stopping the others.
class Failures {
 public:
  void add(const std::exception& e) {
    std::lock_guard lock(mutex_);
    // Only the first failure is printed; the mutex is needed because open viewers run on several
    // threads.
    if (count_++ == 0) std::cerr << "corvane_load: first failure: " << e.what() << std::endl;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
};

struct OpenRun {
  OpenRun(const Test& test, std::size_t count, std::size_t greeting, std::uint64_t seconds)
      : test(test),
        count(count),
        greeting(greeting),
        deadline(seconds > 0 ? Clock::now() + std::chrono::seconds(seconds)
                             : Clock::time_point::max()) {}

  const Test& test;
  const std::size_t count;
  const std::size_t greeting;
  // No cycle starts after this, so a slow gateway still gives a figure.
  const Clock::time_point deadline;
  // Shared by all viewers across threads; each fetch_add hands out one cycle number.
  std::atomic<std::size_t> next{0};
  Failures failures;
};

awaitable<void> openCycles(OpenRun& run, std::vector<double>& latencies) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // A failed cycle still uses up its number, so ok plus failed never exceeds count. The deadline
    // is checked only before a cycle starts.
    if (run.next.fetch_add(1) >= run.count || Clock::now() > run.deadline) co_return;
    try {
      const auto start = Clock::now();
      AsyncStream stream(executor, run.test.link);
      co_await stream.open();
      if (run.greeting > 0) co_await stream.receiveExactly(run.greeting);
      // Latency stops once the greeting has arrived, so close is not timed. Each viewer has its
      // own vector, so no lock is needed.
      latencies.push_back(microseconds(Clock::now() - start));
      co_await stream.close();
    } catch (const std::exception& e) {
      run.failures.add(e);
    }
  }
}

void opens(const Test& test) {
  OpenRun run(test, test.options.number("count", 20000), test.options.number("greeting", 0),
              test.options.number("seconds", 0));
  const std::size_t parallel = test.options.number("parallel", 64);
  // Threads are clamped to between 1 and parallel, so no thread is left without a viewer.
  const std::size_t threads =
      std::clamp<std::size_t>(test.options.number("threads", 2), 1, parallel);

  // One io_context per thread, each running its share of the viewers.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::vector<double>> latencies(parallel);
  for (std::size_t t = 0; t < threads; ++t)
    contexts.push_back(std::make_unique<asio::io_context>(1));
  for (std::size_t v = 0; v < parallel; ++v) {
    // Viewers are dealt round robin: 64 viewers on 2 threads gives 32 per context. run and
    // latencies are taken by reference and stay alive until the join below.
    asio::co_spawn(*contexts[v % threads], openCycles(run, latencies[v]), asio::detached);
  }
  CpuMeter meter(test.watched);
  // The meter starts after spawning but before any context runs.
  meter.start();
  std::vector<std::thread> workers;
  for (auto& context : contexts) workers.emplace_back([&context] { context->run(); });
  for (auto& worker : workers) worker.join();
  const CpuSpan span = meter.stop();

  std::vector<double> all;
  for (const auto& part : latencies) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  // per_s divides the successful cycles by the wall time of the whole run.
  std::cout << "result open count=" << run.count << " ok=" << all.size()
            << " failed=" << run.failures.count() << " seconds=" << fixed(span.seconds, 3)
            << " per_s=" << fixed(static_cast<double>(all.size()) / span.seconds, 0)
            << " p50_us=" << fixed(quantile(all, 0.5), 1)
            << " p99_us=" << fixed(quantile(all, 0.99), 1) << span.text() << std::endl;
}

struct HoldRun {
  HoldRun(const Test& test, std::size_t count, std::size_t greeting, std::size_t size)
      : test(test), greeting(greeting), size(size), streams(count) {}

  const Test& test;
  const std::size_t greeting;
  const std::size_t size;
  // One slot per relay; a slot stays null when its open failed.
  std::vector<std::unique_ptr<AsyncStream>> streams;
  std::size_t next = 0;  // one thread: plain counters will do
  std::size_t alive = 0;
  Failures failures;
};

awaitable<void> openHeld(HoldRun& run) {
  const auto executor = co_await asio::this_coro::executor;
  while (run.next < run.streams.size()) {
    // Each of the inflight coroutines takes the next free index, so at most inflight connects are
    // pending at once.
    const std::size_t i = run.next++;
    try {
      auto stream = std::make_unique<AsyncStream>(executor, run.test.link);
      co_await stream->open();
      if (run.greeting > 0) co_await stream->receiveExactly(run.greeting);
      run.streams[i] = std::move(stream);
    } catch (const std::exception& e) {
      run.failures.add(e);
    }
  }
}

awaitable<void> checkHeld(HoldRun& run, std::size_t i) {
  try {
    const std::string payload = taggedPayload("relay " + std::to_string(i) + " ", run.size);
    co_await run.streams[i]->send(run.test.link.framed(payload));
    // A mismatched echo counts as neither alive nor failed.
    if (co_await run.streams[i]->receiveExactly(run.size) == payload) ++run.alive;
  } catch (const std::exception& e) {
    run.failures.add(e);
  }
}

awaitable<void> closeHeld(AsyncStream& stream) {
  try {
    co_await stream.close();
  } catch (const std::exception&) {
    // Already checked; a relay that dies while closing changes no figure.
  }
}

// Opens the relays with a bounded number in flight (a burst of thousands of
// connects would only overflow the listen queue and time the SYN retries).
void hold(const Test& test) {
  HoldRun run(test, test.options.number("count", 2000), test.options.number("greeting", 0),
              test.options.number("size", 100));
  const std::size_t inflight = test.options.number("inflight", 64);
  asio::io_context context(1);

  for (std::size_t v = 0; v < inflight; ++v) asio::co_spawn(context, openHeld(run), asio::detached);
  context.run();
  // Taken before the checks, so failures counted during the checks do not lower it.
  const std::size_t opened = run.streams.size() - run.failures.count();
  std::cout << "open ok=" << opened << " failed=" << run.failures.count() << std::endl;

  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  int signal = 0;
  // The open line is printed first; the process then blocks here until SIGUSR1, which runViewer
  // has blocked in every thread so it is delivered to this wait.
  sigwait(&go, &signal);

  CpuMeter meter(test.watched);
  meter.start();
  // run returned when it ran out of work, so the context must be restarted before it can run
  // again.
  context.restart();
  for (std::size_t i = 0; i < run.streams.size(); ++i) {
    if (run.streams[i]) asio::co_spawn(context, checkHeld(run, i), asio::detached);
  }
  context.run();
  // Only the check phase is timed; opening and closing fall outside the span.
  const CpuSpan span = meter.stop();
  context.restart();
  for (auto& stream : run.streams) {
    if (stream) asio::co_spawn(context, closeHeld(*stream), asio::detached);
  }
  context.run();
  std::cout << "result hold count=" << run.streams.size() << " open=" << opened
            << " alive=" << run.alive << " seconds=" << fixed(span.seconds, 3) << span.text()
            << std::endl;
}

// A hung gateway must not hang the whole benchmark.
void startWatchdog(std::uint64_t seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::cerr << "corvane_load: no result after " << seconds << " s, giving up" << std::endl;
    // _exit ends the process at once without running destructors, and code 3 tells a timeout apart
    // from main's codes 1 and 2.
    _exit(3);
  }).detach();
}

}  // namespace

int runViewer(bool ws, const std::string& test, const Options& options) {
  // Blocked in every thread (they inherit the mask), so SIGUSR1 waits for
  // sigwait instead of ending the process.
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &go, nullptr);
  // The watchdog thread starts after the mask is set, so it inherits it; the default limit is 600
  // s.
  startWatchdog(options.number("timeout", 600));

  // Link::from throws std::invalid_argument for a missing option, which main reports together with
  // the usage text.
  const Test run{Link::from(ws, options), options, static_cast<pid_t>(options.number("watch", 0))};
  if (test == "down") {
    down(run);
  } else if (test == "up") {
    up(run);
  } else if (test == "rtt") {
    roundTrips(run);
  } else if (test == "open") {
    opens(run);
  } else if (test == "hold") {
    hold(run);
  } else {
    throw std::invalid_argument("unknown test " + test);
  }
  return 0;
}

}  // namespace corvane::bench
