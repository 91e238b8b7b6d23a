/*
 * Tests TcpConn over a loopback pair from connectedPair: its addresses, waiting and non-waiting
 * reads, scattered reads and gathered writes, half close, close, socket options and the text of
 * its errors. Failures are expected as "<operation> tcp <local>-><remote>: <cause>". The plain
 * peer socket drives the other end. The raw descriptor p.connFd lets poll wait for data to arrive
 * and getsockopt read back the options that TcpConn set. Each test is one coroutine run to
 * completion by Loop::run.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "net/errors.hpp"
#include "net/run.hpp"
#include "net/tcp_conn.hpp"

namespace corvane::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using testing::ConnectedPair;
using testing::connectedPair;
using testing::intOption;

std::string connText(const TcpConn& c) {
  return c.localAddr() + "->" + c.remoteAddr();
}

// async_read finishes only once all n bytes have arrived; with use_awaitable a failure is thrown
// rather than returned.
asio::awaitable<std::string> readExactly(asio::ip::tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  co_await asio::async_read(s, asio::buffer(out), use_awaitable);
  co_return out;
}

// Blocks until fd holds `bytes` unread bytes, or (with the default) until it
// is readable at all: bytes, the end of the stream or a reset. A loopback
// send may return before its bytes are queued at the other end.
void awaitReadable(int fd, int bytes = 1) {
  // The socket counts as readable only from this many unread bytes on.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
  // Waits at most 30000 ms; a result of 1 means fd became readable and 0 means the wait timed out.
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, 30000);
  // The low-water mark goes back to 1 before the assertion, because a failing ASSERT returns from
  // the function and would otherwise leave it raised for later reads.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  ASSERT_EQ(ready, 1) << "nothing arrived";
}

// Makes the peer's close send a reset, so that our writes fail.
void resetOnClose(asio::ip::tcp::socket& s) {
  // A zero linger timeout makes close send a reset instead of an orderly end of stream.
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

class TcpConnTest : public testing::Loop {};

TEST_F(TcpConnTest, AddressesAreThoseOfTheConnectedSocket) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    // The two ends mirror each other: the peer's local endpoint is conn's remote one, and the
    // peer's remote endpoint is conn's local one.
    EXPECT_EQ(p.conn->remoteAddr(), addressText(p.peer.local_endpoint()));
    EXPECT_EQ(p.conn->localAddr(), addressText(p.peer.remote_endpoint()));
    EXPECT_EQ(p.conn->remoteEndpoint(), p.peer.local_endpoint());
    EXPECT_EQ(p.conn->remoteAddr().rfind("127.0.0.1:", 0), 0u);
  }());
}

TEST_F(TcpConnTest, ReadDeliversWhatArrivedAndEofAtOrderlyClose) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    co_await asio::async_write(p.peer, asio::buffer(std::string("hello")), use_awaitable);
    std::array<char, 64> buf{};
    std::string got;
    // Five bytes can arrive in pieces, so the test reads until it has all of them.
    while (got.size() < 5) {
      base::IoResult r = co_await p.conn->read(buf);
      EXPECT_FALSE(r.err) << r.err.text();
      // A read that returns no bytes and no error would make this loop spin forever, so the test
      // stops here instead.
      if (r.n <= 0) {
        ADD_FAILURE() << "read delivered nothing";
        co_return;
      }
      got.append(buf.data(), static_cast<std::size_t>(r.n));
    }
    EXPECT_EQ(got, "hello");

    // shutdown_send ends the peer's stream in order, so the read returns 0 bytes with eof rather
    // than an error.
    p.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    base::IoResult end = co_await p.conn->read(buf);
    EXPECT_EQ(end.n, 0);
    EXPECT_TRUE(end.err.is(base::eof())) << end.err.text();
    // An ended stream stays ended: a second read reports eof again at once.
    base::IoResult again = co_await p.conn->read(buf);
    EXPECT_EQ(again.n, 0);
    EXPECT_TRUE(again.err.is(base::eof())) << again.err.text();
  }());
}

TEST_F(TcpConnTest, TryReadTakesWhatHasArrivedWithoutWaiting) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    std::array<char, 8> head{};
    std::array<char, 64> rest{};
    // Nothing has been sent yet: tryRead must return 0 bytes and no error instead of waiting.
    base::IoResult none = p.conn->tryRead(head);
    EXPECT_EQ(none.n, 0);
    EXPECT_FALSE(none.err) << none.err.text();

    co_await asio::async_write(p.peer, asio::buffer(std::string("scattered read")), use_awaitable);
    // Waits until all 14 bytes are queued, so that one tryRead takes them all instead of only a
    // part.
    awaitReadable(p.connFd, 14);
    const std::array<asio::mutable_buffer, 2> room{asio::buffer(head), asio::buffer(rest)};
    // The first 8 bytes fill head and the remaining 6 go into rest, in order.
    base::IoResult got = p.conn->tryRead(std::span<const asio::mutable_buffer>(room));
    EXPECT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.n, 14);
    EXPECT_EQ(std::string(head.data(), 8) + std::string(rest.data(), 6), "scattered read");

    p.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    // With the default threshold of 1, this waits until the end of the stream itself is readable.
    awaitReadable(p.connFd);
    base::IoResult end = p.conn->tryRead(head);
    EXPECT_TRUE(end.err.is(base::eof())) << end.err.text();
    // The end is kept: a read after it does not ask the socket again.
    base::IoResult after = co_await p.conn->read(head);
    EXPECT_TRUE(after.err.is(base::eof())) << after.err.text();
  }());
}

TEST_F(TcpConnTest, TryReadReportsAResetAndAClose) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    // The reset travels to conn; awaitReadable returns once it has arrived.
    resetOnClose(p.peer);
    awaitReadable(p.connFd);
    std::array<char, 8> buf{};
    base::IoResult reset = p.conn->tryRead(buf);
    EXPECT_EQ(reset.err.text(),
              "read tcp " + connText(*p.conn) + ": read: connection reset by peer");
    // close on a connection that has seen a reset still reports no error; only operations after it
    // fail as closed.
    EXPECT_FALSE(p.conn->close());
    base::IoResult closed = p.conn->tryRead(buf);
    EXPECT_EQ(closed.err.text(),
              "read tcp " + connText(*p.conn) + ": use of closed network connection");
  }());
}

// Reads and writes the socket can serve at once complete without
// suspending; a task that is always served at once must still give the
// others on its loop a turn.
TEST_F(TcpConnTest, OperationsServedAtOnceStillLetOtherTasksRun) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    auto ex = co_await asio::this_coro::executor;
    // 1024 chunks of 16 bytes make 16384 bytes in all.
    constexpr std::size_t kChunk = 16, kChunks = 1024;  // 16 KiB: fits the socket buffers
    const std::string data(kChunk * kChunks, 'r');
    co_await asio::async_write(p.peer, asio::buffer(data), use_awaitable);
    // Every byte is queued before the first read, so each of the 1024 reads can be served without
    // suspending.
    awaitReadable(p.connFd, static_cast<int>(data.size()));

    // The index of the operation after which a task posted behind the first
    // one had run; kChunks when it never got a turn.
    auto turnTaken = [&](auto op) -> asio::awaitable<std::size_t> {
      bool ran = false;
      for (std::size_t i = 0; i < kChunks; ++i) {
        base::IoResult r = co_await op();
        if (r.err || r.n != static_cast<std::int64_t>(kChunk)) {
          ADD_FAILURE() << "operation " << i << ": " << r.n << " " << r.err.text();
          co_return kChunks;
        }
        // This is checked before the post is made, so i is at least 1 by the time it can be true.
        if (ran) co_return i;
        // Posted once, after the first operation succeeds. The handler sets ran only when the loop
        // gives it a turn, which must happen while op keeps completing at once.
        if (i == 0) asio::post(ex, [&ran] { ran = true; });
      }
      co_return kChunks;
    };
    std::array<char, kChunk> buf{};
    // 1024 reads of 16 bytes use up the 16 KiB the peer sent.
    EXPECT_LT(co_await turnTaken([&] { return p.conn->read(buf); }), kChunks);
    // The writes reuse buf; the 16 KiB they send fits the socket buffers, so each write can also
    // complete at once.
    EXPECT_LT(co_await turnTaken([&] { return p.conn->write(std::span<const char>(buf)); }),
              kChunks);
  }());
}

TEST_F(TcpConnTest, WriteAndGatherWriteSendEverythingInOrder) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    // A repeating a–z pattern makes any lost or reordered byte show up in the final comparison.
    std::string big(1 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    const std::string head = "\x82\x7f", tail = "end";

    base::IoResult plain = co_await p.conn->write(std::span<const char>(big));
    std::array<asio::const_buffer, 3> parts{asio::buffer(head), asio::buffer(big),
                                            asio::buffer(tail)};
    // Read concurrently: a megabyte may not fit into the socket buffers.
    auto [gathered, received] =
        co_await (p.conn->write(std::span<const asio::const_buffer>(parts)) &&
                  readExactly(p.peer, 2 * big.size() + head.size() + tail.size()));

    EXPECT_EQ(plain.n, static_cast<std::int64_t>(big.size()));
    EXPECT_FALSE(plain.err);
    EXPECT_EQ(gathered.n, static_cast<std::int64_t>(head.size() + big.size() + tail.size()));
    EXPECT_FALSE(gathered.err);
    // The peer sees the plain write first, then head, big and tail: 2 × 1048576 + 2 + 3 bytes.
    EXPECT_TRUE(received == big + head + big + tail);
  }());
}

TEST_F(TcpConnTest, CloseWriteEndsThePeersStream) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    // A falsy error means closeWrite succeeded.
    EXPECT_FALSE(p.conn->closeWrite());
    std::array<char, 8> buf{};
    // as_tuple returns the error code instead of throwing, so eof can be compared directly.
    auto [ec, n] = co_await p.peer.async_read_some(asio::buffer(buf),
                                                   asio::experimental::as_tuple(use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    // Reading still works after our side's shutdown.
    co_await asio::async_write(p.peer, asio::buffer(std::string("x")), use_awaitable);
    base::IoResult r = co_await p.conn->read(buf);
    EXPECT_EQ(r.n, 1);
  }());
}

TEST_F(TcpConnTest, WriteToAResetPeerNamesTheSystemsFailure) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    resetOnClose(p.peer);
    std::string chunk(4096, 'z');
    base::IoResult r;
    // Writes 4096-byte chunks until one fails, at most 1000 times. The first writes may still
    // succeed before the reset is noticed.
    for (int i = 0; i < 1000 && !r.err; ++i) r = co_await p.conn->write(chunk);
    const std::string prefix = "write tcp " + connText(*p.conn) + ": write: ";
    EXPECT_EQ(r.err.text().rfind(prefix, 0), 0u) << r.err.text();
    // Which of the two system errors appears depends on timing, so either one is accepted.
    std::string why = r.err.text().substr(prefix.size());
    EXPECT_TRUE(why == "broken pipe" || why == "connection reset by peer") << why;
  }());
}

// Close: the pending operation, every later operation and a second close.
TEST_F(TcpConnTest, ReadPendingAtCloseAndEveryLaterOperationFailAsClosed) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    TcpConn& conn = *p.conn;
    // Every operation shares this tail after its own verb: read, write, close or set.
    const std::string closed = " tcp " + connText(conn) + ": use of closed network connection";
    std::array<char, 16> buf{};
    auto closeSoon = [&]() -> asio::awaitable<base::Error> {
      // Yields once, so the read has started and suspended before close runs.
      co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
      co_return conn.close();
    };
    // close ends the read while it is still pending; && waits for both results.
    auto [pending, closeErr] = co_await (conn.read(buf) && closeSoon());
    EXPECT_FALSE(closeErr);
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(pending.err.text(), "read" + closed);
    // Under the text, the cause is the errClosed() sentinel itself.
    EXPECT_TRUE(pending.err.cause().is(errClosed()));

    base::IoResult laterRead = co_await conn.read(buf);
    base::IoResult laterWrite = co_await conn.write(std::span<const char>("abc", 3));
    std::array<asio::const_buffer, 1> one{asio::buffer("abc", 3)};
    base::IoResult laterGather = co_await conn.write(std::span<const asio::const_buffer>(one));
    EXPECT_EQ(laterRead.err.text(), "read" + closed);
    EXPECT_EQ(laterWrite.err.text(), "write" + closed);
    // A write after close moves no bytes.
    EXPECT_EQ(laterWrite.n, 0);
    EXPECT_EQ(laterGather.err.text(), "write" + closed);
    // A second close fails in the same way, as closed.
    EXPECT_EQ(conn.close().text(), "close" + closed);
    EXPECT_EQ(conn.setNoDelay(true).text(), "set" + closed);
    EXPECT_EQ(conn.setKeepAlivePeriod(std::chrono::seconds(30)).text(), "set" + closed);
  }());
}

TEST_F(TcpConnTest, WriteBlockedOnAPeerThatDoesNotReadFailsAsClosed) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    TcpConn& conn = *p.conn;
    // Far more than the socket buffers hold, so the write is still waiting
    // when the close comes, however long the timer takes.
    std::vector<char> flood(64 << 20, 'f');
    // Closes after 20 ms, while the flood write is still waiting on a peer that never reads.
    auto closeLater = [&]() -> asio::awaitable<base::Error> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(use_awaitable);
      co_return conn.close();
    };
    auto [r, closeErr] = co_await (conn.write(std::span<const char>(flood)) && closeLater());
    EXPECT_EQ(r.err.text(), "write tcp " + connText(conn) + ": use of closed network connection");
    // Some bytes may have entered the socket buffers before the close, but never all 64 MiB.
    EXPECT_LT(r.n, static_cast<std::int64_t>(flood.size()));
    EXPECT_FALSE(closeErr);
  }());
}

TEST_F(TcpConnTest, KeepAlivePeriodSetsIdleAndIntervalInWholeSecondsRoundedUp) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    TcpConn& conn = *p.conn;
    const int fd = p.connFd;

    // Each setter returns a falsy error on success; the effect is read back through the raw
    // descriptor.
    EXPECT_FALSE(conn.setKeepAlive(true));
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // A 30-second period sets both the idle time and the probe interval to 30.
    EXPECT_FALSE(conn.setKeepAlivePeriod(std::chrono::seconds(30)));
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    // 1200 ms rounds up to 2 seconds, not down to 1.
    EXPECT_FALSE(conn.setKeepAlivePeriod(std::chrono::milliseconds(1200)));
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 2);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_FALSE(conn.setNoDelay(true));
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_FALSE(conn.setKeepAlive(false));
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);

    // The system refuses a period of zero; the failure names the call.
    base::Error zero = conn.setKeepAlivePeriod(base::Duration::zero());
    EXPECT_EQ(zero.text(), "set tcp " + connText(conn) + ": setsockopt: invalid argument");
  }());
}

}  // namespace
}  // namespace corvane::net
