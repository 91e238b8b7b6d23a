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

// A child process whose standard output and standard error are collected
// as they arrive. Its standard input is a pipe the test may write to.
// Destroying it kills the child (SIGKILL) and reaps it.
class Process {
 public:
  Process(const std::string& path, const std::vector<std::string>& args, const EnvChanges& env);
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
  };
  void collect(int fd, Stream& stream);
  bool waitFor(const Stream& stream, const std::function<bool(const std::string&)>& pred) const;

  pid_t pid_ = -1;
  int in_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Stream out_;
  Stream err_;
  std::thread outReader_;
  std::thread errReader_;
};

}  // namespace corvane::e2e
