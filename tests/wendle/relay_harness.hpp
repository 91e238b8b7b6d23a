#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "websocket/conn.hpp"
#include "wendle/log.hpp"
#include "wendle/peer.hpp"
#include "wendle/proxy.hpp"

namespace wendle {

// Reaches the record's private parts for the tests.
struct ProxyTestPeer {
  static std::vector<std::shared_ptr<peer>> peers(Proxy& p) {
    std::lock_guard lock(p.l);
    return {p.peers.begin(), p.peers.end()};
  }
  static const wendle::logger* logger(const Proxy& p) { return p.logger.get(); }
  static std::uint32_t logLevel(const Proxy& p) { return p.logLevel; }
  static base::Duration dialTimeout(const Proxy& p) { return p.dialTimeout; }
  static const TokenHandler& tokenHandler(const Proxy& p) { return p.tokenHandler; }
  static void addPeer(Proxy& p, std::shared_ptr<peer> member) { p.addPeer(std::move(member)); }
  static asio::awaitable<void> deletePeer(Proxy& p, std::shared_ptr<peer> member) {
    return p.deletePeer(std::move(member));
  }
};

}  // namespace wendle

// The far ends of a relay, as a test drives them: the viewer and the VNC
// server are plain blocking sockets on the test thread, while the relay runs
// on an io_context of its own thread.
namespace wendle::testing {

// Safety net for every wait; no test relies on it to pass.
inline constexpr std::chrono::seconds kPatience{30};

// A blocking socket descriptor whose reads and writes give up after
// kPatience.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd);
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;

  static Socket connectTo(const std::string& ip, std::uint16_t port);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Adds a test failure when not everything could be sent.
  void send(std::string_view bytes);
  // False once the connection refuses more (reset, broken pipe).
  bool trySend(std::string_view bytes);
  // Exactly n bytes, or fewer when the stream ends (or resets) first.
  std::string read(std::size_t n);
  // Everything until the stream ends or resets.
  std::string readToEnd();
  // Whether something (bytes or the end) can be read within `wait`.
  bool readable(std::chrono::milliseconds wait);
  void close();
  // Closes with a reset instead of an orderly end.
  void reset();
  // Hands the descriptor over; this Socket no longer owns it.
  int release();

  std::string localAddr() const;
  std::string remoteAddr() const;

 private:
  int fd_ = -1;
};

// A listening socket on an ephemeral loopback port.
class Listener {
 public:
  explicit Listener(const std::string& ip = "127.0.0.1");
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:P" or "[::1]:P".
  std::string addr() const;
  // The next connection; an invalid Socket (and a test failure) when none
  // came within kPatience.
  Socket accept();
  // Whether a connection is waiting right now.
  bool pending();

 private:
  int fd_ = -1;
  std::string ip_;
  std::uint16_t port_ = 0;
};

// A loopback port where a connection is refused: bound, never listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string addr() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// An io_context on a thread of its own, kept running until finish().
class Worker {
 public:
  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  asio::io_context& io() { return io_; }
  // Waits until the loop has run what it was doing and what was ready when
  // this was called: a coroutine's future is ready before its frame (and what
  // the frame owns) is gone.
  void settle();
  // Lets the loop end once it has nothing left to do and waits for that.
  // False when something was still waiting after kPatience.
  bool finish();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::promise<void> ranDry_;
  std::thread thread_;
};

// Runs an awaitable on io and waits for its result.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  if (done.wait_for(kPatience) != std::future_status::ready) {
    throw std::runtime_error("the coroutine did not finish");
  }
  return done.get();
}

// The upgrade request every test viewer sends.
http::Request upgradeRequest();
inline constexpr std::string_view kOrigin = "http://viewer.test";
inline constexpr std::string_view kRequestUrl = "/wendle/h%20x/5901/abc?q=1";

// One viewer connected to a server-side WebSocket connection on io.
struct ViewerLink {
  Socket viewer;
  std::shared_ptr<websocket::Conn> conn;
};
ViewerLink connectViewer(asio::io_context& io);

// Serves conn with proxy as the WebSocket server does: ServeWS, then the
// socket is closed. The future's text is what() of an exception that ended
// ServeWS, empty when it returned. (The exception itself stays on the
// worker: handing it to the test thread would share the uninstrumented
// exception refcount of libstdc++, which ThreadSanitizer cannot see.)
using Served = std::future<std::string>;
Served serve(asio::io_context& io, std::shared_ptr<Proxy> proxy,
             std::shared_ptr<websocket::Conn> conn);
// Waits for a serving task that should return normally.
void waitServed(Served& served);
// Waits for a serving task and gives what ended it.
std::string failureOf(Served& served);
bool finished(Served& served);

// A frame as a viewer sends it, masked unless asked otherwise.
std::string viewerFrame(std::uint8_t opcode, std::string_view payload, bool masked = true);
std::string viewerClose();  // masked close frame, status 1000
// A frame as the relay sent it.
struct Frame {
  std::uint8_t first = 0;  // FIN, reserved bits and opcode
  std::string payload;
};
std::optional<Frame> readFrame(Socket& s);
// A run of distinct bytes, so misplaced bytes show.
std::string pattern(std::size_t n, unsigned seed = 7);
std::string bytes(std::initializer_list<int> values);
// Close frames as the viewer receives them.
inline const std::string kClose1000 = "\x88\x02\x03\xE8";
inline const std::string kClose1002 = "\x88\x02\x03\xEA";

// An outside Logger that records every call, safe for several threads.
class RecordingLogger : public Logger {
 public:
  struct Call {
    std::string op;  // "Debugf" or "Infof"
    std::string format;
    std::string message;  // the values joined
    bool operator==(const Call&) const = default;
  };

  void Debugf(std::string_view format, std::span<const base::Value> values) override;
  void Infof(std::string_view format, std::span<const base::Value> values) override;

  std::vector<Call> calls() const;
  // Waits until a call carries this message; false after kPatience.
  bool waitFor(std::string_view message);
  // Called after a call is recorded, outside the lock; may throw.
  std::function<void(const Call&)> afterCall;

 private:
  void record(std::string op, std::string_view format, std::span<const base::Value> values);

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};
void PrintTo(const RecordingLogger::Call& c, std::ostream* os);
RecordingLogger::Call debugLine(std::string message);
RecordingLogger::Call infoLine(std::string message);

// Open descriptors of this process.
int openDescriptors();
// The descriptor of the socket with these two addresses, or -1.
int descriptorOf(const std::string& local, const std::string& remote);
int intOption(int fd, int level, int name);

// Writes from the VNC server's end until nothing more fits between it and a
// viewer that reads nothing, and returns once the relay's copy task waits in
// a frame write (see the definition for how that is told). Restores
// nothing: the sockets stay as they are.
void fillUntilStalled(Socket& vnc, const Socket& viewer);
// Waits until the condition holds; false after kPatience.
bool eventually(const std::function<bool()>& condition);

// A record whose resolver names a real loopback backend, with the far ends
// of each relay driven by the test.
class RelayTest : public ::testing::Test {
 protected:
  using Call = RecordingLogger::Call;

  RelayTest();
  void TearDown() override;

  // A new record for this fixture's backend (or another resolver).
  void makeProxy(std::uint32_t level, Logger* outside, TokenHandler resolver = {});
  TokenHandler toBackend() const;

  struct Relay {
    Socket viewer;
    Socket vnc;
    Served served;
    const websocket::Conn* conn = nullptr;  // identity only
  };
  // A viewer served on `on`, and the backend's end of its dialled connection.
  // `prepare` sees the connection before it is served.
  Relay start(Worker& on, const std::function<void(websocket::Conn&)>& prepare = {});
  Relay start() { return start(worker); }

  // Waits until nothing but this fixture holds the record: every relay's
  // copy task has ended too, so the log is complete.
  void settle();

  // The two debug lines every relay starts with.
  static std::vector<Call> started();

  Worker worker;
  Listener backend;
  RecordingLogger log;
  Config conf;
  std::shared_ptr<Proxy> proxy;
};

}  // namespace wendle::testing
