#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "corvane/corvane.hpp"
#include "e2e/process.hpp"
#include "e2e/wire.hpp"

// A link's hash is a credential that never expires, so it must show in no
// output line, whatever else the request holds and however it is answered.
namespace corvane::e2e {
namespace {

constexpr const char* kKey = "maskedky";

// Every byte of text as `prefix` and two capital hexadecimal digits.
std::string escapedEachByte(const std::string& text, const std::string& prefix = "%") {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += prefix;
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string upperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return text;
}

std::string replaced(std::string text, std::string_view mark, const std::string& with) {
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), with);
    at += with.size();
  }
  return text;
}

// The marks a shape's texts hold, each standing for a form of the hash:
// as it is, in capitals, every byte escaped, every byte escaped twice.
std::string withHash(std::string text, const std::string& hash) {
  text = replaced(std::move(text), "<hash>", hash);
  text = replaced(std::move(text), "<HASH>", upperCase(hash));
  text = replaced(std::move(text), "<escaped>", escapedEachByte(hash));
  return replaced(std::move(text), "<double>", escapedEachByte(hash, "%25"));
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

  // Neither the hash nor its escaped forms anywhere on either stream, in
  // either case.
  void expectHashNowhere(const std::string& hash) const {
    const std::string out = base::lowerAscii(gw.process->out());
    const std::string err = base::lowerAscii(gw.process->err());
    for (const std::string& secret :
         {hash, escapedEachByte(hash), escapedEachByte(upperCase(hash))}) {
      EXPECT_EQ(out.find(base::lowerAscii(secret)), std::string::npos) << gw.process->out();
      EXPECT_EQ(err.find(base::lowerAscii(secret)), std::string::npos) << gw.process->err();
    }
  }

  e2e::Gateway gw;
};

struct Shape {
  std::string name;
  std::string method;  // method and path hold the marks of withHash
  std::string path;
  std::string logged;             // the path as the access-log line shows it
  std::string loggedMethod = {};  // the method as the line shows it, when not as sent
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
  Socket client = Socket::connect(gw.port);
  client.send(withHash(shape.method, hash) + " " + withHash(shape.path, hash) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.readAll().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);

  const std::string end =
      lineEnd(shape.loggedMethod.empty() ? shape.method : shape.loggedMethod, shape.logged);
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
  // Whatever stands beside the hash stays, and the hash still goes.
  shapes.push_back({"TextBehind", "GET", "/x/<hash>zz", "/x/*zz"});
  shapes.push_back({"InAFragment", "GET", "/x#<hash>", "/x#*"});
  shapes.push_back({"TextBefore", "GET", "/x/zz<hash>", "/x/zz*"});
  shapes.push_back({"MoreDigitsBehind", "GET", "/x/<hash>0123", "/x/*"});
  shapes.push_back({"CapitalsWithTextBehind", "GET", "/x/<HASH>.html", "/x/*.html"});
  shapes.push_back({"EscapedAmidText", "GET", "/x/zz<escaped>zz", "/x/zz*zz"});
  shapes.push_back({"EscapedTwice", "GET", "/x/<double>", "/x/*"});
  shapes.push_back({"TwoHashes", "GET", "/x/<hash>/y/zz<HASH>", "/x/*/y/zz*"});
  shapes.push_back({"QueryKey", "GET", "/nope?<hash>=1", "/nope?*=1"});
  shapes.push_back({"QueryValueWithTextBehind", "GET", "/nope?h=<hash>zz&a=1", "/nope?h=*zz&a=1"});
  shapes.push_back({"HashAsMethod", "<hash>", "/nope", "/nope", "*"});
  shapes.push_back({"HashInTheMethod", "X<hash>zz", link, masked, "X*zz"});
  return shapes;
}

INSTANTIATE_TEST_SUITE_P(Shapes, MaskingOfUnroutedRequests, ::testing::ValuesIn(unroutedShapes()),
                         [](const auto& info) { return info.param.name; });

// A relayed link with the hash in its query as well, and in the viewer
// page's address: the relay's "request url" line, the copy failure line that
// names the viewer by its Origin, and the access-log line written at the
// relay's end hide each. The VNC server resets its connection.
TEST_F(Masking, RelayedLinkHidesTheHashInItsQueryAndOrigin) {
  Listener backend;
  const std::string port = std::to_string(backend.port());
  const std::string hash = requestHash("127.0.0.1", port, kKey);
  const std::string link = "/wendle/127.0.0.1/" + port + "/" + hash;
  const std::string page = "http://localhost/v.html?path=wendle/127.0.0.1/" + port + "/";
  Socket viewer = Socket::connect(gw.port);
  std::string request = upgradeRequest(link + withHash("?h=<hash>&a=zz<HASH>zz&<escaped>=1", hash),
                                       page + hash + "zz");
  request.insert(request.size() - 2, "Referer: " + page + hash + "\r\n");
  viewer.send(request);
  EXPECT_EQ(viewer.readUntil("\r\n\r\n").rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
  // Once a frame has come through, the relay holds both connections.
  Socket vnc = backend.accept();
  viewer.send(clientFrame(0x2, "up"));
  EXPECT_EQ(vnc.readExactly(2), "up");
  vnc.reset();

  const std::string failure =
      "copy target(127.0.0.1:" + port + ") => source(" + page + "*zz) failed: read tcp ";
  ASSERT_TRUE(gw.process->waitErrContains(failure)) << gw.process->err();
  viewer.shutdownSend();
  viewer.readAll();

  const std::string masked = "/wendle/127.0.0.1/" + port + "/*?h=*&a=zz*zz&*=1";
  EXPECT_NE(gw.process->err().find("[wendle][debug] request url: " + masked + "\n"),
            std::string::npos)
      << gw.process->err();
  ASSERT_TRUE(gw.process->waitOutContains(lineEnd("GET", masked))) << gw.process->out();
  expectHashNowhere(hash);
}

}  // namespace
}  // namespace corvane::e2e
