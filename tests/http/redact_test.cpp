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
const std::string kMixedHash = "0123456789aBcDeF0123456789AbCdEf";

// Every byte of text escaped, in capital or small hexadecimal letters.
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

TEST(HttpRedacted, HidesEveryRunOf32OrMoreHexDigitsWhateverStandsBesideIt) {
  for (const Case& c : std::vector<Case>{
           // A whole segment.
           {"/wendle/h/1/" + kHash, "/wendle/h/1/*"},
           {"/wendle/h/1/" + kUpperHash, "/wendle/h/1/*"},
           {"/wendle/h/1/" + kMixedHash, "/wendle/h/1/*"},
           {"/wendle/h/1/" + kHash + "/extra", "/wendle/h/1/*/extra"},
           {kHash, "*"},
           // Whatever stands beside it stays.
           {"/x/" + kHash + "zz", "/x/*zz"},
           {"/x/zz" + kHash, "/x/zz*"},
           {"/x#" + kHash, "/x#*"},
           {"/x#" + kHash + "#y", "/x#*#y"},
           {"/" + kHash + ";x", "/*;x"},
           {"/x.y" + kHash + ".html", "/x.y*.html"},
           {"/%zz" + kHash, "/%zz*"},
           {"GET" + kHash, "GET*"},
           // A longer run goes whole, with the digits that lengthen it.
           {"/x/" + kHash + "0", "/x/*"},
           {"/x/ab" + kHash + kHash + "9z", "/x/*z"},
           // Two runs, and two that meet at an escape.
           {"/" + kHash + "/a/" + kUpperHash, "/*/a/*"},
           {"/x/" + kHash + "-" + kHash + "zz", "/x/*-*zz"},
           {"/x/" + kHash + "%41" + kHash, "/x/*"},
           // Escaped digits, wholly or one among plain ones: the "*" covers
           // the escapes too.
           {"/wendle/h/1/" + escaped(kHash, "%%%02X"), "/wendle/h/1/*"},
           {"/wendle/h/1/" + escaped(kHash, "%%%02x") + "/x", "/wendle/h/1/*/x"},
           {"/x/" + kHash.substr(0, 10) + "%61" + kHash.substr(11) + "zz", "/x/*zz"},
           {"/x/%30" + kHash.substr(1) + "%7A", "/x/*%7A"},
           // Escaped twice, and more: only decoding again shows these.
           {"/x/" + escaped(escaped(kHash, "%%%02X"), "%%%02x") + "zz", "/x/*zz"},
           {"/x/" + kHash.substr(0, 10) + "%252561" + kHash.substr(11), "/x/*"},
           {"/x/" + kHash.substr(0, 10) + "%2561" + kHash.substr(11), "/x/*"},
           // An escape in front of the hash takes two of its digits once
           // decoded; as the text stands, it shows them all, and the run
           // takes the escape's "%" along.
           {"/x/%" + kHash, "/x/*"},
           {"/x/%2530" + kHash.substr(1), "/x/*"},
           {"/a%2f" + kHash + "%2Fb", "/a*%2Fb"},
           {"h=x%26" + kHash, "h=x*"},
           // Only decoding once shows this one.
           {"/x/%25" + escaped(kHash, "%%%02X"), "/x/%25*"},
           // The route's hash segment, already hidden, as the logs pass it.
           {"/wendle/h/1/*", "/wendle/h/1/*"},
           // Queries: keys and values alike.
           {"h=" + kHash, "h=*"},
           {"a=1&h=" + kUpperHash + "&b=2", "a=1&h=*&b=2"},
           {kHash + "=1", "*=1"},
           {"path=wendle/h/1/" + kHash + "zz", "path=wendle/h/1/*zz"},
           {"/a?" + kHash + "/x", "/a?*/x"},
           {"/wendle/h/1/" + kHash + "?h=" + kHash, "/wendle/h/1/*?h=*"},
           {"http://h:1/v.html?path=wendle/h/1/" + kHash, "http://h:1/v.html?path=wendle/h/1/*"},
           // Fewer than 32 digits in a row: kept.
           {"/wendle/h/1/" + kHash.substr(1), "/wendle/h/1/" + kHash.substr(1)},
           {"/" + kHash.substr(1) + "g", "/" + kHash.substr(1) + "g"},
           {"/x/" + kHash.substr(16) + "-" + kHash.substr(16),
            "/x/" + kHash.substr(16) + "-" + kHash.substr(16)},
           {"/x/" + kHash.substr(1) + "%7a", "/x/" + kHash.substr(1) + "%7a"},
           {"/x/" + escaped(kHash.substr(1), "%%%02X") + "%47",
            "/x/" + escaped(kHash.substr(1), "%%%02X") + "%47"},
           // Escapes that spell 32 digits but stand for other bytes hide
           // nothing: "%20" is a blank.
           {"/x/" + escaped(std::string(16, ' '), "%%%02X"),
            "/x/" + escaped(std::string(16, ' '), "%%%02X")},
           {"/%3", "/%3"},
           {"", ""},
           {"/", "/"},
           {"*", "*"},
       }) {
    EXPECT_EQ(redacted(c.in), c.out) << c.in;
  }
}

// The recovery report's request line shows the target through the same
// masking, escaped as it was received; so do the method and the headers that
// carry a URL.
TEST(HttpRedacted, HidesTheHashInTheRecoveryReport) {
  const std::string raw = "/wendle/h/1/" + escaped(kHash, "%%%02X") + "/x?h=" + kHash + "&a=1";
  ParsedHead parsed = parseHead(
      kHash + "zz " + raw +
      " HTTP/1.1\r\nHost: h\r\nAuthorization: secret\r\nReferer: http://h/v.html?path=wendle/h/1/" +
      kHash + "zz\r\nOrigin: http://h/x#" + kHash + "\r\nX-Tag: " + kHash + "\r\n\r\n");
  testing::FakeExchange exchange;
  Context ctx(parsed.request, exchange);
  EXPECT_EQ(requestHeadText(ctx.request(), reportedTarget(ctx)),
            "*zz /wendle/h/1/*/x?h=*&a=1 HTTP/1.1\r\nHost: h\r\nAuthorization: *\r\nOrigin: "
            "http://h/x#*\r\n"
            "Referer: http://h/v.html?path=wendle/h/1/*zz\r\nX-Tag: " +
                kHash + "\r\n\r\n");
  ctx.setLogPath("/wendle/h/1/*");
  EXPECT_EQ(reportedTarget(ctx), "/wendle/h/1/*?h=*&a=1");
}

}  // namespace
}  // namespace corvane::http
