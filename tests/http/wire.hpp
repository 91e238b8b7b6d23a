#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.hpp"

// Test ends of the wire: a blocking client socket, a running server and
// collectors for what the server writes to its logs.
namespace corvane::http::testing {

// A blocking TCP client on 127.0.0.1. Reads give up after a generous safety
// timeout so that a broken server fails a test instead of hanging it.
class Client {
 public:
  enum class Connect { now, later };

  explicit Client(std::uint16_t port, Connect when = Connect::now) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (when == Connect::now) connect();
  }

  // Connects the socket made by the constructor; needs no new descriptor.
  void connect() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Everything up to the server's close (or the safety timeout).
  std::string readAll() {
    std::string out = std::move(pending_);
    pending_.clear();
    while (readSome(out)) {
    }
    return out;
  }

  // Exactly n bytes, or fewer when the connection ends first.
  std::string readExactly(std::size_t n) {
    while (pending_.size() < n && readSome(pending_)) {
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }

  // One response: its head and a body of Content-Length bytes (none for a
  // HEAD request's answer).
  std::string readResponse(bool headRequest = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos && readSome(pending_)) {
    }
    if (end == std::string::npos) return readAll();
    std::string head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    std::size_t length = 0;
    if (std::size_t at = head.find("\r\nContent-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 18));
    }
    return head + (headRequest ? "" : readExactly(length));
  }

  // Whether the server has closed the connection (no more bytes come).
  bool closedByServer() {
    std::string rest = readAll();
    return rest.empty() && lastReadWasEof_;
  }

 private:
  bool readSome(std::string& out) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    lastReadWasEof_ = n == 0;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string pending_;
  bool lastReadWasEof_ = false;
};

// Lines handed to a log sink from any worker thread.
class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard guard(lock_);
    lines_.emplace_back(line);
    added_.notify_all();
  }
  // The first n lines once they are there (fewer after the safety timeout).
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock guard(lock_);
    added_.wait_for(guard, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> now() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  void clear() {
    std::lock_guard guard(lock_);
    lines_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

// Standard error redirected into a file for as long as it lives.
class StderrCapture {
 public:
  StderrCapture() {
    file_ = std::tmpfile();
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }
  // The text once it holds needle (or after the safety timeout).
  std::string waitFor(std::string_view needle) const {
    for (int i = 0; i < 2000; ++i) {
      std::string t = text();
      if (t.find(needle) != std::string::npos) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text();
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// A server on 127.0.0.1 with a port the system chose, serving from a thread
// of its own until the object goes.
class RunningServer {
 public:
  explicit RunningServer(const Engine& engine, unsigned workers = 2)
      : server_(engine, ServerOptions{workers}) {
    if (base::Error err = server_.listen("127.0.0.1:0")) throw std::runtime_error(err.text());
    thread_ = std::thread([this] { result_ = server_.serve(); });
  }
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return server_.localEndpoint().port(); }
  const base::Error& result() const { return result_; }

 private:
  Server server_;
  std::thread thread_;
  base::Error result_;
};

// The response with its Date value replaced by "<date>", after checking
// that the value has the form "Mon, 02 Jan 2006 15:04:05 GMT".
inline std::string withoutDate(std::string response) {
  std::size_t at = response.find("\r\nDate: ");
  if (at == std::string::npos) return response;
  at += 8;
  std::size_t end = response.find("\r\n", at);
  std::string date = response.substr(at, end - at);
  bool shaped = date.size() == 29 && date[3] == ',' && date[4] == ' ' && date[7] == ' ' &&
                date[11] == ' ' && date[16] == ' ' && date[19] == ':' && date[22] == ':' &&
                date.ends_with(" GMT");
  response.replace(at, end - at, shaped ? "<date>" : "<bad date: " + date + ">");
  return response;
}

}  // namespace corvane::http::testing
