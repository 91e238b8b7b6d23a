#include <exception>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "corvane/corvane.hpp"
#include "e2e/process.hpp"
#include "e2e/wire.hpp"

// The server and port texts of a link are the decoded path's, so they can
// hold any byte, a NUL among them. A NUL must not cut the text short: the
// part before it is another target than the one the hash was made for.
namespace corvane::e2e {
namespace {

constexpr const char* kKey = "linktext";

// Whether nobody but the test has connected to the backend. A connection of
// the test's own is queued behind any the gateway made before it, so the
// first one accepted tells which came first.
bool nobodyElseConnected(Listener& backend) {
  Socket probe = Socket::connect(backend.port());
  probe.send("probe");
  Socket first = backend.accept();
  try {
    return first.readExactly(5) == "probe";
  } catch (const std::exception&) {
    return false;
  }
}

// The stderr line that holds `text`, without its line end; "" when none does.
std::string lineWith(const std::string& err, const std::string& text) {
  const std::size_t at = err.find(text);
  if (at == std::string::npos) return "";
  const std::size_t lineFeed = err.rfind('\n', at);
  const std::size_t start = lineFeed == std::string::npos ? 0 : lineFeed + 1;
  return err.substr(start, err.find('\n', at) - start);
}

struct LinkText {
  std::string name;
  std::string server;     // decoded, as the hash is made over it
  std::string rawServer;  // as the link writes it
  std::string port;       // decoded; "<port>" stands for the backend's port
  std::string rawPort;
  std::string failure;  // what the dial's failure names
};

void PrintTo(const LinkText& c, std::ostream* os) {
  *os << c.name;
}

std::string withPort(std::string text, int port) {
  const std::size_t at = text.find("<port>");
  if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
  return text;
}

class LinkTextWithNul : public ::testing::TestWithParam<LinkText> {
 protected:
  void SetUp() override { gw = startGateway({kKey}); }
  void TearDown() override { expectNoSanitizerReport(gw); }
  e2e::Gateway gw;
};

// The hash matches, so the viewer gets its 101; the dial then fails and the
// backend listening where the text before the NUL points sees nothing.
TEST_P(LinkTextWithNul, DialsNothing) {
  const LinkText& c = GetParam();
  Listener backend;
  const std::string port = withPort(c.port, backend.port());
  const std::string link = "/wendle/" + c.rawServer + "/" + withPort(c.rawPort, backend.port()) +
                           "/" + requestHash(c.server, port, kKey);
  Socket viewer = Socket::connect(gw.port);
  viewer.send(upgradeRequest(link, "http://localhost"));
  EXPECT_EQ(viewer.readUntil("\r\n\r\n").rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);

  const std::string failed = "[wendle][info] new vnc peer failed: ";
  ASSERT_TRUE(gw.process->waitErrContains(failed)) << gw.process->err();
  const std::string line = lineWith(gw.process->err(), failed);
  EXPECT_NE(line.find(c.failure), std::string::npos) << line;
  EXPECT_EQ(gw.process->err().find("close peer"), std::string::npos) << gw.process->err();
  EXPECT_EQ(viewer.readAll(), "");
  EXPECT_TRUE(nobodyElseConnected(backend));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LinkTextWithNul,
    ::testing::Values(LinkText{"InTheServer", std::string("127.0.0.1\0.allowed.example", 26),
                               "127.0.0.1%00.allowed.example", "<port>", "<port>", "no such host"},
                      LinkText{"InThePort", "127.0.0.1", "127.0.0.1", std::string("<port>\0", 7),
                               "<port>%00", "cannot connect to vnc backend: "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::e2e
