#include "base/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/full_pipe.hpp"
#include "base/log.hpp"

namespace corvane::base {
namespace {

// Safety net for every wait; no test relies on it to pass.
constexpr std::chrono::seconds kPatience{30};

// A pipe the test reads from; the queue writes into its other end.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_ = fds[0];
    write_ = fds[1];
    // One page: filling it takes few writes.
    (void)::fcntl(write_, F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    ::close(read_);
    ::close(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int writeEnd() const { return write_; }

  // Fills the pipe, so that the next blocking write waits for a reader;
  // returns how many bytes that took.
  std::size_t fill() { return testsupport::fillPipe(write_); }

  // Exactly n bytes; fewer only when nothing more came within the patience.
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      pollfd p{read_, POLLIN, 0};
      const int timeout = static_cast<int>(std::chrono::milliseconds(kPatience).count());
      if (::poll(&p, 1, timeout) <= 0) break;
      const ssize_t got = ::read(read_, buf, std::min(sizeof buf, n - out.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

std::string numbered(const char* prefix, int i) {
  char line[32];
  std::snprintf(line, sizeof line, "%s%04d\n", prefix, i);
  return line;
}

// Writers on several threads: every line arrives whole, and each thread's
// lines arrive in the order that thread pushed them.
TEST(OutputQueueAcrossThreads, LinesLeaveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 1000;
  Pipe pipe;
  OutputQueue queue(pipe.writeEnd());
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&queue, t] {
      const std::string prefix = "writer " + std::to_string(t) + " line ";
      for (int i = 0; i < kLines; ++i) queue.push(numbered(prefix.c_str(), i));
    });
  }
  const std::size_t lineSize = numbered("writer 0 line ", 0).size();
  const std::string got = pipe.read(lineSize * kThreads * kLines);
  for (std::thread& w : writers) w.join();

  ASSERT_EQ(got.size(), lineSize * kThreads * kLines);
  std::vector<int> next(kThreads, 0);
  for (std::size_t at = 0; at < got.size(); at += lineSize) {
    const std::string line = got.substr(at, lineSize);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d\n", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line, numbered(("writer " + std::to_string(t) + " line ").c_str(), next[t])) << line;
    ++next[t];
  }
}

// While the reader is stalled a push returns at once; past the bound lines
// are dropped, and once the reader goes on the kept lines come out in order,
// then one line with the count of the dropped ones, then what follows.
TEST(OutputQueueAcrossThreads, AStalledReaderHoldsUpNoPushAndDropsAreCounted) {
  constexpr int kPushed = 50;
  const std::size_t lineSize = numbered("line ", 0).size();
  Pipe pipe;
  const std::size_t filler = pipe.fill();
  // Room for ten lines, the one held in the stalled write included.
  OutputQueue queue(pipe.writeEnd(), 10 * (lineSize + OutputQueue::kLineOverhead));

  // Pushes and a drain that must give up at once, off the test's thread,
  // so that one that waits for the reader shows as a failure.
  std::promise<bool> done;
  std::future<bool> drainedWhileStalled = done.get_future();
  std::thread pusher([&] {
    for (int i = 0; i < kPushed; ++i) queue.push(numbered("line ", i));
    done.set_value(queue.drain(std::chrono::steady_clock::now()));
  });
  const bool returned = drainedWhileStalled.wait_for(kPatience) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a push or a drain waited for the stalled reader";
  if (returned) {
    EXPECT_FALSE(drainedWhileStalled.get());
  }

  std::string expected(filler, '.');
  for (int i = 0; i < 10; ++i) expected += numbered("line ", i);
  expected += "corvane: 40 lines dropped: output stalled\n";
  EXPECT_EQ(pipe.read(expected.size()), expected);
  pusher.join();

  queue.push("after\n");
  EXPECT_EQ(pipe.read(6), "after\n");
  EXPECT_TRUE(queue.drain(std::chrono::steady_clock::now() + kPatience));
}

TEST(OutputQueueAcrossThreads, ALineLongerThanTheBoundLeavesWhenNothingIsPending) {
  Pipe pipe;
  OutputQueue queue(pipe.writeEnd(), 4);
  queue.push("longer than four\n");
  EXPECT_EQ(pipe.read(17), "longer than four\n");
}

// A descriptor whose writes fail (a full disk) costs the lines and nothing
// else: the writer goes on and the queue drains.
TEST(OutputQueueAcrossThreads, FailedWritesAreDropped) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    OutputQueue queue(full);
    for (int i = 0; i < 100; ++i) queue.push(numbered("line ", i));
    EXPECT_TRUE(queue.drain(std::chrono::steady_clock::now() + kPatience));
  }
  ::close(full);
}

// A write that ends a process: all of it while the reader reads, even far
// more than the pipe holds; against a reader that stopped, it gives up at
// its deadline instead of waiting in the write.
TEST(WriteAllBefore, WritesAllWhileReadAndGivesUpWhenStalled) {
  Pipe pipe;
  std::string report;
  for (int i = 0; i < 2000; ++i) report += numbered("trace ", i);
  std::future<bool> wrote = std::async(std::launch::async, [&] {
    return writeAllBefore(pipe.writeEnd(), report, std::chrono::steady_clock::now() + kPatience);
  });
  EXPECT_EQ(pipe.read(report.size()), report);
  EXPECT_TRUE(wrote.get());

  pipe.fill();
  std::future<bool> stalled = std::async(std::launch::async, [&] {
    return writeAllBefore(pipe.writeEnd(), report,
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  });
  ASSERT_EQ(stalled.wait_for(kPatience), std::future_status::ready) << "waited in the write";
  EXPECT_FALSE(stalled.get());
}

}  // namespace
}  // namespace corvane::base
