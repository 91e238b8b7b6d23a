#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/process.hpp"

// Plain blocking sockets over loopback for driving the gateway from outside,
// as a browser or a VNC server would; every wait is bounded by kPatience.
namespace corvane::e2e {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;

  // Connects to 127.0.0.1:port; throws when that fails.
  static Socket connect(int port);

  void send(std::string_view bytes);
  // Exactly n bytes; throws when the stream ends first or nothing comes.
  std::string readExactly(std::size_t n);
  // Up to and including the first delim.
  std::string readUntil(std::string_view delim);
  // Everything until the peer closes (an orderly close or a reset).
  std::string readAll();
  void shutdownSend();
  // Closes the socket so that the peer sees a reset, not an end of stream.
  void reset();

 private:
  // One read of at most max bytes; "" at the end of the stream.
  std::string readSome(std::size_t max);
  int fd_;
  std::string pending_;  // read but not yet handed out
};

// A listening socket on 127.0.0.1 with a port of the system's choice.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  Socket accept();

 private:
  int fd_;
  int port_;
};

// A port that was free a moment ago: bound on 127.0.0.1 and closed again.
int freePort();

// Replaces the value of every Date header with "<date>".
std::string withoutDate(std::string response);

// One WebSocket frame as a client sends it (masked) or as the gateway does.
std::string clientFrame(std::uint8_t opcode, std::string_view payload);
struct Frame {
  std::uint8_t first = 0;  // FIN, reserved bits and opcode
  std::string payload;
};
Frame readFrame(Socket& s);

// Whether process pid holds a TCP socket listening on port. A probe's
// connection that goes through proves less: it may have reached another
// program's listener, or the probe itself (a loopback connection can be
// given its own destination as its source port).
bool listensOn(pid_t pid, int port);

// The gateway binary started on a free port, ready for connections.
struct Gateway {
  std::unique_ptr<Process> process;
  int port = 0;
};

// Starts the gateway with args and env changes (PORT is chosen here), tries
// again on another port if the chosen one was taken in the meantime, and
// waits until it accepts connections.
Gateway startGateway(const std::vector<std::string>& args, EnvChanges env = {},
                     Readings readings = {});

// Fails the current test when the gateway's standard error holds a report of
// a sanitizer it was built with (ThreadSanitizer reports and goes on).
void expectNoSanitizerReport(const Gateway& gateway);

// The opening handshake request of a viewer for path.
std::string upgradeRequest(std::string_view path, std::string_view origin);

}  // namespace corvane::e2e
