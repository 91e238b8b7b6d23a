/*
 * Drives the gateway from outside over loopback TCP. Socket wraps a blocking descriptor whose
 * every read goes through readSome, which first hands out bytes kept in pending_ and otherwise
 * waits at most kPatience in awaitReadable; readExactly, readUntil and readAll are built on it.
 * Listener binds port 0 so the kernel picks a port, which freePort takes and releases. clientFrame
 * and readFrame encode and decode WebSocket frames, listensOn checks the kernel's TCP tables for a
 * process's listening socket, and startGateway combines freePort and listensOn to start the
 * gateway and retries when its port was taken.
 */
#include "e2e/wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::e2e {
namespace {

// errno is read here, so this must be called right after the failing call, before anything else
// can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void awaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // kPatience in milliseconds, 30000; an interrupted poll starts the full timeout again.
  const int timeout = static_cast<int>(std::chrono::milliseconds(kPatience).count());
  int rc;
  do {
    rc = ::poll(&p, 1, timeout);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) throw std::runtime_error("nothing arrived before the patience ran out");
  if (rc < 0) fail("poll");
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket Socket::connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  // Wrapped before connect so that the descriptor is closed when fail throws.
  Socket s(fd);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail("connect 127.0.0.1:" + std::to_string(port));
  }
  return s;
}

void Socket::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string Socket::readSome(std::size_t max) {
  // Bytes left by readUntil come out first and in order; e.g. pending_ "abcdef" with max 4 gives
  // "abcd" and keeps "ef".
  if (!pending_.empty()) {
    std::string out = pending_.substr(0, max);
    pending_.erase(0, out.size());
    return out;
  }
  awaitReadable(fd_);
  std::string buf(max, '\0');
  ssize_t n;
  do {
    n = ::recv(fd_, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  // A reset counts as end of stream, so readAll returns what arrived before it.
  if (n < 0 && errno == ECONNRESET) n = 0;
  if (n < 0) fail("recv");
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string Socket::readExactly(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    std::string part = readSome(n - out.size());
    if (part.empty()) {
      throw std::runtime_error("stream ended after " + std::to_string(out.size()) + " of " +
                               std::to_string(n) + " bytes: " + out);
    }
    out += part;
  }
  return out;
}

std::string Socket::readUntil(std::string_view delim) {
  std::string out;
  for (;;) {
    if (std::size_t at = out.find(delim); at != std::string::npos) {
      // Bytes read past the delimiter go in front of any still pending, keeping their order; e.g.
      // "A\r\n\r\nXY" with delimiter "\r\n\r\n" returns "A\r\n\r\n" and keeps "XY".
      pending_ = out.substr(at + delim.size()) + pending_;
      out.resize(at + delim.size());
      return out;
    }
    std::string part = readSome(4096);
    if (part.empty()) throw std::runtime_error("stream ended before the delimiter: " + out);
    out += part;
  }
}

std::string Socket::readAll() {
  std::string out;
  for (;;) {
    std::string part = readSome(65536);
    // Ends only at end of stream or reset; a peer that stays open and silent makes readSome throw
    // after the patience.
    if (part.empty()) return out;
    out += part;
  }
}

// Half-close: the peer sees end of stream while this side can still read its answer.
void Socket::shutdownSend() {
  ::shutdown(fd_, SHUT_WR);
}

void Socket::reset() {
  // Linger on with a zero timeout makes close send a reset and drop unsent data; fd_ is then -1 so
  // the destructor does not close it again.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  fd_ = -1;
}

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  sockaddr_in addr = loopback(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(fd_, 16) != 0) fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
  ::close(fd_);
}

Socket Listener::accept() {
  // Bounded wait first, so a peer that never connects throws instead of blocking accept.
  awaitReadable(fd_);
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) fail("accept");
  return Socket(fd);
}

int freePort() {
  Listener probe;
  return probe.port();
}

std::string withoutDate(std::string response) {
  constexpr std::string_view kDate = "\r\nDate: ";
  // Only headers preceded by CRLF match; the search resumes at the start of the replacement, and a
  // Date value with no closing CRLF ends the loop unchanged.
  for (std::size_t at = response.find(kDate); at != std::string::npos;
       at = response.find(kDate, at + kDate.size())) {
    const std::size_t start = at + kDate.size();
    const std::size_t end = response.find("\r\n", start);
    if (end == std::string::npos) break;
    response.replace(start, end - start, "<date>");
  }
  return response;
}

std::string clientFrame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  // The mask bit is always set; lengths below 126 fit in the second byte, up to 65535 follow as 16
  // bits after 126, larger as 64 bits after 127, all big-endian; e.g. 300 bytes gives 0xFE 0x01
  // 0x2C.
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
  }
  const char mask[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
  frame.append(mask, 4);
  // Every payload byte is XORed with the mask byte at its position modulo 4.
  for (std::size_t i = 0; i < payload.size(); ++i) frame += payload[i] ^ mask[i % 4];
  return frame;
}

Frame readFrame(Socket& s) {
  const std::string head = s.readExactly(2);
  Frame f;
  f.first = static_cast<std::uint8_t>(head[0]);
  const auto second = static_cast<std::uint8_t>(head[1]);
  if (second & 0x80) throw std::runtime_error("a server frame must not be masked");
  std::uint64_t length = second & 0x7f;
  if (length >= 126) {
    // 126 announces a 16-bit length and 127 a 64-bit one; the bytes are read big-endian into
    // length.
    const std::string ext = s.readExactly(length == 126 ? 2 : 8);
    length = 0;
    for (char c : ext) length = (length << 8) | static_cast<std::uint8_t>(c);
  }
  f.payload = s.readExactly(length);
  return f;
}

bool listensOn(pid_t pid, int port) {
  std::set<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // slot, local address, remote address, state, queues, timer,
      // retransmits, uid, timeout, inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::size_t colon = local.rfind(':');
      // State 0A is a listening socket, and the port after the last colon is hex; e.g.
      // "0100007F:1F90" is port 8080.
      if (state == "0A" && colon != std::string::npos &&
          std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        listening.insert("socket:[" + inode + "]");
      }
    }
  }
  if (listening.empty()) return false;
  std::error_code ec;
  // Each fd link of a socket reads "socket:[inode]"; with ec set an unreadable directory just
  // yields no entries, so the result is false.
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (listening.contains(std::filesystem::read_symlink(fd.path(), ec).string())) return true;
  }
  return false;
}

Gateway startGateway(const std::vector<std::string>& args, EnvChanges env, Readings readings) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    Gateway g;
    g.port = freePort();
    // env is a copy, so PORT is simply overwritten on each attempt.
    env["PORT"] = std::to_string(g.port);
    g.process = std::make_unique<Process>(CORVANE_BINARY, args, env, readings);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      // A gateway that ended will never listen, so the wait stops at once.
      if (g.process->exited()) break;
      if (listensOn(g.process->pid(), g.port)) return g;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Another program took the port between our probe and the gateway's
    // listen: try another one. Anything else is the test's failure.
    if (g.process->wait() && g.process->err().find("address already in use") != std::string::npos) {
      continue;
    }
    throw std::runtime_error("the gateway did not come up: " + g.process->err());
  }
  throw std::runtime_error("no free port for the gateway");
}

void expectNoSanitizerReport(const Gateway& gateway) {
  // No process, e.g. when SetUp skipped before starting the gateway, means there is nothing to
  // check.
  if (!gateway.process) return;
  const std::string err = gateway.process->err();
  for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"}) {
    EXPECT_EQ(err.find(report), std::string::npos) << err;
  }
}

std::string upgradeRequest(std::string_view path, std::string_view origin) {
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // No Origin header is sent when origin is empty.
  if (!origin.empty()) req += "Origin: " + std::string(origin) + "\r\n";
  req += "\r\n";
  return req;
}

}  // namespace corvane::e2e
