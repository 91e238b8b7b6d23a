#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/log_stamp.hpp"
#include "websocket/frame.hpp"
#include "wendle/proxy.hpp"
#include "wendle/relay_harness.hpp"

namespace wendle {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using testing::bytes;
using testing::debugLine;
using ::testing::ElementsAre;
using ::testing::Eq;
using testing::infoLine;
using testing::kClose1000;
using testing::kClose1002;
using testing::pattern;
using testing::readFrame;
using testing::viewerClose;
using testing::viewerFrame;
using testing::waitServed;

constexpr std::size_t kChunk = 32768;

std::vector<testing::RecordingLogger::Call> operator+(
    std::vector<testing::RecordingLogger::Call> a, std::vector<testing::RecordingLogger::Call> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Sends small frames until the relay answers with its close or the viewer's
// connection refuses more; false when neither happened.
bool sendUntilTheRelayEnds(testing::Socket& viewer) {
  for (int i = 0; i < 3000; ++i) {
    if (!viewer.trySend(viewerFrame(websocket::kBinary, "more"))) return true;
    if (viewer.readable(10ms)) return true;
  }
  return false;
}

class RelayServe : public testing::RelayTest {};

TEST_F(RelayServe, BytesFlowBothWaysInBinaryFrames) {
  Relay r = start();
  r.viewer.send(viewerFrame(websocket::kBinary, "hello"));
  EXPECT_EQ(r.vnc.read(5), "hello");
  r.vnc.send("world");
  std::optional<testing::Frame> frame = readFrame(r.viewer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 0x82);
  EXPECT_EQ(frame->payload, "world");

  // A burst of more than three chunks comes in several frames, none longer
  // than a chunk, in order.
  const std::string burst = pattern(3 * kChunk + 1000);
  auto sending = std::async(std::launch::async, [&] { r.vnc.send(burst); });
  std::string got;
  int frames = 0;
  while (got.size() < burst.size()) {
    frame = readFrame(r.viewer);
    ASSERT_TRUE(frame) << "after " << got.size() << " bytes";
    EXPECT_EQ(frame->first, 0x82);
    EXPECT_GT(frame->payload.size(), 0u);
    EXPECT_LE(frame->payload.size(), kChunk);
    got += frame->payload;
    ++frames;
  }
  sending.get();
  EXPECT_TRUE(got == burst) << "the burst arrived changed or out of order";
  EXPECT_GE(frames, 4);

  // A single byte is a frame of its own: nothing waits to fill a buffer.
  r.vnc.send("!");
  frame = readFrame(r.viewer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 0x82);
  EXPECT_EQ(frame->payload, "!");

  // One viewer frame of more than two chunks reaches the backend whole.
  const std::string big = pattern(2 * kChunk + 5000, 3);
  auto uploading =
      std::async(std::launch::async, [&] { r.viewer.send(viewerFrame(websocket::kBinary, big)); });
  EXPECT_TRUE(r.vnc.read(big.size()) == big);
  uploading.get();

  r.viewer.send(viewerClose());
  EXPECT_EQ(r.viewer.readToEnd(), kClose1000);
  EXPECT_EQ(r.vnc.readToEnd(), "");
  waitServed(r.served);
  settle();
  EXPECT_EQ(log.calls(), started() + std::vector{infoLine("close peer")});
  EXPECT_TRUE(ProxyTestPeer::peers(*proxy).empty());
}

// The viewer's side ends without an error: no error line, "close peer", the
// teardown's close frame (and no echo of the viewer's own), the backend's
// connection closed.
TEST_F(RelayServe, TheViewersEndTearsDownWithoutAnErrorLine) {
  struct Case {
    const char* name;
    std::function<void(testing::Socket&)> end;
    std::string viewerGets;
    std::string vncGets;
  };
  const Case cases[] = {
      {"close frame", [](testing::Socket& v) { v.send(viewerClose()); }, kClose1000, ""},
      {"unmasked frame",
       [](testing::Socket& v) { v.send(viewerFrame(websocket::kBinary, "hello", false)); },
       kClose1002 + kClose1000, ""},
      {"close frame inside a text message",
       [](testing::Socket& v) {
         v.send(viewerFrame(0x01, "ab") + viewerFrame(websocket::kPing, "p") + viewerClose());
       },
       bytes({0x8A, 0x01, 'p'}) + kClose1000, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingLogger caseLog;
    makeProxy(DebugLevel, &caseLog);
    Relay r = start();
    c.end(r.viewer);
    EXPECT_EQ(r.viewer.readToEnd(), c.viewerGets);
    waitServed(r.served);
    EXPECT_EQ(r.vnc.readToEnd(), c.vncGets);
    settle();
    EXPECT_EQ(caseLog.calls(), started() + std::vector{infoLine("close peer")});
    EXPECT_TRUE(ProxyTestPeer::peers(*proxy).empty());
  }
}

TEST_F(RelayServe, AViewerThatVanishesEndsTheRelay) {
  Relay r = start();
  r.viewer.send(viewerFrame(websocket::kBinary, "half"));
  EXPECT_EQ(r.vnc.read(4), "half");
  r.viewer.close();
  EXPECT_EQ(r.vnc.readToEnd(), "");
  waitServed(r.served);
  settle();
  EXPECT_EQ(log.calls(), started() + std::vector{infoLine("close peer")});
  EXPECT_TRUE(ProxyTestPeer::peers(*proxy).empty());
}

TEST_F(RelayServe, LevelsDecideWhichLinesGoOut) {
  struct Case {
    std::uint32_t level;
    std::vector<testing::RecordingLogger::Call> want;
  };
  const Case cases[] = {
      {0, {}},
      {InfoLevel, {infoLine("close peer")}},
      {DebugFlag, started()},
      {DebugLevel, started() + std::vector{infoLine("close peer")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    testing::RecordingLogger caseLog;
    makeProxy(c.level, &caseLog);
    Relay r = start();
    r.viewer.send(viewerFrame(websocket::kBinary, "x"));
    EXPECT_EQ(r.vnc.read(1), "x");
    r.viewer.send(viewerClose());
    EXPECT_EQ(r.viewer.readToEnd(), kClose1000) << "the relay runs the same";
    EXPECT_EQ(r.vnc.readToEnd(), "");
    waitServed(r.served);
    settle();
    EXPECT_EQ(caseLog.calls(), c.want);
  }
}

TEST_F(RelayServe, WithoutAnOutsideLoggerEachLineGoesToStandardError) {
  makeProxy(DebugLevel, nullptr);
  ::testing::internal::CaptureStderr();
  Relay r = start();
  r.viewer.send(viewerClose());
  EXPECT_EQ(r.viewer.readToEnd(), kClose1000);
  waitServed(r.served);
  settle();
  const std::string out = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line without its end: " << out.substr(at);
    std::string line = out.substr(at, end - at);
    const std::size_t stamp = corvane::testsupport::logStampLength(line);
    EXPECT_EQ(stamp, 20u) << "no date and time in front of: " << line;
    lines.push_back(line.substr(stamp));
    at = end + 1;
  }
  EXPECT_THAT(lines, ElementsAre("[wendle][debug] ServeWS",
                                 "[wendle][debug] request url: /wendle/h%20x/5901/abc?q=1",
                                 "[wendle][info] close peer"));
}

// The VNC server closes first: no line for that, and the relay goes on until
// a write towards the closed server fails; that error comes before
// "close peer".
TEST_F(RelayServe, BackendClosingFirstEndsTheRelayAtAFailedWrite) {
  Relay r = start();
  const std::string relayEnd = r.vnc.remoteAddr();
  r.vnc.close();
  ASSERT_TRUE(sendUntilTheRelayEnds(r.viewer));
  EXPECT_EQ(r.viewer.readToEnd(), kClose1000) << "no data frame, then the teardown's close";
  waitServed(r.served);

  const std::string prefix = "copy source(" + std::string(testing::kOrigin) + ") => target(" +
                             backend.addr() + ") failed: readfrom tcp " + relayEnd + "->" +
                             backend.addr() + ": write tcp " + relayEnd + "->" + backend.addr() +
                             ": write: ";
  settle();
  const std::vector<testing::RecordingLogger::Call> calls = log.calls();
  ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 2), started());
  EXPECT_THAT(calls[2].message,
              AnyOf(Eq(prefix + "broken pipe"), Eq(prefix + "connection reset by peer")));
  EXPECT_EQ(calls[2].op, "Infof");
  EXPECT_EQ(calls[3], infoLine("close peer"));
  EXPECT_TRUE(ProxyTestPeer::peers(*proxy).empty());
}

// A failure of the copy task is logged by that task and ends only it: the
// relay goes on until the viewer's side ends.
TEST_F(RelayServe, ACopyTaskFailureIsLoggedAndEndsOnlyThatDirection) {
  Relay r = start();
  // Both directions are under way before the reset.
  r.viewer.send(viewerFrame(websocket::kBinary, "up"));
  EXPECT_EQ(r.vnc.read(2), "up");
  r.vnc.send("down");
  ASSERT_TRUE(readFrame(r.viewer));
  const std::string relayEnd = r.vnc.remoteAddr();
  const std::string failure = "copy target(" + backend.addr() + ") => source(" +
                              std::string(testing::kOrigin) + ") failed: read tcp " + relayEnd +
                              "->" + backend.addr() + ": read: connection reset by peer";
  r.vnc.reset();
  ASSERT_TRUE(log.waitFor(failure)) << ::testing::PrintToString(log.calls());
  EXPECT_FALSE(testing::finished(r.served)) << "the copy task's failure started no teardown";
  EXPECT_EQ(ProxyTestPeer::peers(*proxy).size(), 1u);

  r.viewer.send(viewerClose());
  EXPECT_EQ(r.viewer.readToEnd(), kClose1000);
  waitServed(r.served);
  settle();
  EXPECT_EQ(log.calls(), (started() + std::vector{infoLine(failure), infoLine("close peer")}));
}

// An exception that ends the relay after the peer joined the set still gets
// the whole teardown, and then reaches ServeWS's caller.
TEST_F(RelayServe, AnExceptionAfterTheDialRunsTheTeardownAndPropagates) {
  log.afterCall = [](const testing::RecordingLogger::Call& call) {
    if (call.message.starts_with("copy source(")) throw std::runtime_error("logger broke");
  };
  Relay r = start();
  r.vnc.close();
  ASSERT_TRUE(sendUntilTheRelayEnds(r.viewer));
  EXPECT_EQ(r.viewer.readToEnd(), kClose1000);
  EXPECT_EQ(testing::failureOf(r.served), "logger broke");
  settle();
  const std::vector<testing::RecordingLogger::Call> calls = log.calls();
  ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[3], infoLine("close peer"));
  EXPECT_TRUE(ProxyTestPeer::peers(*proxy).empty());
}

// Failures before the peer exists: one info line, no "close peer", nothing
// in the set, and the viewer's connection closed without a close frame.
TEST_F(RelayServe, FailuresBeforeThePeerEndTheCallWithOneLine) {
  testing::RefusingPort refusing;
  struct Case {
    const char* name;
    std::string addr;
    base::Error err;
    std::string line;
  };
  const Case cases[] = {
      {"resolver error", "", base::Error("no target", base::Error("unknown hash")),
       "get vnc backend failed: no target: unknown hash"},
      {"resolver error beside an address", backend.addr(), base::Error("denied"),
       "get vnc backend failed: denied"},
      {"empty address", "", {}, "new vnc peer failed: addr is empty"},
      {"refused",
       refusing.addr(),
       {},
       "new vnc peer failed: cannot connect to vnc backend: dial tcp " + refusing.addr() +
           ": connect: connection refused"},
      {"no port",
       "127.0.0.1",
       {},
       "new vnc peer failed: cannot connect to vnc backend: dial tcp: address 127.0.0.1: missing "
       "port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingLogger caseLog;
    makeProxy(DebugLevel, &caseLog, [&c](const http::Request& req) {
      EXPECT_EQ(req.urlText(), testing::kRequestUrl);
      return std::pair<std::string, base::Error>(c.addr, c.err);
    });
    testing::ViewerLink link = testing::connectViewer(worker.io());
    testing::Served served = testing::serve(worker.io(), proxy, std::move(link.conn));
    waitServed(served);
    EXPECT_EQ(link.viewer.readToEnd(), "");
    EXPECT_FALSE(backend.pending()) << "nothing was dialled";
    settle();
    EXPECT_EQ(caseLog.calls(), started() + std::vector{infoLine(c.line)});
    EXPECT_TRUE(ProxyTestPeer::peers(*proxy).empty());
  }
}

// A viewer that stops reading leaves the copy task stalled in a frame
// write; the teardown's close waits behind it only for the close wait, then
// closes the socket anyway. The stalled write's error is our own close's.
TEST_F(RelayServe, TheCloseWaitBoundsATeardownBehindAStalledWrite) {
  Relay r = start(worker, [](websocket::Conn& c) { c.setCloseWait(100ms); });
  testing::fillUntilStalled(r.vnc, r.viewer);
  r.viewer.send(viewerClose());
  waitServed(r.served);
  settle();
  EXPECT_EQ(log.calls(), started() + std::vector{infoLine("close peer")});
  EXPECT_TRUE(ProxyTestPeer::peers(*proxy).empty());
  EXPECT_EQ(r.vnc.readToEnd(), "");
}

TEST_F(RelayServe, TwoHundredRelaysLeaveNoDescriptorBufferOrCoroutine) {
  auto relayOnce = [&](bool closeFrame) {
    Relay r = start();
    r.viewer.send(viewerFrame(websocket::kBinary, "up"));
    EXPECT_EQ(r.vnc.read(2), "up");
    r.vnc.send("down");
    std::optional<testing::Frame> frame = readFrame(r.viewer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "down");
    if (closeFrame) {
      r.viewer.send(viewerClose());
    } else {
      r.viewer.close();
    }
    waitServed(r.served);
    EXPECT_EQ(r.vnc.readToEnd(), "");
  };
  relayOnce(true);  // the loop's own descriptors now exist
  worker.settle();
  const int before = testing::openDescriptors();
  for (int i = 0; i < 200; ++i) {
    relayOnce(i % 2 == 0);
    if (HasFailure()) break;
  }
  ASSERT_TRUE(worker.finish()) << "a coroutine was left waiting";
  EXPECT_EQ(testing::openDescriptors(), before);
  EXPECT_EQ(bcopy->Pool->lent(), 0u);
  EXPECT_TRUE(ProxyTestPeer::peers(*proxy).empty());
  int closes = 0;
  for (const auto& call : log.calls()) closes += call.message == "close peer";
  EXPECT_EQ(closes, 201);
}

// A serving coroutine destroyed while suspended (its loop shut down) cannot
// wait for a close frame, but leaves no peer behind in the record.
TEST_F(RelayServe, ALoopDestroyedMidRelayLeavesNoPeerInTheRecord) {
  auto doomed = std::make_unique<testing::Worker>();
  Relay r = start(*doomed);
  r.viewer.send(viewerFrame(websocket::kBinary, "up"));
  EXPECT_EQ(r.vnc.read(2), "up");
  EXPECT_EQ(ProxyTestPeer::peers(*proxy).size(), 1u);
  doomed.reset();
  EXPECT_TRUE(ProxyTestPeer::peers(*proxy).empty());
  EXPECT_EQ(r.vnc.readToEnd(), "");
  EXPECT_EQ(r.viewer.readToEnd(), "");
}

}  // namespace
}  // namespace wendle
