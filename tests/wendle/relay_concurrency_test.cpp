#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "websocket/frame.hpp"
#include "wendle/proxy.hpp"
#include "wendle/relay_harness.hpp"

// Relays to one record on two workers at once, as the gateway runs them:
// the record's set is the state they share.
namespace wendle {
namespace {

using namespace std::chrono_literals;
using testing::kClose1000;
using testing::readFrame;
using testing::viewerClose;
using testing::viewerFrame;
using testing::waitServed;

class RelaysSharingARecord : public testing::RelayTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(other.finish()) << "a coroutine was left waiting";
    RelayTest::TearDown();
  }

  // Bytes both ways, which also shows that the relay's peer is in the set.
  void exchange(Relay& r, const std::string& tag) {
    r.viewer.send(viewerFrame(websocket::kBinary, tag + "-up"));
    EXPECT_EQ(r.vnc.read(tag.size() + 3), tag + "-up");
    r.vnc.send(tag + "-down");
    std::optional<testing::Frame> frame = readFrame(r.viewer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, tag + "-down");
  }

  std::vector<const websocket::Conn*> liveSources() {
    std::vector<const websocket::Conn*> out;
    for (const auto& p : ProxyTestPeer::peers(*proxy)) out.push_back(p->source.get());
    return out;
  }

  testing::Worker other;
};

TEST_F(RelaysSharingARecord, TwoViewersOnOneRecordEachTearDownOnlyTheirOwnPeer) {
  Relay a = start(worker);
  Relay b = start(other);
  exchange(a, "a");
  exchange(b, "b");
  std::vector<const websocket::Conn*> both = liveSources();
  std::sort(both.begin(), both.end());
  std::vector<const websocket::Conn*> want{a.conn, b.conn};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(both, want);

  a.viewer.send(viewerClose());
  EXPECT_EQ(a.viewer.readToEnd(), kClose1000);
  EXPECT_EQ(a.vnc.readToEnd(), "");
  waitServed(a.served);
  EXPECT_EQ(liveSources(), std::vector<const websocket::Conn*>{b.conn});

  exchange(b, "b-again");
  b.viewer.send(viewerClose());
  EXPECT_EQ(b.viewer.readToEnd(), kClose1000);
  EXPECT_EQ(b.vnc.readToEnd(), "");
  waitServed(b.served);
  EXPECT_TRUE(liveSources().empty());
}

// A teardown whose close waits behind a stalled frame write has already
// left the set and holds no lock: another relay to the same record adds
// and removes its peer meanwhile.
TEST_F(RelaysSharingARecord, ABlockedCloseHoldsUpNoOtherRelayToTheRecord) {
  // The close wait is the safety net here: the test releases the stalled
  // relay itself, by reading again.
  Relay stalled = start(worker, [](websocket::Conn& c) { c.setCloseWait(testing::kPatience); });
  testing::fillUntilStalled(stalled.vnc, stalled.viewer);
  stalled.viewer.send(viewerClose());
  ASSERT_TRUE(log.waitFor("close peer"));
  ASSERT_TRUE(testing::eventually([&] { return liveSources().empty(); }));

  Relay next = start(other);
  exchange(next, "next");
  EXPECT_EQ(liveSources(), std::vector<const websocket::Conn*>{next.conn});
  next.viewer.send(viewerClose());
  EXPECT_EQ(next.viewer.readToEnd(), kClose1000);
  EXPECT_EQ(next.vnc.readToEnd(), "");
  waitServed(next.served);
  EXPECT_TRUE(liveSources().empty());
  EXPECT_FALSE(testing::finished(stalled.served)) << "the stalled close should still wait";

  // Reading again frees the stalled write; the close frame follows it.
  const std::string rest = stalled.viewer.readToEnd();
  EXPECT_TRUE(rest.ends_with(kClose1000));
  waitServed(stalled.served);
  settle();
  int closes = 0;
  for (const auto& call : log.calls()) {
    if (call.op == "Infof") {
      EXPECT_EQ(call.message, "close peer") << "no error line";
    }
    closes += call.message == "close peer";
  }
  EXPECT_EQ(closes, 2);
}

}  // namespace
}  // namespace wendle
