/*
 * Tests NewPeer, which dials the VNC backend for a viewer's WebSocket: the order of its argument
 * checks and their error texts, connecting under zero, negative and positive time limits, the
 * options on the backend socket, and Close ending a pending ReadTarget. Each fixture owns a worker
 * whose io_context runs the coroutines, a listening backend and a port that refuses connections;
 * runOn drives one awaitable on the worker and returns its result. TearDown fails the test when a
 * coroutine was left waiting.
 */
#include "wendle/peer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "websocket/frame.hpp"
#include "wendle/relay_harness.hpp"

namespace wendle {
namespace {

using namespace std::chrono_literals;
using testing::Listener;
using testing::RefusingPort;
using testing::runOn;

// NewPeer runs on the worker that the viewer's connection belongs to, as it
// does inside ServeWS.
class PeerDial : public ::testing::Test {
 protected:
  // Checked after every test, so a leaked wait fails the test that left it rather than a later
  // one.
  void TearDown() override { EXPECT_TRUE(worker.finish()) << "a coroutine was left waiting"; }

  NewPeerResult newPeer(std::shared_ptr<websocket::Conn> ws, std::string addr,
                        base::Duration limit) {
    // Awaited on the worker, the same io_context that serves the viewer's connection.
    return runOn(worker.io(), NewPeer(std::move(ws), std::move(addr), limit));
  }
  void close(const std::shared_ptr<peer>& p) { runOn(worker.io(), p->Close()); }

  testing::Worker worker;
  Listener backend;
  RefusingPort refusing;
};

TEST_F(PeerDial, FailuresInTheOrderOfTheChecks) {
  testing::ViewerLink link = testing::connectViewer(worker.io());
  const std::string port = std::to_string(backend.port());
  struct Case {
    const char* name;
    std::shared_ptr<websocket::Conn> ws;
    std::string addr;
    base::Duration limit;
    std::string want;
  };
  // Rows show the check order: a null WebSocket is rejected before addr is looked at, even with a
  // valid backend address; an empty addr is rejected before dialing; a one-nanosecond limit
  // expires before the connect completes, so the dial reports an i/o timeout; malformed addresses
  // fail while being split, before any connect.
  const Case cases[] = {
      {"nil ws is tested first", nullptr, "", 0ns, "websocket connection is nil"},
      {"nil ws dials nothing", nullptr, backend.addr(), 0ns, "websocket connection is nil"},
      {"empty addr", link.conn, "", 0ns, "addr is empty"},
      {"refused", link.conn, refusing.addr(), 0ns,
       "cannot connect to vnc backend: dial tcp " + refusing.addr() +
           ": connect: connection refused"},
      {"one nanosecond is the limit itself", link.conn, backend.addr(), 1ns,
       "cannot connect to vnc backend: dial tcp " + backend.addr() + ": i/o timeout"},
      {"missing port", link.conn, "127.0.0.1", 0ns,
       "cannot connect to vnc backend: dial tcp: address 127.0.0.1: missing port in address"},
      {"IPv6 without brackets", link.conn, "::1:" + port, 0ns,
       "cannot connect to vnc backend: dial tcp: address ::1:" + port +
           ": too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPeerResult got = newPeer(c.ws, c.addr, c.limit);
    EXPECT_EQ(got.peer, nullptr);
    EXPECT_EQ(got.err.text(), c.want);
    // Checked after every row, so each failure is shown to leave the backend's queue empty.
    EXPECT_FALSE(backend.pending()) << "nothing reached the backend";
  }
  // The WebSocket is left as it was: open both ways, and the first bytes the
  // viewer gets are a frame written after the failures.
  link.viewer.send(testing::viewerFrame(websocket::kBinary, "up"));
  // Eight bytes leave room beyond the two-byte payload; up.n tells how many arrived.
  std::array<char, 8> buf{};
  const base::IoResult up = runOn(worker.io(), link.conn->read(buf));
  ASSERT_FALSE(up.err) << up.err.text();
  EXPECT_EQ(std::string(buf.data(), static_cast<std::size_t>(up.n)), "up");
  const base::IoResult down = runOn(worker.io(), link.conn->write(std::string_view("down")));
  ASSERT_FALSE(down.err) << down.err.text();
  std::optional<testing::Frame> frame = testing::readFrame(link.viewer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "down");
}

TEST_F(PeerDial, ConnectsWithinTheLimit) {
  // The IPv6 listener is optional: its constructor throws system_error where ::1 cannot be bound,
  // and the bracketed row is then left out.
  std::optional<Listener> v6;
  try {
    v6.emplace("::1");
  } catch (const std::system_error&) {
  }
  struct Case {
    const char* name;
    Listener* at;
    std::string addr;
    base::Duration limit;
  };
  // Zero and negative limits both fall back to five seconds instead of a deadline already passed;
  // an address with an empty host and only a port connects on the local system.
  std::vector<Case> cases = {
      {"zero limit means five seconds", &backend, backend.addr(), 0ns},
      {"a negative limit means five seconds, not one that has passed", &backend, backend.addr(),
       -1ns},
      {"a positive limit", &backend, backend.addr(), 10s},
      {"an empty host is the local system", &backend, ":" + std::to_string(backend.port()), 0ns},
  };
  if (v6) cases.push_back({"IPv6 in brackets", &*v6, v6->addr(), 0ns});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ViewerLink link = testing::connectViewer(worker.io());
    NewPeerResult got = newPeer(link.conn, c.addr, c.limit);
    ASSERT_FALSE(got.err) << got.err.text();
    ASSERT_NE(got.peer, nullptr);
    EXPECT_EQ(got.peer->source, link.conn);
    testing::Socket vnc = c.at->accept();
    // The accepted socket's ends mirror the peer's target: its local address is the target's
    // remote one, and the other way round.
    EXPECT_EQ(got.peer->target->remoteAddr(), vnc.localAddr());
    EXPECT_EQ(got.peer->target->localAddr(), vnc.remoteAddr());
    close(got.peer);
  }
}

TEST_F(PeerDial, KeepAliveEveryThirtySecondsAndNoDelay) {
  testing::ViewerLink link = testing::connectViewer(worker.io());
  NewPeerResult got = newPeer(link.conn, backend.addr(), 0ns);
  ASSERT_FALSE(got.err) << got.err.text();
  testing::Socket vnc = backend.accept();
  // The descriptor is found from the target's local address and the backend's address; a negative
  // result means none matched.
  const int fd = testing::descriptorOf(got.peer->target->localAddr(), backend.addr());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(testing::intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(testing::intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(testing::intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_NE(testing::intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  close(got.peer);
}

TEST(PeerConstants, Durations) {
  // Both durations count nanoseconds: five and thirty seconds.
  EXPECT_EQ(defaultDialTimeout.count(), 5'000'000'000);
  EXPECT_EQ(keepAlivePeriod.count(), 30'000'000'000);
}

// The copier and its pool already exist before any test body runs.
TEST(PeerCopier, MadeBeforeMainWithItsPool) {
  ASSERT_NE(bcopy, nullptr);
  ASSERT_NE(bcopy->Pool, nullptr);
}

// Close while ReadTarget waits for the VNC server: both connections end,
// and the waiting direction reports the closed connection behind its own
// message.
TEST_F(PeerDial, CloseEndsAWaitingReadTarget) {
  testing::ViewerLink link = testing::connectViewer(worker.io());
  NewPeerResult got = newPeer(link.conn, backend.addr(), 0ns);
  ASSERT_FALSE(got.err) << got.err.text();
  testing::Socket vnc = backend.accept();
  std::shared_ptr<peer> p = got.peer;
  // With a binary payload type, bytes from the backend reach the viewer as binary frames, so the
  // first header byte is 0x82: final frame, binary opcode.
  p->source->setPayloadType(websocket::PayloadType::Binary);

  // ReadTarget runs on the worker while the test thread waits on the future.
  auto reading = asio::co_spawn(
      worker.io(), [p]() -> asio::awaitable<base::Error> { co_return co_await p->ReadTarget(); },
      asio::use_future);
  // Once this byte has reached the viewer, ReadTarget waits in its next read.
  vnc.send("x");
  std::optional<testing::Frame> first = testing::readFrame(link.viewer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 0x82);
  EXPECT_EQ(first->payload, "x");
  close(p);
  ASSERT_EQ(reading.wait_for(testing::kPatience), std::future_status::ready);
  // The error names both directions' addresses, then the failed read from the target's local
  // address to the backend, then the closed-connection reason.
  EXPECT_EQ(reading.get().text(), "copy target(" + backend.addr() + ") => source(" +
                                      std::string(testing::kOrigin) + ") failed: read tcp " +
                                      p->target->localAddr() + "->" + backend.addr() +
                                      ": use of closed network connection");
  // Closing ends the viewer's stream with the close frame kClose1000 and the backend's with no
  // data at all.
  EXPECT_EQ(link.viewer.readToEnd(), testing::kClose1000);
  EXPECT_EQ(vnc.readToEnd(), "");
}

}  // namespace
}  // namespace wendle
