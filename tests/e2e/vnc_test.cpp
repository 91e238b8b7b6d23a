#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.hpp"
#include "e2e/process.hpp"
#include "e2e/wire.hpp"

// A real VNC server (Xvnc) behind the gateway, and an independent viewer:
// Python's websockets library speaking the remote-framebuffer protocol.
namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kXvnc = "/usr/bin/Xvnc";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kKey = "vnckeyzz";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

class VncRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kXvnc)) {
      GTEST_SKIP() << kXvnc << " is missing (Debian's tigervnc-standalone-server); "
                   << "the relay tests against a real VNC server need it";
    }
    Process probe(kPython, {"-c", "import websockets"}, {});
    if (probe.wait() != 0) {
      GTEST_SKIP() << kPython << " cannot import websockets (Debian's python3-websockets)";
    }
    startXvnc();
    gw = startGateway({kKey});
  }

  void TearDown() override {
    if (xvnc) stopXvnc(SIGTERM);
    expectNoSanitizerReport(gw);
  }

  // A free display number and RFB port; tests running side by side may pick
  // the same ones, so a server that does not come up is tried again.
  void startXvnc() {
    int display = 40 + static_cast<int>(::getpid() % 100);
    for (int attempt = 0; attempt < 20; ++attempt, ++display) {
      if (fs::exists(socketFile(display)) || fs::exists(lockFile(display))) continue;
      rfbPort = freePort();
      xvnc = std::make_unique<Process>(
          kXvnc,
          std::vector<std::string>{":" + std::to_string(display), "-rfbport",
                                   std::to_string(rfbPort), "-SecurityTypes", "None", "-localhost",
                                   "-geometry", "640x480", "-depth", "24"},
          EnvChanges{});
      this->display = display;
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (std::chrono::steady_clock::now() < deadline && !xvnc->exited()) {
        if (listensOn(xvnc->pid(), rfbPort)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      xvnc.reset();
    }
    FAIL() << "Xvnc did not come up";
  }

  void stopXvnc(int sig) {
    xvnc->signal(sig);
    xvnc->wait();
    xvnc.reset();
    // A killed server leaves its lock and socket behind.
    std::error_code ignored;
    fs::remove(lockFile(display), ignored);
    fs::remove(socketFile(display), ignored);
  }

  static std::string lockFile(int display) { return "/tmp/.X" + std::to_string(display) + "-lock"; }
  static std::string socketFile(int display) {
    return "/tmp/.X11-unix/X" + std::to_string(display);
  }

  std::unique_ptr<Process> viewer(const std::string& mode) {
    return std::make_unique<Process>(
        kPython,
        std::vector<std::string>{std::string(CORVANE_E2E_DIR) + "/vnc_viewer.py", mode,
                                 std::to_string(gw.port), "127.0.0.1", std::to_string(rfbPort),
                                 kKey, std::string(hashSuffix)},
        EnvChanges{});
  }

  // Runs a viewer to its end and expects it to report success.
  void expectViewer(const std::string& mode, const std::string& says) {
    std::unique_ptr<Process> v = viewer(mode);
    EXPECT_EQ(v->wait(), 0) << v->err();
    v->waitOut([](const std::string&) { return false; });
    EXPECT_NE(v->out().find(says), std::string::npos) << v->out() << v->err();
  }

  // The relay's log lines of standard error, without their date and time.
  std::vector<std::string> relayLog() const {
    // "2024/01/02 03:04:05 [wendle][info] close peer"
    constexpr std::string_view kTag = " [wendle][";
    constexpr std::size_t kStamp = 19;
    std::vector<std::string> out;
    const std::string err = gw.process->err();
    std::size_t pos = 0;
    while (pos < err.size()) {
      std::size_t end = err.find('\n', pos);
      if (end == std::string::npos) end = err.size();
      const std::string line = err.substr(pos, end - pos);
      pos = end + 1;
      if (line.size() < kStamp + kTag.size() || line.compare(kStamp, kTag.size(), kTag) != 0) {
        continue;
      }
      const std::size_t levelStart = kStamp + kTag.size();
      const std::size_t levelEnd = line.find("] ", levelStart);
      if (levelEnd == std::string::npos) continue;
      out.push_back(line.substr(levelStart, levelEnd - levelStart) + ": " +
                    line.substr(levelEnd + 2));
    }
    return out;
  }

  std::unique_ptr<Process> xvnc;
  int display = 0;
  int rfbPort = 0;
  Gateway gw;
};

TEST_F(VncRelay, ViewerReachesTheFramebuffer) {
  expectViewer("session", "session: ServerInit 640x480");
  ASSERT_TRUE(gw.process->waitErrContains("close peer"));
  const std::string path = "/wendle/127.0.0.1/" + std::to_string(rfbPort) + "/*";
  EXPECT_EQ(relayLog(), (std::vector<std::string>{"debug: ServeWS", "debug: request url: " + path,
                                                  "info: close peer"}));
  // The access-log line comes once the relay has ended.
  ASSERT_TRUE(gw.process->waitOutContains("\"" + path + "\"\n"));
  EXPECT_NE(gw.process->out().find("| 200 |"), std::string::npos) << gw.process->out();
}

// Two connections may land on different workers and share the target's one
// record, so this also runs under ThreadSanitizer.
class VncRelaysSharingATarget : public VncRelay {};

TEST_F(VncRelaysSharingATarget, TwoViewersOnOneTargetAtOnce) {
  expectViewer("two", "two: both viewers got ServerInit and a FramebufferUpdate");
  ASSERT_TRUE(
      gw.process->waitErr([](const std::string& s) { return occurrences(s, "close peer") == 2; }));
  EXPECT_EQ(occurrences(gw.process->err(), "ServeWS"), 2u);
}

// The viewer's close ends the relay with the relay's own close frame; the
// copy that our teardown cut short is no news and leaves no line.
TEST_F(VncRelay, ViewerClosing) {
  expectViewer("close", "close: closed with code 1000");
  ASSERT_TRUE(gw.process->waitErrContains("close peer"));
  const std::vector<std::string> log = relayLog();
  ASSERT_EQ(log.size(), 3u) << gw.process->err();
  EXPECT_EQ(log.back(), "info: close peer");
  EXPECT_EQ(gw.process->err().find("use of closed network connection"), std::string::npos);
  // Xvnc still serves the next viewer.
  expectViewer("session", "session: ServerInit 640x480");
}

TEST_F(VncRelay, VncServerKilledMidSession) {
  std::unique_ptr<Process> v = viewer("killed");
  ASSERT_TRUE(v->waitOutContains("session up\n")) << v->err();
  stopXvnc(SIGKILL);
  v->writeIn("go\n");
  EXPECT_EQ(v->wait(), 0) << v->err();
  v->waitOut([](const std::string&) { return false; });
  EXPECT_NE(v->out().find("killed: relay ended with code 1000"), std::string::npos)
      << v->out() << v->err();
  ASSERT_TRUE(gw.process->waitErrContains("close peer"));
  // The write towards the gone server failed, and its error was logged before
  // the teardown.
  const std::vector<std::string> log = relayLog();
  ASSERT_GE(log.size(), 4u) << gw.process->err();
  EXPECT_EQ(log.back(), "info: close peer");
  EXPECT_EQ(log[log.size() - 2].rfind("info: ", 0), 0u) << gw.process->err();
}

}  // namespace
}  // namespace corvane::e2e
