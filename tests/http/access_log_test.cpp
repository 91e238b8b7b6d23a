/*
 * Checks the access log from both ends: the line formatter for a hand-built AccessLogEntry, the
 * helpers it uses for latency, quoting and client addresses, and the accessLog filter running
 * inside an Engine. Formatter cases compare whole lines, and the time part comes from
 * base::localTimeText, so the result does not depend on the local zone. Filter tests go through a
 * fixture whose serve parses a head, runs the engine on FakeExchange and hands back the single
 * line written.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fake_exchange.hpp"
#include "http/access_log.hpp"
#include "http/parser.hpp"
#include "http/router.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeExchange;
using testing::runToEnd;

// Where needle starts in line, counting the micro sign as one character.
std::size_t codeUnitsUpTo(const std::string& line, const std::string& needle) {
  std::size_t at = line.find(needle);
  // A missing needle gives npos, which never equals an expected column.
  if (at == std::string::npos) return at;
  std::size_t count = 0;
  // Counts only bytes that are not UTF-8 continuation bytes (top bits 10), so each code point
  // counts once; the two bytes of µ in "1.5µs" count as one column.
  for (std::size_t i = 0; i < at; ++i) count += (line[i] & 0xc0) != 0x80;
  return count;
}

const auto someTime = std::chrono::system_clock::time_point(1700000000s);

// One formatter case: entry fields, whether colour escapes are on, and the expected text from just
// after the time; name becomes the test-name suffix.
struct LineCase {
  std::string name;
  bool colour;
  int status;
  std::string method;
  base::Duration latency;
  std::string ip;
  std::string path;
  std::vector<std::string> errors;
  std::string expectedAfterTime;
};

class HttpAccessLogLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(HttpAccessLogLine, IsLaidOutLikeThis) {
  const LineCase& c = GetParam();
  AccessLogEntry entry{someTime, c.status, c.latency, c.ip, c.method, c.path, c.errors};
  // Every line starts with the "[CHL] " tag and the local time with " - " between date and clock;
  // only the rest differs between cases.
  EXPECT_EQ(accessLogLine(entry, c.colour),
            "[CHL] " + base::localTimeText(someTime, " - ") + c.expectedAfterTime);
}

// The layout: status padded to three columns, latency right-aligned in 13, client IP right-aligned
// in 15, method left-aligned in 7, then the quoted path. Wider values such as a four-digit status,
// a 19-character IPv6 address or PROPFIND push the columns out rather than being cut. With colour
// on, status and method each sit inside an escape sequence closed by ESC[0m; status 100 gets the
// same sequence as 500, and the unknown BREW gets only the reset. Errors follow as "Error #NN:
// text", numbered from 01.
INSTANTIATE_TEST_SUITE_P(
    HttpLines, HttpAccessLogLine,
    ::testing::Values(
        LineCase{"Plain",
                 false,
                 200,
                 "GET",
                 1500ns,
                 "127.0.0.1",
                 "/wendle/a/b/c",
                 {},
                 " | 200 |         1.5µs |       127.0.0.1 | GET      \"/wendle/a/b/c\"\n"},
        LineCase{"ColouredGetOk",
                 true,
                 200,
                 "GET",
                 1500ns,
                 "127.0.0.1",
                 "/x",
                 {},
                 " |\x1b[97;42m 200 \x1b[0m|         1.5µs |       127.0.0.1 |\x1b[97;44m GET     "
                 "\x1b[0m \"/x\"\n"},
        LineCase{"ColouredRedirect",
                 true,
                 301,
                 "OPTIONS",
                 0ns,
                 "::1",
                 "/",
                 {},
                 " |\x1b[90;47m 301 \x1b[0m|            0s |             ::1 |\x1b[90;47m OPTIONS "
                 "\x1b[0m \"/\"\n"},
        LineCase{"ColouredNotFoundHead",
                 true,
                 404,
                 "HEAD",
                 12345678ns,
                 "10.1.2.3",
                 "/",
                 {},
                 " |\x1b[90;43m 404 \x1b[0m|   12.345678ms |        10.1.2.3 |\x1b[97;45m HEAD    "
                 "\x1b[0m \"/\"\n"},
        LineCase{"ColouredServerErrorPost",
                 true,
                 500,
                 "POST",
                 65400ms,
                 "",
                 "/",
                 {},
                 " |\x1b[97;41m 500 \x1b[0m|          1m5s |                 |\x1b[97;46m POST    "
                 "\x1b[0m \"/\"\n"},
        LineCase{"ColouredOtherMethods",
                 true,
                 100,
                 "PATCH",
                 1s,
                 "",
                 "/",
                 {},
                 " |\x1b[97;41m 100 \x1b[0m|            1s |                 |\x1b[97;42m PATCH   "
                 "\x1b[0m \"/\"\n"},
        LineCase{"ColouredUnknownMethod",
                 true,
                 200,
                 "BREW",
                 1s,
                 "",
                 "/",
                 {},
                 " |\x1b[97;42m 200 \x1b[0m|            1s |                 |\x1b[0m BREW    "
                 "\x1b[0m \"/\"\n"},
        LineCase{"WideFieldsAreNotCut",
                 false,
                 1000,
                 "PROPFIND",
                 59123456789ns,
                 "2001:db8::1234:5678",
                 "/",
                 {},
                 " | 1000 | 59.123456789s | 2001:db8::1234:5678 | PROPFIND  \"/\"\n"},
        LineCase{"Errors",
                 false,
                 200,
                 "GET",
                 1s,
                 "",
                 "/a?b",
                 {"write: broken pipe", "second"},
                 " | 200 |            1s |                 | GET      \"/a?b\"\nError #01: write: "
                 "broken pipe\nError #02: second\n"}),
    [](const auto& info) { return info.param.name; });

// Below a minute the value keeps full nanosecond precision in the largest fitting unit (1500ns is
// 1.5µs). From a minute up it is cut to whole seconds, so 60s+1ns prints 1m0s, 65400ms loses its
// 0.4s to print 1m5s, and 3723.9s becomes 1h2m3s.
TEST(HttpLatencyText, CutsToSecondsOnlyPastAMinute) {
  EXPECT_EQ(latencyText(0ns), "0s");
  EXPECT_EQ(latencyText(850ns), "850ns");
  EXPECT_EQ(latencyText(1500ns), "1.5µs");
  EXPECT_EQ(latencyText(12345678ns), "12.345678ms");
  EXPECT_EQ(latencyText(59999999999ns), "59.999999999s");
  EXPECT_EQ(latencyText(60s), "1m0s");
  EXPECT_EQ(latencyText(60s + 1ns), "1m0s");
  EXPECT_EQ(latencyText(65400ms), "1m5s");
  EXPECT_EQ(latencyText(3723900ms), "1h2m3s");
}

TEST(HttpQuotedText, EscapesLikeThis) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"/wendle/a/b/c", "\"/wendle/a/b/c\""},
           {"/a\nb", "\"/a\\nb\""},
           {"\a\b\f\r\t\v", "\"\\a\\b\\f\\r\\t\\v\""},
           {"\"\\ ", "\"\\\"\\\\ \""},
           {std::string("\x00\x01\x1f", 3), "\"\\x00\\x01\\x1f\""},
           {"\x7f", "\"\\u007f\""},
           {"\xff\xfe", "\"\\xff\\xfe\""},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
           {"\xc3", "\"\\xc3\""},
           {"\xc3(", "\"\\xc3(\""},
           {"\xc0\xaf", "\"\\xc0\\xaf\""},
           {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
           {"\xc2\x80", "\"\\u0080\""},
           {"\xc2\xa0", "\"\\u00a0\""},
           {"\xc2\xad", "\"\\u00ad\""},
           {"\xe2\x80\x8b", "\"\\u200b\""},
           {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
           {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
           {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
           {"\xe4\xb8\xad\xd9\xa3", "\"\xe4\xb8\xad\xd9\xa3\""},
       }) {
    EXPECT_EQ(quotedText(c.in), c.out);
  }
}

// The port is dropped. An IPv4-mapped address shows as dotted IPv4, and other IPv6 addresses are
// lowercased without leading zeros, with the longest zero run (the first of equal runs) shortened
// to :: and a lone zero group kept. Zoned addresses, a missing port and host names give an empty
// string.
TEST(HttpClientIp, ShowsTheStandardForm) {
  struct Case {
    std::string remote, ip;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:40312", "127.0.0.1"},
           {"[::ffff:10.0.0.1]:80", "10.0.0.1"},
           {"[::1]:1", "::1"},
           {"[::]:1", "::"},
           {"[2001:0DB8:0000:0000:0000:0000:0000:0001]:1", "2001:db8::1"},
           {"[2001:db8:0:1:1:1:1:1]:1", "2001:db8:0:1:1:1:1:1"},
           {"[2001:0:0:1:0:0:0:1]:1", "2001:0:0:1::1"},
           {"[2001:db8:0:0:1:0:0:1]:1", "2001:db8::1:0:0:1"},
           {"[1:0:0:0:0:0:0:0]:1", "1::"},
           {"[::102:304]:1", "::102:304"},
           {"[fe80::1%eth0]:1", ""},
           {"[fe80::1%2]:1", ""},
           {"no-port", ""},
           {"host.example:80", ""},
       }) {
    EXPECT_EQ(clientIp(c.remote), c.ip) << c.remote;
  }
}

// The filter in an engine, writing into a list instead of standard output.
class HttpAccessLogFilter : public ::testing::Test {
 protected:
  HttpAccessLogFilter() {
    // Colour is off so lines compare as plain text.
    engine.use(accessLog(
        {.write = [this](std::string_view line) { lines.emplace_back(line); }, .colour = false}));
    // The handler logs the path with its hash segment replaced by *, and records an error when
    // that segment is "fail".
    engine.get("/wendle/:server/:port/:hash", [](Context& ctx) -> asio::awaitable<void> {
      ctx.setLogPath("/wendle/" + std::string(ctx.param("server")) + "/" +
                     std::string(ctx.param("port")) + "/*");
      if (ctx.param("hash") == "fail") ctx.addError("it failed");
      co_return;
    });
  }

  // Returns the only line logged and clears the list, so the next call in the same test starts
  // empty; an empty string is returned when nothing was written.
  std::string serve(const std::string& head) {
    ParsedHead parsed = parseHead(head);
    parsed.request.remoteAddr = "[::ffff:127.0.0.1]:40000";
    Context ctx(parsed.request, exchange);
    runToEnd(engine.serve(ctx));
    EXPECT_EQ(lines.size(), 1u);
    std::string line = lines.empty() ? "" : lines.back();
    lines.clear();
    return line;
  }

  Engine engine;
  FakeExchange exchange;
  std::vector<std::string> lines;
};

TEST_F(HttpAccessLogFilter, LogsRoutedRequestWithItsLogPathAndQuery) {
  std::string line = serve(
      "GET /wendle/h/5901/secret?a=1 HTTP/1.1\r\nHost: h\r\n"
      "X-Forwarded-For: 10.9.9.9\r\n\r\n");
  // "[CHL] 2006/01/02 - 15:04:05 | 200 | <latency> |       127.0.0.1 | GET ..."
  ASSERT_GT(line.size(), 28u) << line;
  EXPECT_TRUE(line.starts_with("[CHL] ")) << line;
  // The date takes ten characters after the six-character tag, so " - " starts at 16, and the
  // eight-character clock ends at 27.
  EXPECT_EQ(line.substr(16, 3), " - ") << line;
  EXPECT_EQ(line.substr(27, 9), " | 200 | ") << line;
  // Counted in code points because the latency may hold µ: 27, plus 9 for " | 200 | ", plus 13 for
  // the right-aligned latency, plus its trailing blank.
  EXPECT_EQ(codeUnitsUpTo(line, "|       127.0.0.1 |"), 27u + 9u + 13u + 1u) << line;
  // The IP comes from the remote address, not X-Forwarded-For, and the query is kept behind the
  // path the handler set.
  EXPECT_TRUE(line.ends_with("|       127.0.0.1 | GET      \"/wendle/h/5901/*?a=1\"\n")) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST_F(HttpAccessLogFilter, LogsNotFoundWithDecodedPathAndErrors) {
  // No route matches, so the line shows 404 and the decoded path quoted, with %0A as \n and %ff as
  // \xff.
  std::string line = serve("POST /a%0Ab%ff HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(line.find(" 404 "), std::string::npos) << line;
  EXPECT_NE(line.find("| POST     \"/a\\nb\\xff\"\n"), std::string::npos) << line;

  line = serve("GET /wendle/h/1/fail HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(line.ends_with("\"/wendle/h/1/*\"\nError #01: it failed\n")) << line;
}

// A link hash is hidden wherever it stands, not only where the route's
// handler put it: in another segment, behind escapes, in the query, beside
// other text, in the method.
TEST_F(HttpAccessLogFilter, HidesLinkHashesOfEveryRequest) {
  const std::string hash = "0123456789abcdef0123456789ABCDEF";
  // %30 decodes to the hash's first character, and the extra /x segment keeps the route from
  // matching, so only the filter itself hides the hash here.
  std::string line = serve("HEAD /wendle/h/1/%30" + hash.substr(1) + "/x?h=" + hash +
                           " HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(line.ends_with("| HEAD     \"/wendle/h/1/*/x?h=*\"\n")) << line;
  line = serve("GET /wendle/h/1/secret?h=" + hash + "&a=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(line.ends_with("| GET      \"/wendle/h/1/*?h=*&a=1\"\n")) << line;
  // The hash appears as the method, after # and as a query name; the zz beside it stays.
  line = serve(hash + "zz /x#" + hash + "?" + hash + "zz=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(line.ends_with("| *zz      \"/x#*?*zz=1\"\n")) << line;
}

TEST_F(HttpAccessLogFilter, WritesNothingForARedirect) {
  // A trailing-slash path is answered with 301 and logs nothing; the fixture's serve is not used
  // because it expects exactly one line.
  ParsedHead parsed = parseHead("GET /wendle/a/ HTTP/1.1\r\nHost: h\r\n\r\n");
  Context ctx(parsed.request, exchange);
  runToEnd(engine.serve(ctx));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(exchange.writes.at(0).status, 301);
}

}  // namespace
}  // namespace corvane::http
