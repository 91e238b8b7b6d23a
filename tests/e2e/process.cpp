/*
 * Starts a child through posix_spawn with its standard input, output and error on pipes, and lets
 * a test write to it, read what it printed and wait for its end. The constructor makes the pipes,
 * builds argv and the environment, spawns, closes the child's ends, then take() either gives each
 * reading end to a reader thread, keeps it for a later resume, or closes it. Reader threads append
 * under mutex_ and notify changed_, which waitFor sleeps on for at most kPatience. status_ caches
 * the reaped exit status, so exited, wait, signal and the destructor act on the pid only while it
 * is unreaped.
 */
#include "e2e/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/full_pipe.hpp"

extern char** environ;

namespace corvane::e2e {
namespace {

// A write to a child that has gone, or to a socket the gateway closed, must
// fail as an error the test can see, not end the test binary.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Later entries of environ override earlier ones of the same name, entries without '=' are
// dropped, and the result is sorted by name; e.g. PATH=/bin with changes {PATH: nullopt, PORT:
// "8080"} gives just "PORT=8080".
std::vector<std::string> childEnvironment(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers alias the strings' own buffers, so texts must stay alive and unchanged until
// posix_spawn has used them; the trailing nullptr ends the list as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The posix_spawn calls return an error number instead of setting errno, so rc itself goes to
// strerror.
void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

}  // namespace

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const EnvChanges& env, Readings readings) {
  // Close-on-exec, like every descriptor of the harness: a child gets only
  // the ends dup2'd onto its 0, 1 and 2.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  // The pipe is filled from the write end before the child inherits it, so the child's first write
  // blocks until the test resumes reading.
  if (readings.out == Reading::full) testsupport::fillPipe(out[1]);
  if (readings.err == Reading::full) testsupport::fillPipe(err[1]);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = childEnvironment(env);
  std::vector<char*> argvPtrs = pointers(argv);
  std::vector<char*> envpPtrs = pointers(envp);

  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Also whatever the test binary itself inherited without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The test binary ignores SIGPIPE; a service manager starts the gateway
  // with every signal at its default action and none blocked, and so must we,
  // or the gateway's own handling of SIGPIPE goes untested.
  posix_spawnattr_t attributes;
  check(posix_spawnattr_init(&attributes), "posix_spawnattr_init");
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc =
      posix_spawn(&pid_, path.c_str(), &actions, &attributes, argvPtrs.data(), envpPtrs.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // A constructor that throws runs no destructor, so the parent's ends are closed here before the
  // error leaves.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // The temporary string lives until the end of this full expression, so its c_str stays valid
    // inside check.
    check(rc, ("posix_spawn " + path).c_str());
  }
  // Only the parent's writing end of stdin is kept; the reading ends go to take according to the
  // chosen Reading.
  in_ = in[1];
  take(out[0], readings.out, out_);
  take(err[0], readings.err, err_);
}

// The child is killed and reaped before the readers are joined, because a reader sees end of
// stream only after the child's write ends are closed.
Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (in_ >= 0) ::close(in_);
  // The readers end once every holder of the pipes' write ends is gone; a
  // grandchild that kept them would hold the test up, none of ours does.
  for (Stream* stream : {&out_, &err_}) {
    // Joined before its descriptor is closed; a held or full stream never had a reader, so its
    // reading end is still in fd and closed here.
    if (stream->reader.joinable()) stream->reader.join();
    if (stream->fd >= 0) ::close(stream->fd);
  }
}

void Process::take(int fd, Reading reading, Stream& stream) {
  switch (reading) {
    case Reading::collected:
      // The thread keeps a reference to a member, which is why the destructor joins it before the
      // Process goes away.
      stream.reader = std::thread([this, fd, &stream] { collect(fd, stream); });
      break;
    case Reading::held:
    case Reading::full:
      stream.fd = fd;
      break;
    case Reading::closed:
      ::close(fd);
      stream.closed = true;
      break;
  }
}

void Process::resume(Stream& stream) {
  // Nothing happens for a stream that is collected, closed or already resumed, since those have no
  // fd left.
  if (stream.fd < 0) return;
  stream.reader =
      std::thread([this, fd = std::exchange(stream.fd, -1), &stream] { collect(fd, stream); });
}

void Process::resumeOut() {
  resume(out_);
}

void Process::resumeErr() {
  resume(err_);
}

void Process::collect(int fd, Stream& stream) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The lock is taken after read returns, so a blocking read never holds the mutex.
    std::lock_guard lock(mutex_);
    // A zero read is end of stream and a failed read is treated the same, so waiters stop waiting
    // on this stream either way.
    if (n <= 0) {
      stream.closed = true;
      changed_.notify_all();
      break;
    }
    stream.data.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

std::string Process::out() const {
  std::lock_guard lock(mutex_);
  return out_.data;
}

std::string Process::err() const {
  std::lock_guard lock(mutex_);
  return err_.data;
}

bool Process::waitFor(const Stream& stream,
                      const std::function<bool(const std::string&)>& pred) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock on every change; with a predicate that is always false
  // this waits until the stream closes or the patience runs out.
  changed_.wait_for(lock, kPatience, [&] { return pred(stream.data) || stream.closed; });
  return pred(stream.data);
}

bool Process::waitOut(const std::function<bool(const std::string&)>& pred) const {
  return waitFor(out_, pred);
}

bool Process::waitErr(const std::function<bool(const std::string&)>& pred) const {
  return waitFor(err_, pred);
}

bool Process::waitOutContains(std::string_view text) const {
  return waitOut([text](const std::string& s) { return s.find(text) != std::string::npos; });
}

bool Process::waitErrContains(std::string_view text) const {
  return waitErr([text](const std::string& s) { return s.find(text) != std::string::npos; });
}

void Process::writeIn(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write, for example once the child has closed its stdin, ends the loop without an
    // error.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Process::exited() {
  if (status_) return true;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs; once reaped the pid cannot be waited on
  // again, hence the cache.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // A child killed by SIGKILL (9) gives 128 + 9 = 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> Process::wait() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Polls every 10 ms rather than blocking in waitpid, so the deadline can end the wait.
  while (!exited()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Process::signal(int sig) {
  // After reaping, the pid could belong to another process, so no signal is sent then.
  if (!status_) ::kill(pid_, sig);
}

}  // namespace corvane::e2e
