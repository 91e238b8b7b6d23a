#include "http/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_exchange.hpp"
#include "http/parser.hpp"
#include "http/recovery.hpp"

namespace corvane::http {
namespace {

const std::string kHash = "0123456789abcdef0123456789abcdef";
const std::string kUpperHash = "0123456789ABCDEF0123456789ABCDEF";

// kHash with every digit escaped, in capital or small hexadecimal letters.
std::string escaped(const std::string& text, const char* format) {
  std::string out;
  for (unsigned char c : text) {
    char escape[4];
    std::snprintf(escape, sizeof escape, format, c);
    out += escape;
  }
  return out;
}

struct Case {
  std::string in;
  std::string out;
};

TEST(HttpRedactedPath, HidesEverySegmentOf32HexDigits) {
  for (const Case& c : std::vector<Case>{
           {"/wendle/h/1/" + kHash, "/wendle/h/1/*"},
           {"/wendle/h/1/" + kUpperHash, "/wendle/h/1/*"},
           {"/wendle/h/1/" + kHash + "/extra", "/wendle/h/1/*/extra"},
           {"/wendle/h/1/" + kHash + "//", "/wendle/h/1/*//"},
           {"/" + kHash + "/a/" + kUpperHash, "/*/a/*"},
           {kHash, "*"},
           {"/wendle/h/1/" + escaped(kHash, "%%%02X"), "/wendle/h/1/*"},
           {"/wendle/h/1/" + escaped(kHash, "%%%02x"), "/wendle/h/1/*"},
           {"/x/%30" + kHash.substr(1) + "/y", "/x/*/y"},
           // An escaped "/" splits the decoded path, so what stands behind it
           // is a segment of its own there.
           {"/wendle/h/1%2F" + kHash, "/wendle/h/*"},
           {"/a%2f" + kHash + "%2Fb", "/*"},
           // Not 32 hexadecimal digits: kept.
           {"/wendle/h/1/" + kHash.substr(1), "/wendle/h/1/" + kHash.substr(1)},
           {"/wendle/h/1/" + kHash + "0", "/wendle/h/1/" + kHash + "0"},
           {"/" + kHash.substr(1) + "g", "/" + kHash.substr(1) + "g"},
           {"/" + kHash + ";x", "/" + kHash + ";x"},
           {"/%zz" + kHash, "/%zz" + kHash},
           {"/%3", "/%3"},
           {"", ""},
           {"/", "/"},
           {"*", "*"},
           {"/wendle/h/1/*", "/wendle/h/1/*"},
       }) {
    EXPECT_EQ(redactedPath(c.in), c.out) << c.in;
  }
}

TEST(HttpRedactedQuery, HidesEveryKeyAndValueOf32HexDigits) {
  for (const Case& c : std::vector<Case>{
           {"h=" + kHash, "h=*"},
           {"a=1&h=" + kUpperHash + "&b=2", "a=1&h=*&b=2"},
           {"a=1;h=" + kHash, "a=1;h=*"},
           {kHash, "*"},
           {kHash + "=1", "*=1"},
           {"h=" + escaped(kHash, "%%%02x"), "h=*"},
           {"h=x%26" + kHash, "h=*"},
           {"h=" + kHash.substr(1), "h=" + kHash.substr(1)},
           {"h=" + kHash + "f", "h=" + kHash + "f"},
           {"h=/" + kHash, "h=/*"},
           {"path=wendle/h/1/" + kHash, "path=wendle/h/1/*"},
           {"a=%zz&b", "a=%zz&b"},
           {"", ""},
       }) {
    EXPECT_EQ(redactedQuery(c.in), c.out) << c.in;
  }
}

TEST(HttpRedactedTarget, SplitsPathAndQueryAtTheFirstQuestionMark) {
  EXPECT_EQ(redactedTarget("/wendle/h/1/" + kHash + "?h=" + kHash), "/wendle/h/1/*?h=*");
  EXPECT_EQ(redactedTarget("/a?" + kHash + "/x"), "/a?*/x");
  EXPECT_EQ(redactedTarget("/a?"), "/a?");
  EXPECT_EQ(redactedTarget("http://h:1/wendle/h/1/" + kHash), "http://h:1/wendle/h/1/*");
  EXPECT_EQ(redactedTarget("*"), "*");
}

// The recovery report's request line shows the target through the same
// masking, escaped as it was received; so do the headers that carry a URL.
TEST(HttpRedactedTarget, HidesTheHashInTheRecoveryReport) {
  const std::string raw = "/wendle/h/1/" + escaped(kHash, "%%%02X") + "/x?h=" + kHash + "&a=1";
  ParsedHead parsed = parseHead(
      "GET " + raw +
      " HTTP/1.1\r\nHost: h\r\nAuthorization: secret\r\nReferer: http://h/v.html?path=wendle/h/1/" +
      kHash + "\r\nOrigin: http://h/" + kHash + "\r\nX-Tag: " + kHash + "\r\n\r\n");
  testing::FakeExchange exchange;
  Context ctx(parsed.request, exchange);
  EXPECT_EQ(requestHeadText(ctx.request(), reportedTarget(ctx)),
            "GET /wendle/h/1/*/x?h=*&a=1 HTTP/1.1\r\nHost: h\r\nAuthorization: *\r\nOrigin: "
            "http://h/*\r\n"
            "Referer: http://h/v.html?path=wendle/h/1/*\r\nX-Tag: " +
                kHash + "\r\n\r\n");
  ctx.setLogPath("/wendle/h/1/*");
  EXPECT_EQ(reportedTarget(ctx), "/wendle/h/1/*?h=*&a=1");
}

}  // namespace
}  // namespace corvane::http
