#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::e2e {

// Safety net for every wait on a child or a socket; no test relies on it to
// pass, it only keeps a broken build from hanging the suite.
inline constexpr std::chrono::seconds kPatience{30};

// Changes to the test's own environment for a child: a value sets the
// variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// What the test does with one of the child's output streams; each is a pipe.
enum class Reading {
  collected,  // read as it arrives
  held,       // not read until resumed: the child's writes stall once it is full
  closed,     // its reading end closed as soon as the child runs: writes fail
  full,       // filled to capacity before the child starts, then held: the
              // child's first write stalls
};

struct Readings {
  Reading out = Reading::collected;
  Reading err = Reading::collected;
};

// A child process whose standard output and standard error are collected
// as they arrive (unless the test chose otherwise). Its standard input is a
// pipe the test may write to. It starts as a service manager would start
// it: every signal at its default action, none blocked, and no descriptor
// but 0, 1 and 2. Destroying it kills the child (SIGKILL) and reaps it.
class Process {
 public:
  Process(const std::string& path, const std::vector<std::string>& args, const EnvChanges& env,
          Readings readings = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  std::string out() const;
  std::string err() const;

  // Waits until the collected output satisfies pred (or the child has closed
  // that stream, or the patience ran out); returns whether it does.
  bool waitOut(const std::function<bool(const std::string&)>& pred) const;
  bool waitErr(const std::function<bool(const std::string&)>& pred) const;
  bool waitOutContains(std::string_view text) const;
  bool waitErrContains(std::string_view text) const;

  void writeIn(std::string_view text);

  // Starts reading a held stream; what the child wrote meanwhile is
  // collected first.
  void resumeOut();
  void resumeErr();

  // The exit status, or 128 + the signal; nullopt when the child is still
  // running after the patience.
  std::optional<int> wait();
  // Whether the child has ended, without waiting.
  bool exited();
  void signal(int sig);

 private:
  struct Stream {
    std::string data;
    bool closed = false;
    int fd = -1;  // the reading end, until its reader has it
    std::thread reader;
  };
  void take(int fd, Reading reading, Stream& stream);
  void resume(Stream& stream);
  void collect(int fd, Stream& stream);
  bool waitFor(const Stream& stream, const std::function<bool(const std::string&)>& pred) const;

  pid_t pid_ = -1;
  int in_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Stream out_;
  Stream err_;
};

}  // namespace corvane::e2e
