#include "websocket/loopback.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <system_error>

namespace corvane::websocket::testing {

namespace {

void setTimeout(int fd, int option, std::chrono::seconds patience) {
  timeval tv{};
  tv.tv_sec = patience.count();
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void awaitEvent(int fd, short event, const char* what) {
  pollfd p{fd, event, 0};
  const int ready =
      ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(Loopback::kPatience).count()));
  if (ready <= 0 || (p.revents & event) == 0) throw std::runtime_error(what);
}

}  // namespace

Loopback::Loopback() : work_(asio::make_work_guard(io_)), viewer_(viewerIo_) {
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // Small fixed buffers on the way to the viewer (set before the connection
  // exists, so the window is sized by them), so that a write of a few
  // megabytes stalls while the viewer does not read.
  viewer_.open(asio::ip::tcp::v4());
  viewer_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer));
  viewer_.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();
  accepted.set_option(asio::socket_base::send_buffer_size(kSocketBuffer));
  serverFd_ = accepted.native_handle();
  server_ = std::make_shared<net::TcpConn>(std::move(accepted));
  setTimeout(viewer_.native_handle(), SO_RCVTIMEO, kPatience);
  setTimeout(viewer_.native_handle(), SO_SNDTIMEO, kPatience);
  worker_ = std::thread([this] { io_.run(); });
}

Loopback::~Loopback() {
  // Close the server end on its own thread, so that nothing is left waiting
  // on it, then let the worker run dry.
  asio::post(io_, [server = server_] {
    if (!server->closed()) (void)server->close();
  });
  work_.reset();
  worker_.join();
}

void Loopback::viewerSend(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(viewer_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::system_category(), "viewer send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string Loopback::viewerRead(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(viewer_.native_handle(), out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      throw std::runtime_error("viewer read timed out");
    }
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::string Loopback::viewerReadAll() {
  std::string out;
  char chunk[65536];
  for (;;) {
    const ssize_t r = ::recv(viewer_.native_handle(), chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      throw std::runtime_error("viewer read timed out");
    }
    if (r <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(r));
  }
}

void Loopback::viewerShutdownSend() {
  ::shutdown(viewer_.native_handle(), SHUT_WR);
}

void Loopback::viewerReset() {
  viewer_.set_option(asio::socket_base::linger(true, 0));
  viewer_.close();
}

void Loopback::serverAwaitBytes(std::size_t n) {
  // The socket is readable only from this many unread bytes on.
  int atLeast = static_cast<int>(n);
  ::setsockopt(serverFd_, SOL_SOCKET, SO_RCVLOWAT, &atLeast, sizeof atLeast);
  awaitEvent(serverFd_, POLLIN, "the viewer's bytes did not arrive");
  int one = 1;
  ::setsockopt(serverFd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  int unread = 0;
  ::ioctl(serverFd_, FIONREAD, &unread);
  if (unread < atLeast) throw std::runtime_error("the viewer's stream ended short");
}

void Loopback::serverAwaitViewerEnd() {
  awaitEvent(serverFd_, POLLRDHUP, "the viewer's end did not arrive");
}

}  // namespace corvane::websocket::testing
