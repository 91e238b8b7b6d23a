/*
 * Drives a websocket Conn over a TCP loopback: the viewer end sends masked frames built by
 * viewerFrame and reads raw bytes, while coroutines on the server end call read, write, close and
 * abort. readToEnd records the size of every read, the error that ends the stream and the error of
 * one more read, and expectReadsWithin checks how the reads were split. Most tests follow one
 * order: the viewer sends and shuts down its sending side so the reads end in eof, then
 * shutdownSend ends the server's side so viewerReadAll returns every reply, such as pongs and
 * close frames. The last group overlaps a write stalled on full socket buffers with reads and
 * closes.
 */
#include "websocket/conn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "websocket/frames.hpp"
#include "websocket/loopback.hpp"

namespace corvane::websocket {
namespace {

using testing::bytes;
using testing::Loopback;
using testing::pattern;
using testing::viewerFrame;

// closedText joins this to the operation and both addresses to give the full error text of a
// closed connection.
const std::string kClosedText = "use of closed network connection";

// `buffered` stands for bytes that arrived behind the handshake; the Conn parses them before
// anything it reads from the socket. The last argument is what remoteAddr reports.
std::shared_ptr<Conn> makeConn(Loopback& loop, std::string buffered = {}) {
  http::Request req;
  req.method = "GET";
  req.target = req.rawPath = req.path = "/wendle/h/1/x";
  return std::make_shared<Conn>(loop.server(), std::move(buffered), req, "http://viewer.test");
}

struct ReadLog {
  std::string data;
  std::vector<std::int64_t> sizes;  // of every read, the last one included
  base::Error end;
  base::Error endAgain;  // a read after the end
};

// Only an error stops the loop, so a read returning 0 without one keeps it going;
// expectReadsWithin flags such reads. The final read checks that the end is reported again.
asio::awaitable<ReadLog> readToEnd(std::shared_ptr<Conn> conn, std::size_t bufferSize) {
  ReadLog log;
  std::vector<char> buf(bufferSize);
  for (;;) {
    base::IoResult r = co_await conn->read(buf);
    log.sizes.push_back(r.n);
    if (r.n > 0) log.data.append(buf.data(), static_cast<std::size_t>(r.n));
    if (r.err) {
      log.end = r.err;
      break;
    }
  }
  log.endAgain = (co_await conn->read(buf)).err;
  co_return log;
}

// Ends the server's sending side, so the viewer reads to an orderly end
// behind whatever was written to it. (The server does not read the socket
// again: a read after the end of stream would never complete.)
asio::awaitable<void> shutdownSend(std::shared_ptr<net::TcpConn> tcp) {
  (void)tcp->closeWrite();
  co_return;
}

std::string closedText(const char* op, const net::TcpConn& tcp) {
  return std::string(op) + " tcp " + tcp.localAddr() + "->" + tcp.remoteAddr() + ": " + kClosedText;
}

// The last read carries the end and no bytes, every earlier one must bring between 1 and
// bufferSize bytes.
void expectReadsWithin(const ReadLog& log, std::size_t bufferSize) {
  ASSERT_FALSE(log.sizes.empty());
  for (std::size_t i = 0; i + 1 < log.sizes.size(); ++i) {
    EXPECT_GT(log.sizes[i], 0) << "read " << i << " returned nothing without an end";
    EXPECT_LE(log.sizes[i], static_cast<std::int64_t>(bufferSize)) << "read " << i;
  }
  EXPECT_EQ(log.sizes.back(), 0);
}

// What the viewer sends, what the reader side gets, what the viewer gets
// back. The viewer ends its sending side after `sends`.
struct ViewerCase {
  const char* name;
  std::string sends;
  std::string readerGets;
  std::string viewerGets;
  // Size of the reader's buffer; a small one forces frames to be split across many reads.
  std::size_t bufferSize = 4096;
};

void PrintTo(const ViewerCase& c, std::ostream* os) {
  *os << c.name;
}

class WebSocketConnRead : public ::testing::TestWithParam<ViewerCase> {};

// Waiting with kPatience makes a hung read fail the test instead of blocking it.
TEST_P(WebSocketConnRead, DeliversDataFramesAndAnswersControlFrames) {
  const ViewerCase& c = GetParam();
  Loopback loop;
  auto conn = makeConn(loop);
  auto reading = loop.spawn([conn, size = c.bufferSize] { return readToEnd(conn, size); });
  loop.viewerSend(c.sends);
  loop.viewerShutdownSend();
  ASSERT_EQ(reading.wait_for(Loopback::kPatience), std::future_status::ready);
  const ReadLog log = reading.get();

  EXPECT_EQ(log.data, c.readerGets);
  EXPECT_TRUE(log.end.is(base::eof())) << log.end.text();
  EXPECT_TRUE(log.endAgain.is(base::eof())) << log.endAgain.text();
  expectReadsWithin(log, c.bufferSize);

  // The viewer can read to its end only once the server has ended its sending side.
  loop.run([tcp = loop.server()] { return shutdownSend(tcp); });
  EXPECT_EQ(loop.viewerReadAll(), c.viewerGets);
}

std::string longLengthWithTopBit(std::string_view payload) {
  // The 7-bit frame's key and masked payload behind an 8-byte length whose
  // top bit is set.
  const std::string shortFrame = viewerFrame(0x82, payload);
  // 0xff is the mask bit plus length code 127, so eight length bytes follow; 0x80 sets their top
  // bit and the last byte holds the size. For "abc" the length bytes are 80 00 00 00 00 00 00 03,
  // read as 3 when the top bit is ignored. substr(2) drops the short frame's two header bytes,
  // keeping its key and masked payload.
  return bytes({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, static_cast<int>(payload.size())}) +
         shortFrame.substr(2);
}

// 200 bytes is over the 125-byte limit on a control payload, so the pong carries only the first
// 125.
const std::string kLongPing = pattern(200);
const std::string kMidSized = pattern(300);

// Worked cases: a ping between fragments is answered with 0x8a 5 "ping!" while the data joins to
// "Hello, world"; an unmasked frame gets close code 1002 (0x03ea) and ends the stream; a close
// frame ends it with no reply and hides the frame behind it; cutting at 2 + 4 + 3 keeps the
// header, key and three payload bytes, so "a" plus "bcd" arrive before the end; opcodes 3, 0xb, 7
// and 0xf, and any FIN or reserved bits, do not change data handling.
INSTANTIATE_TEST_SUITE_P(
    ViewerSequences, WebSocketConnRead,
    ::testing::Values(
        ViewerCase{"FragmentedTextWithPingBetween",
                   viewerFrame(0x01, "Hel") + viewerFrame(0x89, "ping!") +
                       viewerFrame(0x00, "lo, ") + viewerFrame(0x80, "world"),
                   "Hello, world", bytes({0x8a, 5}) + "ping!"},
        ViewerCase{"LongPingAnsweredWithItsFirst125Bytes",
                   viewerFrame(0x89, kLongPing) + viewerFrame(0x82, "after"), "after",
                   bytes({0x8a, 125}) + kLongPing.substr(0, 125)},
        ViewerCase{"EmptyPing", viewerFrame(0x89, "") + viewerFrame(0x82, "x"), "x",
                   bytes({0x8a, 0})},
        ViewerCase{"PongIsDropped", viewerFrame(0x8a, "unasked") + viewerFrame(0x82, "x"), "x", ""},
        ViewerCase{"UnmaskedFrameEndsWithProtocolError",
                   viewerFrame(0x82, "a") + viewerFrame(0x82, "b", false) + viewerFrame(0x82, "c"),
                   "a", bytes({0x88, 0x02, 0x03, 0xea})},
        ViewerCase{"CloseFrameEndsSilently",
                   viewerFrame(0x82, "a") + viewerFrame(0x88, bytes({0x03, 0xe8})) +
                       viewerFrame(0x82, "c"),
                   "a", ""},
        ViewerCase{"EndInsideHeader",
                   viewerFrame(0x82, "a") + viewerFrame(0x82, "bcd").substr(0, 4), "a", ""},
        ViewerCase{"EndInsidePayload",
                   viewerFrame(0x82, "a") + viewerFrame(0x82, "bcdef").substr(0, 2 + 4 + 3), "abcd",
                   ""},
        ViewerCase{"ReservedOpcodesAreData",
                   viewerFrame(0x83, "three") + viewerFrame(0x8b, "eleven") +
                       viewerFrame(0x87, "7") + viewerFrame(0x8f, "f"),
                   "threeeleven7f", ""},
        ViewerCase{"EmptyFramesAddNothing",
                   viewerFrame(0x82, "") + viewerFrame(0x81, "") + viewerFrame(0x82, "z") +
                       viewerFrame(0x80, ""),
                   "z", ""},
        ViewerCase{"FinAndReservedBitsIgnored",
                   viewerFrame(0x72, "rsv") + viewerFrame(0x40, "-") + viewerFrame(0xf1, "all"),
                   "rsv-all", ""},
        ViewerCase{"TopBitOfLongLengthIgnored", longLengthWithTopBit("abc"), "abc", ""},
        ViewerCase{"SmallReadsFollowTheMaskAcrossPieces",
                   viewerFrame(0x82, kMidSized) + viewerFrame(0x82, "tail"), kMidSized + "tail", "",
                   7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketConnReadLarge, FrameArrivesWholeInReadsBoundedByBufferAndFrame) {
  Loopback loop;
  auto conn = makeConn(loop);
  // A 100000-byte payload read through a 32768-byte buffer needs several reads.
  const std::string big = pattern(100000, 3);
  const std::string small = pattern(100, 5);
  auto reading = loop.spawn([conn] { return readToEnd(conn, 32768); });
  loop.viewerSend(viewerFrame(0x82, big) + viewerFrame(0x82, small));
  loop.viewerShutdownSend();
  ASSERT_EQ(reading.wait_for(Loopback::kPatience), std::future_status::ready);
  const ReadLog log = reading.get();

  EXPECT_TRUE(log.data == big + small) << "payload differs";
  expectReadsWithin(log, 32768);
  // No read crosses from the first frame into the second.
  std::vector<std::int64_t> sums(log.sizes.size());
  // A running total that hits 100000 exactly means some read stopped at the first frame's end
  // instead of taking bytes of the second.
  std::partial_sum(log.sizes.begin(), log.sizes.end(), sums.begin());
  EXPECT_NE(std::find(sums.begin(), sums.end(), 100000), sums.end());
}

// Frames that are already on the socket when the reads begin.
class WebSocketConnReadArrived : public ::testing::Test {
 protected:
  // Reads with a buffer larger than any frame here, once all of `sends` and
  // then `end`, which finishes the viewer's side, have arrived. (A reset
  // drops what the viewer's socket has not sent yet, so the bytes must be
  // at the server before it.)
  ReadLog readAfterArrival(const std::string& sends, void (Loopback::*end)()) {
    conn_ = makeConn(loop_);
    loop_.viewerSend(sends);
    // Waiting until all bytes are at the server before ending matters for the reset case, which
    // would drop unsent bytes; waiting for the viewer's end makes it already pending when the
    // reads start.
    loop_.serverAwaitBytes(sends.size());
    (loop_.*end)();
    loop_.serverAwaitViewerEnd();
    return loop_.run([conn = conn_] { return readToEnd(conn, 65536); });
  }

  Loopback loop_;
  std::shared_ptr<Conn> conn_;
};

TEST_F(WebSocketConnReadArrived, EachLargeFrameComesOutInOneRead) {
  // The read that brings a frame's header brings only the buffer's worth of
  // its payload; the rest must join it, stopping at the frame's end, with
  // the ping behind it answered in order.
  const std::string first = pattern(32768, 1);
  const std::string second = pattern(40000, 2);
  const ReadLog log = readAfterArrival(
      viewerFrame(0x82, first) + viewerFrame(0x89, "mid") + viewerFrame(0x82, second),
      &Loopback::viewerShutdownSend);

  EXPECT_TRUE(log.data == first + second) << "payload differs";
  // The 65536-byte buffer is larger than either payload, so each frame fills exactly one read and
  // the trailing 0 is the end.
  EXPECT_EQ(log.sizes, (std::vector<std::int64_t>{32768, 40000, 0}));
  EXPECT_TRUE(log.end.is(base::eof())) << log.end.text();
  loop_.run([tcp = loop_.server()] { return shutdownSend(tcp); });
  EXPECT_EQ(loop_.viewerReadAll(), bytes({0x8a, 3}) + "mid");
}

// A frame cut short exactly where the read buffer ends, so the read that
// adds to the buffered part is the one that meets the end of the stream.
std::string frameCutAtTheReadBuffer() {
  // A 4000-byte payload takes the 16-bit length form: 2 header bytes, 2 length bytes and a 4-byte
  // key.
  const std::string whole = viewerFrame(0x82, pattern(4000, 9));
  // The viewer thus sends exactly kReadBufferSize bytes of a frame that never completes.
  return whole.substr(0, Conn::kReadBufferSize);
}

TEST_F(WebSocketConnReadArrived, EndMetBehindBufferedBytesComesAfterThem) {
  const std::string cut = frameCutAtTheReadBuffer();
  const ReadLog log = readAfterArrival(cut, &Loopback::viewerShutdownSend);

  const std::size_t payload = Conn::kReadBufferSize - 8;  // behind a 16-bit length and a key
  // One read delivers the payload present in the buffer; only the next one reports the end.
  EXPECT_EQ(log.sizes, (std::vector<std::int64_t>{static_cast<std::int64_t>(payload), 0}));
  EXPECT_TRUE(log.data == pattern(4000, 9).substr(0, payload)) << "payload differs";
  EXPECT_TRUE(log.end.is(base::eof())) << log.end.text();
  EXPECT_TRUE(log.endAgain.is(base::eof())) << log.endAgain.text();
}

TEST_F(WebSocketConnReadArrived, ResetMetBehindBufferedBytesFailsTheNextRead) {
  const std::string cut = frameCutAtTheReadBuffer();
  // A reset, unlike an orderly end, turns the read after the buffered payload into a failure.
  const ReadLog log = readAfterArrival(cut, &Loopback::viewerReset);

  const std::size_t payload = Conn::kReadBufferSize - 8;
  ASSERT_EQ(log.sizes, (std::vector<std::int64_t>{static_cast<std::int64_t>(payload), 0}));
  EXPECT_TRUE(log.data == pattern(4000, 9).substr(0, payload)) << "payload differs";
  const net::TcpConn& tcp = *loop_.server();
  // The reset error carries the operation and both addresses ahead of the socket's own text.
  EXPECT_EQ(log.end.text(), "read tcp " + tcp.localAddr() + "->" + tcp.remoteAddr() +
                                ": read: connection reset by peer");
}

TEST(WebSocketConnReadBuffered, BytesBehindTheHandshakeComeFirst) {
  Loopback loop;
  const std::string second = viewerFrame(0x82, "second");
  // The buffered bytes hold all of "first" and three bytes of "second", so that frame must be
  // joined from the buffered bytes and the socket.
  auto conn = makeConn(loop, viewerFrame(0x82, "first") + second.substr(0, 3));
  auto reading = loop.spawn([conn] { return readToEnd(conn, 4096); });
  loop.viewerSend(second.substr(3) + viewerFrame(0x82, "third"));
  loop.viewerShutdownSend();
  ASSERT_EQ(reading.wait_for(Loopback::kPatience), std::future_status::ready);
  EXPECT_EQ(reading.get().data, "firstsecondthird");
}

TEST(WebSocketConnReadBuffered, LeftoversLargerThanTheReadBuffer) {
  Loopback loop;
  // Buffered bytes three times the read buffer, with a ping behind the data, must all come out
  // before the socket is read, and the ping still gets its pong.
  const std::string big = pattern(3 * Conn::kReadBufferSize, 11);
  auto conn = makeConn(loop, viewerFrame(0x82, big) + viewerFrame(0x89, "p"));
  auto reading = loop.spawn([conn] { return readToEnd(conn, 1000); });
  loop.viewerSend(viewerFrame(0x82, "end"));
  loop.viewerShutdownSend();
  ASSERT_EQ(reading.wait_for(Loopback::kPatience), std::future_status::ready);
  EXPECT_TRUE(reading.get().data == big + "end");
  loop.run([tcp = loop.server()] { return shutdownSend(tcp); });
  EXPECT_EQ(loop.viewerReadAll(), bytes({0x8a, 1}) + "p");
}

struct WriteCase {
  const char* name;
  bool binary;
  std::size_t size;
  // The exact bytes expected ahead of the payload.
  std::string header;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

class WebSocketConnWrite : public ::testing::TestWithParam<WriteCase> {};

// The server's frames are unmasked, so the viewer sees the header and then the payload unchanged.
TEST_P(WebSocketConnWrite, SendsOneUnmaskedFinalFrame) {
  const WriteCase& c = GetParam();
  Loopback loop;
  auto conn = makeConn(loop);
  if (c.binary) conn->setPayloadType(PayloadType::Binary);
  const std::string payload = pattern(c.size);
  auto writing = loop.spawn([conn, &payload] { return conn->write(payload); });
  const std::string got = loop.viewerRead(c.header.size() + c.size);
  ASSERT_EQ(writing.wait_for(Loopback::kPatience), std::future_status::ready);
  const base::IoResult r = writing.get();

  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.n, static_cast<std::int64_t>(c.size));
  EXPECT_EQ(got.substr(0, c.header.size()), c.header);
  EXPECT_TRUE(got.substr(c.header.size()) == payload) << "payload differs";
}

// Length forms: up to 125 fits the second byte; 126 gives code 126 and a 16-bit big-endian 0x007e;
// 65536 gives code 127 and the 8-byte 0x0000000000010000.
INSTANTIATE_TEST_SUITE_P(
    Lengths, WebSocketConnWrite,
    ::testing::Values(WriteCase{"TextByDefault", false, 5, bytes({0x81, 5})},
                      WriteCase{"Empty", true, 0, bytes({0x82, 0})},
                      WriteCase{"Len125", true, 125, bytes({0x82, 125})},
                      WriteCase{"Len126", true, 126, bytes({0x82, 126, 0x00, 0x7e})},
                      WriteCase{"Len65535", true, 65535, bytes({0x82, 126, 0xff, 0xff})},
                      WriteCase{"Len65536", true, 65536,
                                bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0})}),
    [](const auto& info) { return std::string(info.param.name); });

// Close sends 0x88 0x02 with code 1000 (0x03e8); afterwards reads and writes fail with the closed
// text, and a second close returns no error.
TEST(WebSocketConnClose, SendsNormalClosureThenEverythingFails) {
  Loopback loop;
  auto conn = makeConn(loop);
  const base::Error closed = loop.run([conn] { return conn->close(); });
  EXPECT_FALSE(closed) << closed.text();
  EXPECT_EQ(loop.viewerReadAll(), bytes({0x88, 0x02, 0x03, 0xe8}));

  const ReadLog log = loop.run([conn] { return readToEnd(conn, 16); });
  EXPECT_EQ(log.end.text(), closedText("read", *loop.server()));
  EXPECT_EQ(log.endAgain.text(), closedText("read", *loop.server()));

  const base::IoResult written = loop.run([conn] { return conn->write(std::string_view("abc")); });
  EXPECT_EQ(written.err.text(), closedText("write", *loop.server()));
  EXPECT_EQ(written.n, 3) << "the whole payload counts as written beside the failure";

  const base::Error again = loop.run([conn] { return conn->close(); });
  EXPECT_FALSE(again) << again.text();
}

// The viewer's close frame ends the read with eof and draws no reply; the later close still sends
// its own frame and closes the socket.
TEST(WebSocketConnClose, AfterTheViewerEndedStillClosesTheSocket) {
  Loopback loop;
  auto conn = makeConn(loop);
  auto reading = loop.spawn([conn] { return readToEnd(conn, 64); });
  loop.viewerSend(viewerFrame(0x88, ""));
  ASSERT_EQ(reading.wait_for(Loopback::kPatience), std::future_status::ready);
  EXPECT_TRUE(reading.get().end.is(base::eof()));
  loop.run([conn] { return conn->close(); });
  EXPECT_TRUE(loop.server()->closed());
  EXPECT_EQ(loop.viewerReadAll(), bytes({0x88, 0x02, 0x03, 0xe8}));
}

// abort closes the socket without a close frame and fails the waiting read.
TEST(WebSocketConnClose, AbortClosesTheSocketWithoutACloseFrame) {
  Loopback loop;
  auto conn = makeConn(loop);
  auto reading = loop.spawn([conn] { return readToEnd(conn, 64); });
  loop.run([conn]() -> asio::awaitable<void> {
    conn->abort();
    conn->abort();  // the second does nothing
    co_return;
  });
  ASSERT_EQ(reading.wait_for(Loopback::kPatience), std::future_status::ready);
  EXPECT_EQ(reading.get().end.text(), closedText("read", *loop.server()));
  EXPECT_TRUE(loop.server()->closed());
  EXPECT_EQ(loop.viewerReadAll(), "") << "no close frame";

  // Nothing can follow the abort: a close frame would go out on a closed
  // socket.
  const base::Error closed = loop.run([conn] { return conn->close(); });
  EXPECT_EQ(closed.text(), closedText("write", *loop.server()));
}

// remoteAddr gives back the origin passed to the constructor, and a new Conn sends text frames.
TEST(WebSocketConnAccessors, KeepTheUpgradeAndTheOrigin) {
  Loopback loop;
  auto conn = makeConn(loop);
  EXPECT_EQ(conn->remoteAddr(), "http://viewer.test");
  EXPECT_EQ(conn->request().target, "/wendle/h/1/x");
  EXPECT_EQ(conn->payloadType(), PayloadType::Text);
}

// Reads, writes and the close overlap here.

TEST(WebSocketConnOverlapping, CloseFailsAWaitingRead) {
  Loopback loop;
  auto conn = makeConn(loop);
  auto reading = loop.spawn([conn] { return readToEnd(conn, 64); });
  // The close succeeds while a read waits, and that read then fails with the closed text.
  const base::Error closed = loop.run([conn] { return conn->close(); });
  EXPECT_FALSE(closed) << closed.text();
  ASSERT_EQ(reading.wait_for(Loopback::kPatience), std::future_status::ready);
  EXPECT_EQ(reading.get().end.text(), closedText("read", *loop.server()));
  EXPECT_EQ(loop.viewerReadAll(), bytes({0x88, 0x02, 0x03, 0xe8}));
}

// Far bigger than the socket buffers between the two ends, so a write of it
// stalls while the viewer does not read.
constexpr std::size_t kStallingSize = 4 << 20;

TEST(WebSocketConnOverlapping, CloseWaitsForTheFrameWriteInProgress) {
  Loopback loop;
  auto conn = makeConn(loop);
  conn->setPayloadType(PayloadType::Binary);
  // With the close wait this long, the close holds back until the stalled write finishes, so the
  // close frame follows the whole data frame.
  conn->setCloseWait(Loopback::kPatience);  // only a safety net here
  const std::string payload = pattern(kStallingSize);
  auto writing = loop.spawn([conn, &payload] { return conn->write(payload); });
  auto closing = loop.spawn([conn] { return conn->close(); });

  const std::string got = loop.viewerReadAll();
  ASSERT_EQ(writing.wait_for(Loopback::kPatience), std::future_status::ready);
  ASSERT_EQ(closing.wait_for(Loopback::kPatience), std::future_status::ready);
  EXPECT_FALSE(writing.get().err);
  EXPECT_FALSE(closing.get());
  const std::string header = bytes({0x82, 127, 0, 0, 0, 0, 0, 0x40, 0, 0});
  EXPECT_TRUE(got == header + payload + bytes({0x88, 0x02, 0x03, 0xe8}))
      << "got " << got.size() << " bytes";
}

// The close waits 100 ms for the stalled write, then closes the socket and fails to send its own
// frame.
TEST(WebSocketConnOverlapping, CloseGivesUpOnAStalledWriteAfterTheCloseWait) {
  Loopback loop;
  auto conn = makeConn(loop);
  conn->setPayloadType(PayloadType::Binary);
  conn->setCloseWait(std::chrono::milliseconds(100));
  const std::string payload = pattern(kStallingSize);
  auto writing = loop.spawn([conn, &payload] { return conn->write(payload); });
  auto closing = loop.spawn([conn] { return conn->close(); });

  // The viewer reads nothing until the close is over.
  ASSERT_EQ(closing.wait_for(Loopback::kPatience), std::future_status::ready);
  EXPECT_EQ(closing.get().text(), closedText("write", *loop.server()))
      << "the close frame never went out";
  ASSERT_EQ(writing.wait_for(Loopback::kPatience), std::future_status::ready);
  const base::IoResult written = writing.get();
  EXPECT_EQ(written.err.text(), closedText("write", *loop.server()));
  // The write still reports the whole payload length alongside its error.
  EXPECT_EQ(written.n, static_cast<std::int64_t>(payload.size()));
  EXPECT_TRUE(loop.server()->closed());

  const std::string got = loop.viewerReadAll();
  EXPECT_EQ(got.substr(0, 2), bytes({0x82, 127}));
  // The socket closed mid-frame, so the viewer gets less than the 10-byte header plus payload.
  EXPECT_LT(got.size(), 10 + payload.size());
}

TEST(WebSocketConnOverlapping, PongWaitsBehindAFrameWriteInProgress) {
  Loopback loop;
  // The ping is already buffered, so its pong is asked for while the stalled
  // write (started first) holds the write lock.
  auto conn = makeConn(loop, viewerFrame(0x89, "hi") + viewerFrame(0x82, "data"));
  conn->setPayloadType(PayloadType::Binary);
  const std::string payload = pattern(kStallingSize);
  auto writing = loop.spawn([conn, &payload] { return conn->write(payload); });
  auto reading = loop.spawn([conn] { return readToEnd(conn, 64); });
  loop.viewerShutdownSend();

  const std::string header = bytes({0x82, 127, 0, 0, 0, 0, 0, 0x40, 0, 0});
  // The data frame arrives whole before the pong, as the pong waits for the write lock.
  const std::string frame = loop.viewerRead(header.size() + payload.size());
  EXPECT_TRUE(frame == header + payload) << "the data frame was cut into";
  ASSERT_EQ(reading.wait_for(Loopback::kPatience), std::future_status::ready);
  EXPECT_EQ(reading.get().data, "data");
  ASSERT_EQ(writing.wait_for(Loopback::kPatience), std::future_status::ready);
  EXPECT_FALSE(writing.get().err);
  loop.run([tcp = loop.server()] { return shutdownSend(tcp); });
  EXPECT_EQ(loop.viewerReadAll(), bytes({0x8a, 2}) + "hi");
}

TEST(WebSocketConnOverlapping, AFailedPongFailsTheReadWithThatWrite) {
  Loopback loop;
  // The ping is already buffered, so the read reaches the write lock without
  // waiting for the socket, while the stalled write (started first) holds it.
  auto conn = makeConn(loop, viewerFrame(0x89, "hi"));
  // The 100 ms close wait lets the close break the stall by closing the socket, which fails both
  // the write and the pong.
  conn->setCloseWait(std::chrono::milliseconds(100));
  const std::string payload = pattern(kStallingSize);
  auto writing = loop.spawn([conn, &payload] { return conn->write(payload); });
  auto reading = loop.spawn([conn] { return readToEnd(conn, 64); });
  auto closing = loop.spawn([conn] { return conn->close(); });

  ASSERT_EQ(reading.wait_for(Loopback::kPatience), std::future_status::ready);
  // The read ends with the error of its failed pong write, not a read error.
  EXPECT_EQ(reading.get().end.text(), closedText("write", *loop.server()));
  ASSERT_EQ(writing.wait_for(Loopback::kPatience), std::future_status::ready);
  EXPECT_EQ(writing.get().err.text(), closedText("write", *loop.server()));
  ASSERT_EQ(closing.wait_for(Loopback::kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace corvane::websocket
