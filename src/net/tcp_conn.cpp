#include "net/tcp_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include <asio/write.hpp>

#include "base/awaitable.hpp"

#include "net/errors.hpp"

namespace corvane::net {
namespace {

using base::asTuple;

// The read-from's own transfer buffer: one per transfer, never per chunk.
constexpr std::size_t kReadFromBufferSize = 32768;

// A read or write that the socket can serve at once is done inline, without
// suspending: going through Asio would post its completion and cost a trip
// through the event loop (and an epoll_wait) per chunk. A coroutine that is
// always served at once would then never let the others on its worker run,
// so after this many inline operations in a row the next one goes through
// the event loop anyway.
constexpr int kInlineLimit = 8;

bool wouldBlock(std::error_code ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::ip::tcp::endpoint localEndpointOf(const asio::ip::tcp::socket& s) {
  std::error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? asio::ip::tcp::endpoint{} : ep;
}

// The system's view of the peer; `fallback` when the socket can no longer
// say (a peer that reset the connection before we asked).
asio::ip::tcp::endpoint remoteEndpointOf(const asio::ip::tcp::socket& s,
                                         const asio::ip::tcp::endpoint& fallback = {}) {
  std::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? fallback : ep;
}

// Whole seconds, rounded up, as the keep-alive socket options take them.
int secondsRoundedUp(base::Duration d) {
  using std::chrono::seconds;
  auto secs = std::chrono::ceil<seconds>(d).count();
  if (secs > INT_MAX) return INT_MAX;
  if (secs < INT_MIN) return INT_MIN;
  return static_cast<int>(secs);
}

// Asio's own operations make the descriptor non-blocking anyway; saying so
// on the socket as well makes a synchronous read report would_block instead
// of waiting, which is what tryRead needs. A socket that refuses has failed,
// and its first operation reports that.
void allowTryRead(asio::ip::tcp::socket& s) {
  std::error_code ignored;
  s.non_blocking(true, ignored);
}

}  // namespace

TcpConn::TcpConn(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      remoteEp_(remoteEndpointOf(socket_)),
      local_(addressText(localEndpointOf(socket_))),
      remote_(addressText(remoteEp_)) {
  allowTryRead(socket_);
}

TcpConn::TcpConn(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote)
    : socket_(std::move(socket)),
      remoteEp_(remoteEndpointOf(socket_, remote)),
      local_(addressText(localEndpointOf(socket_))),
      remote_(addressText(remoteEp_)) {
  allowTryRead(socket_);
}

TcpConn::~TcpConn() = default;

base::Error TcpConn::failure(std::string_view op, std::string_view call, std::error_code ec) const {
  // After our own close every failure is the close's doing, whatever the
  // system happened to report for it. Without it the system's text stands:
  // a bad descriptor is a fault that must show, not a close for the log to
  // leave out, and an operation its caller cancelled was not closed either.
  if (closed_) return opError(op, local_, remote_, errClosed());
  return opError(op, local_, remote_, syscallError(call, ec));
}

asio::awaitable<base::IoResult> TcpConn::read(std::span<char> buf) {
  if (closed_) co_return base::IoResult{0, opError("read", local_, remote_, errClosed())};
  // Once the peer has ended its stream the socket is not read again: a
  // second read of an ended stream may never complete.
  if (ended_) co_return base::IoResult{0, base::eof()};
  // Only after a read that filled its buffer: after a short one the socket
  // is most likely empty, and the attempt would cost a system call that
  // Asio's own (which it makes before it waits) repeats.
  if (lastReadFilled_ && inlineReads_ < kInlineLimit && !buf.empty()) {
    base::IoResult now = tryRead(buf);
    if (now.n > 0 || now.err) {
      ++inlineReads_;
      co_return now;
    }
  }
  inlineReads_ = 0;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), asTuple);
  lastReadFilled_ = !ec && n == buf.size();
  if (!ec) co_return base::IoResult{static_cast<std::int64_t>(n), {}};
  if (ec == asio::error::eof && !closed_) {
    ended_ = true;
    co_return base::IoResult{0, base::eof()};
  }
  co_return base::IoResult{static_cast<std::int64_t>(n), failure("read", "read", ec)};
}

base::IoResult TcpConn::tryRead(std::span<char> buf) {
  const asio::mutable_buffer whole = asio::buffer(buf.data(), buf.size());
  return tryRead(std::span<const asio::mutable_buffer>(&whole, 1));
}

base::IoResult TcpConn::tryRead(std::span<const asio::mutable_buffer> buffers) {
  if (closed_) return base::IoResult{0, opError("read", local_, remote_, errClosed())};
  if (ended_) return base::IoResult{0, base::eof()};
  std::error_code ec;
  const std::size_t n = socket_.read_some(buffers, ec);
  lastReadFilled_ = !ec && n == asio::buffer_size(buffers);
  if (!ec) return base::IoResult{static_cast<std::int64_t>(n), {}};
  if (wouldBlock(ec)) return base::IoResult{};
  if (ec == asio::error::eof) {
    ended_ = true;
    return base::IoResult{0, base::eof()};
  }
  return base::IoResult{0, failure("read", "read", ec)};
}

asio::awaitable<base::IoResult> TcpConn::write(std::span<const char> data) {
  const asio::const_buffer whole = asio::buffer(data.data(), data.size());
  co_return co_await write(std::span<const asio::const_buffer>(&whole, 1));
}

asio::awaitable<base::IoResult> TcpConn::write(std::span<const asio::const_buffer> buffers) {
  if (closed_) co_return base::IoResult{0, opError("write", local_, remote_, errClosed())};
  std::size_t done = 0;
  if (inlineWrites_ < kInlineLimit) {
    // A socket with room takes the whole write at once; the common case.
    base::IoResult now = writeNow(buffers);
    if (now.err) co_return now;
    done = static_cast<std::size_t>(now.n);
    if (done == asio::buffer_size(buffers)) {
      ++inlineWrites_;
      co_return now;
    }
  }
  inlineWrites_ = 0;
  co_return co_await writeRest(buffers, done);
}

base::IoResult TcpConn::writeNow(std::span<const asio::const_buffer> buffers) {
  std::error_code ec;
  const std::size_t n = socket_.write_some(buffers, ec);
  if (!ec || wouldBlock(ec)) return base::IoResult{static_cast<std::int64_t>(n), {}};
  return base::IoResult{0, failure("write", "write", ec)};
}

// Writes what is left behind the first `done` bytes through the event loop.
asio::awaitable<base::IoResult> TcpConn::writeRest(std::span<const asio::const_buffer> buffers,
                                                   std::size_t done) {
  std::vector<asio::const_buffer> rest;
  if (done > 0) {
    rest.reserve(buffers.size());
    std::size_t skip = done;
    for (const asio::const_buffer& b : buffers) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      rest.push_back(b + skip);
      skip = 0;
    }
    buffers = rest;
  }
  auto [ec, n] = co_await asio::async_write(socket_, buffers, asTuple);
  const auto total = static_cast<std::int64_t>(done + n);
  if (!ec) co_return base::IoResult{total, {}};
  co_return base::IoResult{total, failure("write", "write", ec)};
}

asio::awaitable<base::IoResult> TcpConn::readFrom(base::Reader& src) {
  auto buf = std::make_unique_for_overwrite<char[]>(kReadFromBufferSize);
  const std::span<char> whole(buf.get(), kReadFromBufferSize);
  std::int64_t written = 0;
  for (;;) {
    base::IoResult r = co_await src.read(whole);
    if (r.n > static_cast<std::int64_t>(whole.size())) {
      // A reader that claims more than the buffer holds would have us send
      // bytes it never delivered; stop instead.
      co_return base::IoResult{
          written, opError("readfrom", local_, remote_, base::Error("invalid read result"))};
    }
    if (r.n > 0) {
      base::IoResult w = co_await write(whole.first(static_cast<std::size_t>(r.n)));
      if (w.n > 0) written += w.n;
      if (w.err) co_return base::IoResult{written, opError("readfrom", local_, remote_, w.err)};
    }
    if (r.err.is(base::eof())) co_return base::IoResult{written, {}};
    if (r.err) co_return base::IoResult{written, opError("readfrom", local_, remote_, r.err)};
  }
}

base::Error TcpConn::close() {
  if (closed_) return opError("close", local_, remote_, errClosed());
  closed_ = true;
  // Closing the descriptor completes every pending operation with
  // operation_aborted, which read and write report as a closed connection.
  std::error_code ec;
  socket_.close(ec);
  if (ec) return opError("close", local_, remote_, syscallError("close", ec));
  return {};
}

bool TcpConn::closed() const noexcept {
  return closed_;
}

base::Error TcpConn::setIntOption(int level, int name, int value) {
  if (closed_) return opError("set", local_, remote_, errClosed());
  if (::setsockopt(socket_.native_handle(), level, name, &value, sizeof value) != 0) {
    return failure("set", "setsockopt", std::error_code(errno, std::system_category()));
  }
  return {};
}

base::Error TcpConn::setNoDelay(bool on) {
  return setIntOption(IPPROTO_TCP, TCP_NODELAY, on);
}

base::Error TcpConn::setKeepAlive(bool on) {
  return setIntOption(SOL_SOCKET, SO_KEEPALIVE, on);
}

base::Error TcpConn::setKeepAlivePeriod(base::Duration period) {
  const int secs = secondsRoundedUp(period);
  if (base::Error err = setIntOption(IPPROTO_TCP, TCP_KEEPINTVL, secs)) return err;
  return setIntOption(IPPROTO_TCP, TCP_KEEPIDLE, secs);
}

base::Error TcpConn::closeWrite() {
  if (closed_) return opError("close", local_, remote_, errClosed());
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return failure("close", "shutdown", ec);
  return {};
}

}  // namespace corvane::net
