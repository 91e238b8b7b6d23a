/*
 * Tests New and the proxy's peer set through ProxyTestPeer. New fills a missing TokenHandler into
 * the caller's Config, copies the level and dial timeout into the record without applying
 * defaults, and builds its own logger, so two records from one Config share nothing. ProxyPeers
 * dials real peers on a worker against a listening backend to show that addPeer keys the set by
 * the peer's identity and that deletePeer closes both connections whether or not the peer was a
 * member.
 */
#include "wendle/proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "wendle/relay_harness.hpp"

namespace wendle {
namespace {

using namespace std::chrono_literals;
using testing::runOn;
using Inside = ProxyTestPeer;

using DefaultHandler = std::pair<std::string, base::Error> (*)(const http::Request&);

// New takes the Config by reference and stores the default into it; the default resolves both an
// empty request and an upgrade request to ":5901".
TEST(ProxyNew, AbsentTokenHandlerIsStoredIntoTheCallersConfig) {
  Config conf;
  std::shared_ptr<Proxy> proxy = New(conf);
  ASSERT_TRUE(conf.TokenHandler);
  auto* stored = conf.TokenHandler.target<DefaultHandler>();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, &defaultTokenHandler);

  for (const http::Request& req : {http::Request{}, testing::upgradeRequest()}) {
    auto [addr, err] = Inside::tokenHandler(*proxy)(req);
    EXPECT_EQ(addr, ":5901");
    EXPECT_FALSE(err);
  }
}

TEST(ProxyNew, PresentTokenHandlerIsLeftAndUsed) {
  // The counter is shared through a pointer so every copy of the lambda counts into one place; two
  // calls in total show that the record and conf hold the same resolver.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Config conf;
  conf.TokenHandler = [calls](const http::Request& req) {
    ++*calls;
    return std::pair<std::string, base::Error>(req.path, base::Error{});
  };
  std::shared_ptr<Proxy> proxy = New(conf);
  // A null target shows the caller's lambda was not replaced by the default.
  EXPECT_EQ(conf.TokenHandler.target<DefaultHandler>(), nullptr);

  http::Request req;
  req.path = "/somewhere";
  EXPECT_EQ(Inside::tokenHandler(*proxy)(req).first, "/somewhere");
  EXPECT_EQ(conf.TokenHandler(req).first, "/somewhere");
  EXPECT_EQ(*calls, 2) << "the record and the Config hold the same resolver";
}

TEST(ProxyNew, SettingsAreStoredUnchanged) {
  struct Case {
    std::uint32_t level;
    base::Duration dial;
  };
  // Rows include zero and negative dial timeouts, which New stores as given; only the dial falls
  // back to five seconds.
  for (const Case c : {Case{0, 0ns}, Case{InfoLevel, -1ns}, Case{DebugLevel, 7ns},
                       Case{0xFFFFFFF8, std::chrono::minutes(2)}}) {
    testing::RecordingLogger outside;
    Config conf{c.level, &outside, c.dial, {}};
    std::shared_ptr<Proxy> proxy = New(conf);
    EXPECT_EQ(Inside::logLevel(*proxy), c.level);
    EXPECT_EQ(Inside::dialTimeout(*proxy), c.dial) << "no default applied by New";
    ASSERT_NE(Inside::logger(*proxy), nullptr);
    EXPECT_EQ(Inside::logger(*proxy)->level, c.level);
    EXPECT_EQ(Inside::logger(*proxy)->logger, &outside);
    EXPECT_TRUE(Inside::peers(*proxy).empty());
  }
  // A default Config has no outside Logger, so the record's logger writes to standard error.
  Config quiet;
  EXPECT_EQ(Inside::logger(*New(quiet))->logger, nullptr);
}

TEST(ProxyNew, TwoRecordsFromOneConfigAreIndependent) {
  Config conf{DebugLevel, nullptr, 3s, {}};
  std::shared_ptr<Proxy> a = New(conf);
  // Changes made after the first New must reach only the record built later.
  conf.LogLevel = 0;
  conf.DialTimeout = 9s;
  conf.TokenHandler = [](const http::Request&) {
    return std::pair<std::string, base::Error>("b:1", base::Error{});
  };
  std::shared_ptr<Proxy> b = New(conf);

  EXPECT_NE(Inside::logger(*a), Inside::logger(*b));
  EXPECT_EQ(Inside::logLevel(*a), DebugLevel) << "changing the Config changed the record";
  EXPECT_EQ(Inside::dialTimeout(*a), 3s);
  EXPECT_EQ(Inside::tokenHandler(*a)(http::Request{}).first, ":5901");
  EXPECT_EQ(Inside::tokenHandler(*b)(http::Request{}).first, "b:1");
  EXPECT_EQ(Inside::logLevel(*b), 0u);

  // A peer in one set is not in the other.
  auto p = std::make_shared<peer>();
  Inside::addPeer(*a, p);
  EXPECT_EQ(Inside::peers(*a).size(), 1u);
  EXPECT_TRUE(Inside::peers(*b).empty());
}

// The set keyed by the peer's identity, and deletePeer's close.
class ProxyPeers : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(worker.finish()) << "a coroutine was left waiting"; }

  std::shared_ptr<peer> dialled(testing::ViewerLink& link) {
    NewPeerResult got = runOn(worker.io(), NewPeer(link.conn, backend.addr(), 0ns));
    // EXPECT rather than ASSERT because the helper returns a value; on failure the peer returned
    // is null.
    EXPECT_FALSE(got.err) << got.err.text();
    return got.peer;
  }

  testing::Worker worker;
  testing::Listener backend;
  Config conf;
  std::shared_ptr<Proxy> proxy = New(conf);
};

TEST_F(ProxyPeers, AddTwiceIsOneMemberAndDeleteClosesBothConnections) {
  testing::ViewerLink link = testing::connectViewer(worker.io());
  std::shared_ptr<peer> p = dialled(link);
  testing::Socket vnc = backend.accept();

  Inside::addPeer(*proxy, p);
  // Adding the same pointer twice leaves a single member.
  Inside::addPeer(*proxy, p);
  EXPECT_EQ(Inside::peers(*proxy), std::vector<std::shared_ptr<peer>>{p});

  // deletePeer must run on the worker because it also closes the peer: the viewer then reads the
  // close frame and the backend reads end of stream.
  runOn(worker.io(), Inside::deletePeer(*proxy, p));
  EXPECT_TRUE(Inside::peers(*proxy).empty());
  EXPECT_EQ(link.viewer.readToEnd(), testing::kClose1000);
  EXPECT_EQ(vnc.readToEnd(), "");
}

TEST_F(ProxyPeers, DeletingANonMemberLeavesTheSetAndStillCloses) {
  testing::ViewerLink memberLink = testing::connectViewer(worker.io());
  std::shared_ptr<peer> member = dialled(memberLink);
  testing::Socket memberVnc = backend.accept();
  testing::ViewerLink strayLink = testing::connectViewer(worker.io());
  std::shared_ptr<peer> stray = dialled(strayLink);
  testing::Socket strayVnc = backend.accept();

  Inside::addPeer(*proxy, member);
  // Deleting a peer that was never added leaves the set as it was but still closes that peer's
  // connections.
  runOn(worker.io(), Inside::deletePeer(*proxy, stray));
  EXPECT_EQ(Inside::peers(*proxy), std::vector<std::shared_ptr<peer>>{member});
  EXPECT_EQ(strayLink.viewer.readToEnd(), testing::kClose1000);
  EXPECT_EQ(strayVnc.readToEnd(), "");

  runOn(worker.io(), Inside::deletePeer(*proxy, member));
  EXPECT_TRUE(Inside::peers(*proxy).empty());
}

}  // namespace
}  // namespace wendle
