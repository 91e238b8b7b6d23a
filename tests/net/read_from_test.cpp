/*
 * Tests TcpConn::readFrom, which takes chunks from a base::Reader and writes each one to the
 * socket before it reads again. ScriptedReader plays back a list of steps. When it is given the
 * far end's socket, it checks before each later read that the previous step's bytes have already
 * arrived there, so a readFrom that reads ahead fails the test. The cases cover a clean end at
 * eof, a read failure that gets wrapped, write failures after a reset or after our own close, and
 * a reader that claims more bytes than the buffer holds. Results are checked as the byte count
 * plus error text that begins "readfrom tcp" and the connection's addresses.
 */
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>

#include "net/errors.hpp"
#include "net/run.hpp"
#include "net/tcp_conn.hpp"

namespace corvane::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using testing::ConnectedPair;
using testing::connectedPair;

// One scripted read: the bytes it delivers and its indication.
struct Step {
  std::string bytes;
  base::Error err;
};

// A reader that plays back its steps. Before each read after the first it
// takes the previous step's bytes off the far end of the connection, which
// only succeeds when the read-from wrote them before reading again.
class ScriptedReader : public base::Reader {
 public:
  ScriptedReader(std::vector<Step> steps, asio::ip::tcp::socket* farEnd)
      : steps_(std::move(steps)), farEnd_(farEnd) {}

  asio::awaitable<base::IoResult> read(std::span<char> buf) override {
    buffers_.push_back(buf);
    // This check runs only from the second read on, because the first read has no earlier chunk.
    // It also runs only when there is a far end: with nullptr the reader just plays back its
    // steps, as the tests with a closed or reset peer need.
    if (farEnd_ != nullptr && next_ > 0) co_await expectDelivered(steps_[next_ - 1].bytes);
    if (next_ == steps_.size()) {
      ADD_FAILURE() << "read after the script ended";
      co_return base::IoResult{0, base::eof()};
    }
    const Step& step = steps_[next_++];
    // Copies no more than the buffer holds but reports the scripted count. A step can therefore
    // claim more than it delivered, as the 32769-byte step in the last test does.
    std::memcpy(buf.data(), step.bytes.data(), std::min(step.bytes.size(), buf.size()));
    co_return base::IoResult{static_cast<std::int64_t>(step.bytes.size()), step.err};
  }

  // Every buffer the read-from passed in, in order.
  const std::vector<std::span<char>>& buffers() const { return buffers_; }
  std::string received;  // all bytes taken off the far end

  asio::awaitable<void> expectDelivered(const std::string& bytes) {
    // A zero-byte step leaves nothing to take off the far end, so there is nothing to wait for.
    if (bytes.empty()) co_return;
    std::string got(bytes.size(), '\0');
    // The timer only bounds the wait. If it wins the race, the result's index is 1 and the
    // expectation below fails instead of the test hanging.
    asio::steady_timer safetyNet(co_await asio::this_coro::executor, std::chrono::seconds(20));
    // The || operator runs both operations, cancels whichever loses and returns a variant whose
    // index says which one finished first.
    auto first = co_await (asio::async_read(*farEnd_, asio::buffer(got), use_awaitable) ||
                           safetyNet.async_wait(use_awaitable));
    EXPECT_EQ(first.index(), 0u) << "a chunk was not written before the next read";
    EXPECT_EQ(got, bytes);
    received += got;
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  asio::ip::tcp::socket* farEnd_;
  std::vector<std::span<char>> buffers_;
};

std::string connText(const TcpConn& c) {
  return c.localAddr() + "->" + c.remoteAddr();
}

class ReadFromTest : public testing::Loop {};

TEST_F(ReadFromTest, WritesEachChunkBeforeReadingAgainAndEndsCleanlyAtEof) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    // The empty step must count as zero and let the transfer go on. The 32768-byte step fills the
    // buffer exactly. "tail" arrives together with eof and must still be written before the
    // transfer ends without error.
    ScriptedReader src({{"ab", {}}, {"", {}}, {std::string(32768, 'q'), {}}, {"tail", base::eof()}},
                       &p.peer);
    base::IoResult r = co_await p.conn->readFrom(src);
    // No read follows the last step, so its bytes are checked here, after readFrom has returned.
    co_await src.expectDelivered("tail");

    EXPECT_FALSE(r.err) << r.err.text();
    // 2 + 0 + 32768 + 4 = 32774; the empty step adds nothing.
    EXPECT_EQ(r.n, 2 + 32768 + 4);
    EXPECT_EQ(src.received, "ab" + std::string(32768, 'q') + "tail");
    // One buffer of 32768 bytes serves the whole transfer.
    EXPECT_EQ(src.buffers().size(), 4u);
    for (const auto& b : src.buffers()) {
      EXPECT_EQ(b.size(), 32768u);
      EXPECT_EQ(b.data(), src.buffers().front().data());
    }
  }());
}

TEST_F(ReadFromTest, ReadFailureIsWrappedAfterItsBytesAreWritten) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    // This error already names a read on another connection; readFrom must keep it as the cause
    // under its own prefix.
    base::Error wsFailure("read tcp 127.0.0.1:8080->127.0.0.1:40312",
                          base::Error("read: connection reset by peer"));
    ScriptedReader src({{"abc", {}}, {"de", wsFailure}}, &p.peer);
    base::IoResult r = co_await p.conn->readFrom(src);
    co_await src.expectDelivered("de");

    // 3 + 2 = 5: the bytes that came with the failure are still written before the failure is
    // reported.
    EXPECT_EQ(r.n, 5);
    EXPECT_EQ(r.err.text(), "readfrom tcp " + connText(*p.conn) + ": " + wsFailure.text());
    EXPECT_TRUE(r.err.cause().is(wsFailure));
  }());
}

TEST_F(ReadFromTest, WriteFailureAfterThePeerWentAwayIsAWriteFailureInside) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    // Lingering with a zero timeout makes the close abort the connection with a reset, so our
    // writes fail.
    p.peer.set_option(asio::socket_base::linger(true, 0));
    p.peer.close();
    // The script holds 1000 chunks of 8192 bytes (about 8 MB), far more than can go out before a
    // write fails. There is no far end to check, since the peer is closed.
    std::vector<Step> endless(1000, Step{std::string(8192, 'w'), {}});
    ScriptedReader src(endless, nullptr);
    base::IoResult r = co_await p.conn->readFrom(src);

    const std::string conn = connText(*p.conn);
    const std::string prefix = "readfrom tcp " + conn + ": write tcp " + conn + ": write: ";
    // rfind(prefix, 0) returns 0 only when the text starts with the prefix.
    EXPECT_EQ(r.err.text().rfind(prefix, 0), 0u) << r.err.text();
    // std::min keeps substr in range when the text is shorter than the prefix, where substr would
    // otherwise throw.
    std::string why = r.err.text().substr(std::min(prefix.size(), r.err.text().size()));
    // Which system error a write after a reset gets depends on timing, so either one is accepted.
    EXPECT_TRUE(why == "broken pipe" || why == "connection reset by peer") << why;
    EXPECT_EQ(r.n % 8192, 0);  // whole chunks only: each went out with one write
    EXPECT_LT(r.n, 1000 * 8192);
  }());
}

TEST_F(ReadFromTest, WriteAfterOurCloseFailsAsClosed) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    // With our side already closed, the first write fails, so the count stays 0 even though "late"
    // was read.
    p.conn->close();
    ScriptedReader src({{"late", {}}}, nullptr);
    base::IoResult r = co_await p.conn->readFrom(src);
    const std::string conn = connText(*p.conn);
    EXPECT_EQ(r.err.text(), "readfrom tcp " + conn + ": write tcp " + conn +
                                ": use of closed network connection");
    EXPECT_EQ(r.n, 0);
  }());
}

TEST_F(ReadFromTest, AReaderClaimingMoreThanTheBufferStopsTheTransfer) {
  run([]() -> asio::awaitable<void> {
    ConnectedPair p = co_await connectedPair();
    // 32769 is one more than the 32768-byte buffer seen in the first test, so the claim cannot be
    // honoured and nothing may be written.
    ScriptedReader src({{std::string(32769, 'o'), {}}}, nullptr);
    base::IoResult r = co_await p.conn->readFrom(src);
    EXPECT_EQ(r.n, 0);
    EXPECT_EQ(r.err.text(), "readfrom tcp " + connText(*p.conn) + ": invalid read result");
  }());
}

}  // namespace
}  // namespace corvane::net
