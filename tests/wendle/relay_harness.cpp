/*
 * Test-side harness for driving one relay at a time: the viewer and the VNC server are blocking
 * loopback sockets used on the test thread, while each relay runs as a `ServeWS` coroutine on a
 * `Worker`'s `io_context` thread. `RelayTest::start` ties these together in a fixed order: it
 * connects a viewer, hands the server side to asio as a `websocket::Conn`, spawns `ServeWS`
 * through `serve`, then accepts the connection the relay dials to the fixture's backend.
 * `fillUntilStalled` reads the kernel's socket queue counters through `ioctl` to tell when a copy
 * task waits in a frame write. `RecordingLogger` collects log calls under a mutex and wakes
 * threads waiting on a message.
 */
#include "wendle/relay_harness.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "net/errors.hpp"
#include "net/tcp_conn.hpp"
#include "websocket/frame.hpp"

namespace wendle::testing {
namespace {

// Turns the current `errno` into a `std::system_error`, so it must be called right after the
// failing call, before anything else can change `errno`.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

// Both timeouts become `kPatience`, so a blocking `recv` or `send` returns -1 with
// `EAGAIN`/`EWOULDBLOCK` after that time instead of hanging; `read` and `readToEnd` turn this into
// "read timed out".
void setPatience(int fd) {
  timeval tv{};
  tv.tv_sec = kPatience.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// sockaddr for an IPv4 or IPv6 literal.
asio::ip::tcp::endpoint endpointOf(const std::string& ip, std::uint16_t port) {
  // `make_address` accepts either family; `boundSocket` passes port 0 so the system picks a free
  // port.
  return asio::ip::tcp::endpoint(asio::ip::make_address(ip), port);
}

// Empty when the call fails, for example on a descriptor that is no socket or not connected;
// `descriptorOf` relies on this to skip such entries. The `resize` trims the endpoint to the
// length the call wrote, which differs for IPv4 and IPv6.
std::string nameOf(int fd, bool peer) {
  asio::ip::tcp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  const int rc = peer ? ::getpeername(fd, ep.data(), &len) : ::getsockname(fd, ep.data(), &len);
  if (rc != 0) return {};
  ep.resize(len);
  return corvane::net::addressText(ep);
}

// Binds to port 0 and reads the chosen port back into `port`; on a failed bind the descriptor is
// closed before throwing.
int boundSocket(const std::string& ip, std::uint16_t& port) {
  const asio::ip::tcp::endpoint ep = endpointOf(ip, 0);
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    ::close(fd);
    fail("bind");
  }
  asio::ip::tcp::endpoint bound;
  socklen_t len = static_cast<socklen_t>(bound.capacity());
  ::getsockname(fd, bound.data(), &len);
  bound.resize(len);
  port = bound.port();
  return fd;
}

// An orderly end (0) and a reset or broken pipe count the same, so reads stop with what they have
// instead of throwing when the relay resets a connection.
bool isEnd(ssize_t r) {
  return r == 0 || (r < 0 && (errno == ECONNRESET || errno == EPIPE));
}

// The relay's sockets towards the viewer and towards the VNC server.
struct RelaySockets {
  int towardsViewer;
  int towardsVnc;
};

// Bytes in the socket queues along the relay's way to the viewer, as the
// system counts them, and whether the relay could write more to the viewer.
struct RelayQueues {
  int backendUnsent;   // queued at the VNC server's end
  int relayUnread;     // arrived from the VNC server, not yet read by the relay
  int relayUnsent;     // written by the relay, not yet taken by the viewer
  int viewerUnread;    // arrived at the viewer
  bool relayCanWrite;  // the socket towards the viewer has room
  bool operator==(const RelayQueues&) const = default;

  // A relay that cannot write more towards the viewer, and has input from
  // the VNC server that it did not read, waits in a frame write or will at
  // its next one: nothing frees room towards a viewer that reads nothing.
  // Between a read and the frame write of what it read, its copy task
  // suspends only inside that write, with the write lock held; queues that
  // stand still over several checks show that it got there.
  bool stalled() const { return !relayCanWrite && relayUnread > 0; }
};

// How many checks in a row must find the same stalled queues, and the most
// time between two checks (a backend with room again ends the wait early).
constexpr int kSteadyChecks = 5;
// With `kSteadyChecks` at 5, the queues must stand still over at most about 50 ms of polling
// before a stall is accepted.
constexpr std::chrono::milliseconds kCheckInterval{10};

// Gives -1 plus a test failure when the `ioctl` fails; a -1 in `relayUnread` makes `stalled()`
// false, so a failed sample never counts as a stall.
int queueBytes(int fd, unsigned long request) {
  int n = -1;
  if (::ioctl(fd, request, &n) != 0) ADD_FAILURE() << "ioctl: " << std::strerror(errno);
  return n;
}

// A zero timeout only samples; POLLERR or POLLHUP without POLLOUT counts as no room.
RelayQueues queuesOf(const Socket& vnc, const Socket& viewer, const RelaySockets& relay) {
  pollfd room{relay.towardsViewer, POLLOUT, 0};
  const bool canWrite = ::poll(&room, 1, 0) > 0 && (room.revents & POLLOUT) != 0;
  return RelayQueues{queueBytes(vnc.fd(), SIOCOUTQ), queueBytes(relay.towardsVnc, SIOCINQ),
                     queueBytes(relay.towardsViewer, SIOCOUTQ), queueBytes(viewer.fd(), SIOCINQ),
                     canWrite};
}

// Sends chunks from the VNC server's end until its socket takes no more;
// false (and a test failure) when the send failed.
bool sendWhatFits(Socket& vnc, const std::string& chunk) {
  // Non-blocking, so the test thread never waits here; any accepted bytes, even a partial chunk,
  // lead to another send until the queue refuses with `EAGAIN`.
  for (;;) {
    const ssize_t n = ::send(vnc.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    ADD_FAILURE() << "the backend could not write: " << std::strerror(errno);
    return false;
  }
}

// `CloseAfter` is destroyed with the coroutine frame after either `co_return`, so the connection
// is aborted whether `ServeWS` returned or threw; an exception becomes its `what()` text on the
// worker thread.
asio::awaitable<std::string> serveLikeServer(std::shared_ptr<Proxy> proxy,
                                             std::shared_ptr<websocket::Conn> conn) {
  // Whatever ServeWS left open, the WebSocket server closes after it,
  // without a frame of its own.
  struct CloseAfter {
    websocket::Conn& conn;
    ~CloseAfter() { conn.abort(); }
  } closeAfter{*conn};
  try {
    co_await proxy->ServeWS(conn);
  } catch (const std::exception& e) {
    co_return e.what();
  }
  co_return "";
}

}  // namespace

Socket::Socket(int fd) : fd_(fd) {}

Socket::~Socket() {
  close();
}

// The moved-from object is left at -1, so its destructor and `close` do nothing.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // The self-move check keeps `close` from shutting the descriptor that is about to be kept.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// If `connect` fails and `fail` throws, the destructor of `s` closes the new descriptor.
Socket Socket::connectTo(const std::string& ip, std::uint16_t port) {
  const asio::ip::tcp::endpoint ep = endpointOf(ip, port);
  Socket s(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) fail("socket");
  setPatience(s.fd_);
  if (::connect(s.fd_, ep.data(), static_cast<socklen_t>(ep.size())) != 0) fail("connect");
  return s;
}

void Socket::send(std::string_view data) {
  if (!trySend(data)) ADD_FAILURE() << "send failed: " << std::strerror(errno);
}

// Loops because `send` may take only part of the data; a return of 0 is treated like an error and
// yields false.
bool Socket::trySend(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A timeout throws rather than returning short, so a short result always means the stream ended or
// reset; for example `read(5)` on a stream that ends after 3 bytes returns those 3.
std::string Socket::read(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      throw std::runtime_error("read timed out");
    }
    if (isEnd(r)) break;
    if (r < 0) fail("recv");
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Bytes read before an end or a reset are kept and returned; only a timeout or another error
// discards them by throwing.
std::string Socket::readToEnd() {
  std::string out;
  char chunk[65536];
  for (;;) {
    const ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      throw std::runtime_error("read timed out");
    }
    if (isEnd(r)) return out;
    if (r < 0) fail("recv");
    out.append(chunk, static_cast<std::size_t>(r));
  }
}

// `poll` also reports POLLHUP and POLLERR, so an ended or failed stream counts as readable.
bool Socket::readable(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

void Socket::reset() {
  // Linger on with zero time makes the following `close` send a reset and drop unsent data.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

int Socket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Safe to call repeatedly: the descriptor is cleared after the first close.
void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Socket::localAddr() const {
  return nameOf(fd_, false);
}

std::string Socket::remoteAddr() const {
  return nameOf(fd_, true);
}

Listener::Listener(const std::string& ip) : ip_(ip) {
  fd_ = boundSocket(ip, port_);
  // The backlog of 512 lets many connections queue before `accept` is called.
  if (::listen(fd_, 512) != 0) fail("listen");
}

Listener::~Listener() {
  ::close(fd_);
}

// For example ip "::1" and port 4000 give "[::1]:4000".
std::string Listener::addr() const {
  const bool v6 = ip_.find(':') != std::string::npos;
  return (v6 ? "[" + ip_ + "]" : ip_) + ":" + std::to_string(port_);
}

Socket Listener::accept() {
  pollfd p{fd_, POLLIN, 0};
  // Polling first bounds the wait to `kPatience`; a blocking `accept` alone could wait forever.
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
    ADD_FAILURE() << "no connection came to " << addr();
    return Socket();
  }
  Socket s(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  if (!s.valid()) fail("accept");
  setPatience(s.fd());
  return s;
}

bool Listener::pending() {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Bound but never listening: a connect to it is refused, while the bound port stays reserved for
// this object's lifetime.
RefusingPort::RefusingPort() {
  fd_ = boundSocket("127.0.0.1", port_);
}

RefusingPort::~RefusingPort() {
  ::close(fd_);
}

std::string RefusingPort::addr() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// The work guard keeps `run()` from returning while the queue is empty; `ranDry_` is set once
// `run()` returns, whether through `finish` or `stop`.
Worker::Worker() : work_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] {
    io_.run();
    ranDry_.set_value();
  });
}

Worker::~Worker() {
  // After `finish` has joined the thread there is nothing to do; otherwise `stop` ends the loop
  // with handlers still pending.
  if (!thread_.joinable()) return;
  io_.stop();
  thread_.join();
}

void Worker::settle() {
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  // The posted handler runs on the loop thread after what the loop was already running; the future
  // becomes ready only then.
  asio::post(io_, [&ran] { ran.set_value(); });
  if (done.wait_for(kPatience) != std::future_status::ready) {
    throw std::runtime_error("the loop did not settle");
  }
}

bool Worker::finish() {
  // A second call returns true at once, which also keeps `ranDry_.get_future()` from being called
  // twice.
  if (!thread_.joinable()) return true;
  std::future<void> dry = ranDry_.get_future();
  // Dropping the guard lets `run()` return once no work is left; if it has not after `kPatience`,
  // the loop is stopped and false is returned.
  work_.reset();
  const bool ranOut = dry.wait_for(kPatience) == std::future_status::ready;
  if (!ranOut) io_.stop();
  thread_.join();
  return ranOut;
}

// `target` equals `rawPath` plus "?" plus `rawQuery`; `path` is `rawPath` with the percent escape
// decoded.
http::Request upgradeRequest() {
  http::Request req;
  req.method = "GET";
  req.target = std::string(kRequestUrl);
  req.rawPath = "/wendle/h%20x/5901/abc";
  req.path = "/wendle/h x/5901/abc";
  req.rawQuery = "q=1";
  req.hasQuery = true;
  req.proto = "HTTP/1.1";
  req.headers = {{"Host", "gateway.test"},
                 {"Upgrade", "websocket"},
                 {"Connection", "Upgrade"},
                 {"Origin", std::string(kOrigin)}};
  return req;
}

ViewerLink connectViewer(asio::io_context& io) {
  // The listener is local and closes at return; the accepted connection lives on in `conn`.
  Listener gateway;
  Socket viewer = Socket::connectTo("127.0.0.1", gateway.port());
  Socket accepted = gateway.accept();
  asio::ip::tcp::socket server(io);
  server.assign(asio::ip::tcp::v4(), accepted.release());
  auto tcp = std::make_shared<corvane::net::TcpConn>(std::move(server));
  auto conn =
      std::make_shared<websocket::Conn>(std::move(tcp), "", upgradeRequest(), std::string(kOrigin));
  return ViewerLink{std::move(viewer), std::move(conn)};
}

Served serve(asio::io_context& io, std::shared_ptr<Proxy> proxy,
             std::shared_ptr<websocket::Conn> conn) {
  return asio::co_spawn(io, serveLikeServer(std::move(proxy), std::move(conn)), asio::use_future);
}

std::string failureOf(Served& served) {
  // Throws instead of failing softly, and `get()` consumes the future, so each `Served` can be
  // waited on this way only once.
  if (served.wait_for(kPatience) != std::future_status::ready) {
    throw std::runtime_error("ServeWS did not return");
  }
  return served.get();
}

void waitServed(Served& served) {
  EXPECT_EQ(failureOf(served), "") << "ServeWS ended by an exception";
}

bool finished(Served& served) {
  // A zero-length wait only samples whether the task has ended.
  return served.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::string viewerFrame(std::uint8_t opcode, std::string_view payload, bool masked) {
  // The server's header layout with the mask bit added and the key behind
  // the length; masking is the same XOR as unmasking.
  const websocket::EncodedHeader header = websocket::encodeFrameHeader(opcode, payload.size());
  // The header gains the mask bit in its second byte and the key after the length bytes; running
  // `unmask` over the body masks it, since both are the same XOR.
  std::string out(header.view().data(), header.size);
  std::string body(payload);
  if (masked) {
    constexpr websocket::MaskKey key{0x37, 0xfa, 0x21, 0x3d};
    out[1] = static_cast<char>(out[1] | 0x80);
    out.append(reinterpret_cast<const char*>(key.data()), key.size());
    websocket::unmask(body, key, 0);
  }
  return out + body;
}

std::string viewerClose() {
  return viewerFrame(websocket::kClose, "\x03\xE8");
}

std::optional<Frame> readFrame(Socket& s) {
  std::string head = s.read(2);
  if (head.size() < 2) return std::nullopt;
  // The first two bytes decide the full header length, so the rest of the header is read before
  // parsing; a stream that ends early at any step gives nullopt.
  const std::size_t size = websocket::frameHeaderSize(head);
  head += s.read(size - 2);
  std::optional<websocket::FrameHeader> header = websocket::parseFrameHeader(head);
  if (!header) return std::nullopt;
  Frame frame{static_cast<std::uint8_t>(head[0]), s.read(header->payloadLength)};
  if (frame.payload.size() != header->payloadLength) return std::nullopt;
  return frame;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  // For example with seed 7, bytes 0, 1 and 2 are 7, 138 and 18, since (2*131+7) % 251 = 18.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
  return out;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  // Each value is truncated to a `char`.
  for (int v : values) out += static_cast<char>(v);
  return out;
}

void RecordingLogger::Debugf(std::string_view format, std::span<const base::Value> values) {
  record("Debugf", format, values);
}

void RecordingLogger::Infof(std::string_view format, std::span<const base::Value> values) {
  record("Infof", format, values);
}

void RecordingLogger::record(std::string op, std::string_view format,
                             std::span<const base::Value> values) {
  // The call is built before taking the lock, and `notify_all` and `afterCall` run after releasing
  // it, so a callback that logs or throws cannot deadlock on `lock_`.
  Call call{std::move(op), std::string(format), base::join(values)};
  {
    std::lock_guard guard(lock_);
    calls_.push_back(call);
  }
  changed_.notify_all();
  if (afterCall) afterCall(call);
}

std::vector<RecordingLogger::Call> RecordingLogger::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

bool RecordingLogger::waitFor(std::string_view message) {
  std::unique_lock guard(lock_);
  // The predicate scans every recorded call, so a message logged before the wait began returns
  // true at once.
  return changed_.wait_for(guard, kPatience, [&] {
    for (const Call& c : calls_) {
      if (c.message == message) return true;
    }
    return false;
  });
}

void PrintTo(const RecordingLogger::Call& c, std::ostream* os) {
  *os << c.op << "(\"" << c.format << "\", \"" << c.message << "\")";
}

RecordingLogger::Call debugLine(std::string message) {
  return {"Debugf", "[wendle] %v", std::move(message)};
}

RecordingLogger::Call infoLine(std::string message) {
  return {"Infof", "[wendle] %v", std::move(message)};
}

int openDescriptors() {
  int n = 0;
  // Counts the entries of /proc/self/fd at the moment of iteration.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

int descriptorOf(const std::string& local, const std::string& remote) {
  // For the relay's end of a connection, the local address is the test socket's remote one and the
  // remote address is the test socket's local one.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (nameOf(fd, false) == local && nameOf(fd, true) == remote) return fd;
  }
  return -1;
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  // A failed `getsockopt` leaves `value` at -1 and adds a test failure.
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

void fillUntilStalled(Socket& vnc, const Socket& viewer) {
  // The relay's own ends of the two connections, in this process.
  const RelaySockets relay{descriptorOf(viewer.remoteAddr(), viewer.localAddr()),
                           descriptorOf(vnc.remoteAddr(), vnc.localAddr())};
  if (relay.towardsViewer < 0 || relay.towardsVnc < 0) {
    ADD_FAILURE() << "the relay's sockets were not found";
    return;
  }
  const std::string chunk = pattern(65536, 11);
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  std::optional<RelayQueues> last;
  int steadyChecks = 0;
  while (steadyChecks < kSteadyChecks) {
    if (std::chrono::steady_clock::now() > giveUp) {
      ADD_FAILURE() << "the relay never stalled";
      return;
    }
    if (!sendWhatFits(vnc, chunk)) return;
    const RelayQueues now = queuesOf(vnc, viewer, relay);
    // Counts only samples that are stalled and identical to the previous one; any change resets to
    // 0, and the first sample never matches because `last` is empty.
    steadyChecks = now.stalled() && now == last ? steadyChecks + 1 : 0;
    last = now;
    // Room at the backend means the relay moved on; look again at once.
    pollfd room{vnc.fd(), POLLOUT, 0};
    ::poll(&room, 1, static_cast<int>(kCheckInterval.count()));
  }
}

bool eventually(const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  // Checks every 2 ms until the condition holds or `kPatience` has passed.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

RelayTest::RelayTest() {
  makeProxy(DebugLevel, &log);
}

void RelayTest::TearDown() {
  EXPECT_TRUE(worker.finish()) << "a coroutine was left waiting";
}

void RelayTest::makeProxy(std::uint32_t level, Logger* outside, TokenHandler resolver) {
  // An empty resolver falls back to `toBackend`; the dial timeout is zero.
  conf =
      Config{level, outside, base::Duration::zero(), resolver ? std::move(resolver) : toBackend()};
  proxy = New(conf);
}

TokenHandler RelayTest::toBackend() const {
  // The backend address is captured as text when the handler is made.
  return [addr = backend.addr()](const http::Request&) {
    return std::pair<std::string, base::Error>(addr, base::Error{});
  };
}

RelayTest::Relay RelayTest::start(Worker& on,
                                  const std::function<void(websocket::Conn&)>& prepare) {
  // `prepare` runs before serving so its settings are in place when `ServeWS` starts; the raw
  // pointer is taken before the shared pointer moves into `serve`.
  ViewerLink link = connectViewer(on.io());
  if (prepare) prepare(*link.conn);
  Relay relay;
  relay.conn = link.conn.get();
  relay.viewer = std::move(link.viewer);
  relay.served = serve(on.io(), proxy, std::move(link.conn));
  // Accepted after serving starts, because the relay dials the backend from inside `ServeWS`.
  relay.vnc = backend.accept();
  return relay;
}

void RelayTest::settle() {
  // A use count of 1 means only the fixture's `proxy` still holds the record.
  EXPECT_TRUE(eventually([this] { return proxy.use_count() == 1; }))
      << "a copy task still holds the record";
}

std::vector<RecordingLogger::Call> RelayTest::started() {
  return {debugLine("ServeWS"), debugLine("request url: " + std::string(kRequestUrl))};
}

}  // namespace wendle::testing
