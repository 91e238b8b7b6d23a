#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/io.hpp"

namespace corvane::net {

// A connected TCP stream. One reader, one writer and a closer may use it at
// the same time from coroutines on the socket's executor. After close(),
// every operation (also one that was pending) fails with errClosed() as its
// cause.
class TcpConn final : public base::Reader, public base::Writer, public base::ReaderFrom {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);
  // For a socket that we connected ourselves: the address dialled stands in
  // for the remote address when the peer reset the connection before the
  // system could be asked.
  TcpConn(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Delivers what has arrived (at least 1 byte) or eof() at the peer's
  // orderly close; failures as "read tcp L->R: <cause>".
  asio::awaitable<base::IoResult> read(std::span<char> buf) override;
  // One non-blocking read that never suspends: what has already arrived (0
  // bytes and no error when nothing has), else eof() or a failure exactly as
  // read reports them. The scatter form fills the buffers in order. For a
  // caller that has just been handed data and wants whatever followed it
  // without a trip through the event loop.
  base::IoResult tryRead(std::span<char> buf);
  base::IoResult tryRead(std::span<const asio::mutable_buffer> buffers);
  // Writes all of data; failures as "write tcp L->R: <cause>" with the count
  // written before the failure.
  asio::awaitable<base::IoResult> write(std::span<const char> data) override;
  // Gather write of several buffers with one system call where possible.
  asio::awaitable<base::IoResult> write(std::span<const asio::const_buffer> buffers);
  // Copies src into this connection through a 32768-byte buffer made for this
  // transfer, one write per read; src's eof() ends it with no error; other
  // failures as "readfrom tcp L->R: <read or write failure text>".
  asio::awaitable<base::IoResult> readFrom(base::Reader& src) override;

  // Closes the socket; pending operations fail with errClosed(). A second
  // close returns "close tcp L->R: use of closed network connection".
  base::Error close();
  bool closed() const noexcept;
  // Whether the last read (or tryRead) filled all the room it was given, so
  // that more is probably waiting on the socket.
  bool lastReadFilled() const noexcept { return lastReadFilled_; }

  // Socket options; failures as "set tcp L->R: setsockopt: <text>".
  base::Error setNoDelay(bool on);
  base::Error setKeepAlive(bool on);
  // Idle time before the first probe and interval between probes, both in
  // whole seconds rounded up.
  base::Error setKeepAlivePeriod(base::Duration period);
  // Shuts down the sending side (used before a delayed close).
  base::Error closeWrite();

  // Address texts as the system reports them for the connected socket,
  // captured at construction ("127.0.0.1:5901", "[::1]:5901").
  const std::string& localAddr() const noexcept { return local_; }
  const std::string& remoteAddr() const noexcept { return remote_; }
  const asio::ip::tcp::endpoint& remoteEndpoint() const noexcept { return remoteEp_; }

  asio::ip::tcp::socket::executor_type executor() noexcept { return socket_.get_executor(); }

 private:
  // The failure of op as "<op> tcp L->R: <call>: <text>", or with the cause
  // errClosed() once this connection has been closed.
  base::Error failure(std::string_view op, std::string_view call, std::error_code ec) const;
  base::Error setIntOption(int level, int name, int value);
  base::IoResult writeNow(std::span<const asio::const_buffer> buffers);
  asio::awaitable<base::IoResult> writeRest(std::span<const asio::const_buffer> buffers,
                                            std::size_t done);

  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint remoteEp_;
  std::string local_;
  std::string remote_;
  bool closed_ = false;
  bool ended_ = false;
  // Reads and writes that completed at once, without a trip through the
  // event loop, since the last one that went through it (see kInlineLimit).
  int inlineReads_ = 0;
  int inlineWrites_ = 0;
  // The last read filled its whole buffer, so more is probably waiting.
  bool lastReadFilled_ = false;
};

struct DialResult {
  std::shared_ptr<TcpConn> conn;
  base::Error err;
};

// Dials addr ("host:port", "[v6]:port", ":port") over TCP on the calling
// coroutine's executor. One deadline of `limit` bounds splitting, resolving
// and every attempt; each resolved address is tried in turn. The connection
// gets TCP no-delay and keep-alive. Failures as "dial tcp[ <addr>]: <cause>".
// A host with a control byte (a NUL above all) names no host: "lookup <host>:
// no such host", with nothing dialled or looked up. Names are looked up on
// the shared lookup threads (net/lookup.hpp), so a slow one delays no other.
asio::awaitable<DialResult> dial(std::string addr, base::Duration limit);

}  // namespace corvane::net
