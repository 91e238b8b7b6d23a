#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.hpp"
#include "e2e/process.hpp"
#include "e2e/wire.hpp"

// A link's hash is a credential that never expires, so it must show in no
// output line, whatever else the request holds and however it is answered.
namespace corvane::e2e {
namespace {

constexpr const char* kKey = "maskedky";
constexpr std::string_view kHashMark = "<hash>";
constexpr std::string_view kEscapedMark = "<escaped>";

// Every byte of text as "%" and two capital hexadecimal digits.
std::string escapedEachByte(const std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string replaced(std::string text, std::string_view mark, const std::string& with) {
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), with);
    at += with.size();
  }
  return text;
}

// The end of an access-log line without colour: the method left-aligned in
// seven characters, then the quoted path.
std::string lineEnd(const std::string& method, const std::string& path) {
  std::string padded = method;
  if (padded.size() < 7) padded.resize(7, ' ');
  return " | " + padded + "  \"" + path + "\"\n";
}

// The output line that ends with `end`, or "".
std::string lineEndingWith(const std::string& text, const std::string& end) {
  const std::size_t at = text.find(end);
  if (at == std::string::npos) return "";
  const std::size_t lineFeed = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
  const std::size_t start = lineFeed == std::string::npos ? 0 : lineFeed + 1;
  return text.substr(start, at + end.size() - start);
}

class Masking : public ::testing::Test {
 protected:
  void SetUp() override { gw = startGateway({kKey}); }
  void TearDown() override { expectNoSanitizerReport(gw); }

  // Neither the hash nor its escaped form anywhere on either stream.
  void expectHashNowhere(const std::string& hash) const {
    const std::string out = gw.process->out();
    const std::string err = gw.process->err();
    for (const std::string& secret : {hash, escapedEachByte(hash)}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
      EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
  }

  e2e::Gateway gw;
};

struct Shape {
  std::string name;
  std::string method;
  std::string path;    // <hash> and <escaped> stand for the link's hash
  std::string logged;  // the path as the access-log line shows it
};

void PrintTo(const Shape& s, std::ostream* os) {
  *os << s.name;
}

class MaskingOfUnroutedRequests : public Masking, public ::testing::WithParamInterface<Shape> {};

// None of these reaches the route's handler: each is "not found", and only
// the access log's own masking stands between the hash and the log.
TEST_P(MaskingOfUnroutedRequests, ShowTheHashAsAStar) {
  const Shape& shape = GetParam();
  const std::string hash = requestHash("127.0.0.1", "5901", kKey);
  const std::string path =
      replaced(replaced(shape.path, kHashMark, hash), kEscapedMark, escapedEachByte(hash));
  Socket client = Socket::connect(gw.port);
  client.send(shape.method + " " + path +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.readAll().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);

  const std::string end = lineEnd(shape.method, shape.logged);
  ASSERT_TRUE(gw.process->waitOutContains(end)) << gw.process->out();
  EXPECT_NE(lineEndingWith(gw.process->out(), end).find(" | 404 | "), std::string::npos)
      << gw.process->out();
  expectHashNowhere(hash);
}

std::vector<Shape> unroutedShapes() {
  const std::string link = "/wendle/127.0.0.1/5901/<hash>";
  const std::string masked = "/wendle/127.0.0.1/5901/*";
  std::vector<Shape> shapes;
  for (const char* method :
       {"HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT", "PROPFIND"}) {
    shapes.push_back({std::string("Link") + method, method, link, masked});
  }
  shapes.push_back({"LinkLowerCaseGet", "get", link, masked});
  shapes.push_back({"ExtraSegment", "GET", link + "/extra", masked + "/extra"});
  shapes.push_back({"TwoSlashesBehind", "GET", link + "//", masked + "//"});
  shapes.push_back(
      {"DotSegment", "GET", "/wendle/127.0.0.1/5901/./<hash>", "/wendle/127.0.0.1/5901/./*"});
  shapes.push_back(
      {"EmptyFirstSegment", "GET", "/wendle//127.0.0.1/5901/<hash>", "/wendle//127.0.0.1/5901/*"});
  shapes.push_back(
      {"CapitalPrefix", "GET", "/Wendle/127.0.0.1/5901/<hash>", "/Wendle/127.0.0.1/5901/*"});
  shapes.push_back({"EscapedHash", "GET", "/wendle/127.0.0.1/5901/<escaped>/x", masked + "/x"});
  shapes.push_back({"QueryValue", "GET", "/nope?a=1&h=<hash>", "/nope?a=1&h=*"});
  shapes.push_back({"PathAndQuery", "HEAD", link + "?h=<escaped>", masked + "?h=*"});
  return shapes;
}

INSTANTIATE_TEST_SUITE_P(Shapes, MaskingOfUnroutedRequests, ::testing::ValuesIn(unroutedShapes()),
                         [](const auto& info) { return info.param.name; });

// A relayed link with the hash in its query as well: the relay's "request
// url" line and the access-log line written at the relay's end hide both.
// Nothing listens on the target, so the relay ends at its dial.
TEST_F(Masking, RelayedLinkHidesAHashInItsQuery) {
  const std::string port = std::to_string(freePort());
  const std::string hash = requestHash("127.0.0.1", port, kKey);
  const std::string link = "/wendle/127.0.0.1/" + port + "/" + hash;
  Socket viewer = Socket::connect(gw.port);
  viewer.send(upgradeRequest(link + "?h=" + hash, "http://localhost"));
  EXPECT_EQ(viewer.readUntil("\r\n\r\n").rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
  EXPECT_EQ(viewer.readAll(), "");

  const std::string masked = "/wendle/127.0.0.1/" + port + "/*?h=*";
  ASSERT_TRUE(gw.process->waitErrContains("new vnc peer failed: ")) << gw.process->err();
  EXPECT_NE(gw.process->err().find("[wendle][debug] request url: " + masked + "\n"),
            std::string::npos)
      << gw.process->err();
  ASSERT_TRUE(gw.process->waitOutContains(lineEnd("GET", masked))) << gw.process->out();
  expectHashNowhere(hash);
}

}  // namespace
}  // namespace corvane::e2e
