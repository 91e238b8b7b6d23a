/*
 * Checks the routing layer one piece at a time and then together: how a Pattern matches decoded
 * paths and detects trailing-slash redirects, how a redirect target, its Location header and its
 * HTML body are built, and how the Engine runs filters, the route handler, not-found answers and
 * redirects. It also checks Context's rule of a single write and how hijack works. The
 * HttpEngineTest fixture registers two filters and one GET route, each appending to trail. serve
 * parses a head, runs the engine to the end over a FakeExchange and keeps the final status. Tests
 * that serve twice clear trail and exchange.writes in between, because both accumulate.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_exchange.hpp"
#include "http/parser.hpp"
#include "http/router.hpp"

namespace corvane::http {
namespace {

using testing::FakeExchange;
using testing::runToEnd;

// One literal segment followed by three named ones; the match tests and the trailing-slash tests
// share this pattern.
const Pattern relay("/wendle/:server/:port/:hash");

// The path is given already decoded. The expected values are only compared when matches is true.
struct MatchCase {
  std::string path;
  bool matches;
  std::string server = {}, port = {}, hash = {};
};

class HttpRelayPatternMatch : public ::testing::TestWithParam<MatchCase> {};

// Parameters come back in pattern order, named without the leading colon.
TEST_P(HttpRelayPatternMatch, TakesSegmentsFromTheDecodedPath) {
  const MatchCase& c = GetParam();
  std::optional<std::vector<Param>> params = relay.match(c.path);
  ASSERT_EQ(params.has_value(), c.matches) << c.path;
  if (!c.matches) return;
  ASSERT_EQ(params->size(), 3u);
  EXPECT_EQ((*params)[0].name, "server");
  EXPECT_EQ((*params)[0].value, c.server);
  EXPECT_EQ((*params)[1].name, "port");
  EXPECT_EQ((*params)[1].value, c.port);
  EXPECT_EQ((*params)[2].name, "hash");
  EXPECT_EQ((*params)[2].value, c.hash);
}

// An empty segment matches as an empty value. Space, newline, "?" and "#" are taken as plain bytes
// because the path is already decoded. The literal segment must match case for case. An extra,
// missing or trailing segment makes the match fail.
INSTANTIATE_TEST_SUITE_P(
    HttpPaths, HttpRelayPatternMatch,
    ::testing::Values(MatchCase{"/wendle/vnc.local/5901/abc", true, "vnc.local", "5901", "abc"},
                      MatchCase{"/wendle//5901/abc", true, "", "5901", "abc"},
                      MatchCase{"/wendle/a//abc", true, "a", "", "abc"},
                      MatchCase{"/wendle///abc", true, "", "", "abc"},
                      MatchCase{"/wendle/a b/\n/h?#", true, "a b", "\n", "h?#"},
                      MatchCase{"/wendle/a/b/", false}, MatchCase{"/wendle/a/b/c/", false},
                      MatchCase{"/wendle/a/b/c//", false}, MatchCase{"/wendle/a/b/c/d", false},
                      MatchCase{"/wendle/a/b", false}, MatchCase{"/Wendle/a/b/c", false},
                      MatchCase{"/WENDLE/a/b/c", false}, MatchCase{"//wendle/a/b/c", false},
                      MatchCase{"wendle/a/b/c", false}, MatchCase{"", false}));

// For the relay pattern, a trailing slash counts at any named position, even short of the full
// route: "/wendle/a/" and "/wendle//" both count.
TEST(HttpRelayPattern, TrailingSlashRedirectsOnlyAtNamedSegments) {
  for (const char* path : {"/wendle/a/", "/wendle/a/b/", "/wendle/a/b/c/", "/wendle//",
                           "/wendle///", "/wendle/a/b//", "/wendle//5901/h/"}) {
    EXPECT_TRUE(relay.matchesWithTrailingSlash(path)) << path;
  }
  // A slash after the literal segment does not count, and neither does one after the full route
  // that adds an empty segment ("/wendle/a/b/c//"). A path with no trailing slash never counts.
  for (const char* path : {"/wendle/", "/", "/wendle", "/wendle/a/b/c//", "/wendle/a/b/c/d/",
                           "/other/a/", "/wendle/a/b/c", "/wendle/a"}) {
    EXPECT_FALSE(relay.matchesWithTrailingSlash(path)) << path;
  }
  // A literal last segment: the path with the slash taken off matches.
  EXPECT_TRUE(Pattern("/health").matchesWithTrailingSlash("/health/"));
  // Taking the slash off "/" leaves an empty path, and the empty path does not match "/health".
  EXPECT_FALSE(Pattern("/health").matchesWithTrailingSlash("/"));
}

// The constructor throws invalid_argument for a pattern without a leading "/" and for a named
// segment with no name.
TEST(HttpPattern, RefusesPatternsItCannotRoute) {
  EXPECT_THROW(Pattern("wendle/:a"), std::invalid_argument);
  EXPECT_THROW(Pattern("/wendle/:/x"), std::invalid_argument);
}

// redirect is expected from redirectTarget, and location is expected from locationText applied to
// that redirect.
struct RedirectCase {
  std::string target;  // as received
  std::string redirect;
  std::string location;
};

class HttpRedirectTarget : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(HttpRedirectTarget, IsBuiltInFourSteps) {
  ParsedHead head = parseHead("GET " + GetParam().target + " HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(head.refusal, Refusal::none);
  std::string target = redirectTarget(head.request);
  EXPECT_EQ(target, GetParam().redirect);
  EXPECT_EQ(locationText(target), GetParam().location);
}

// In the path, escapes are decoded ("%2f" becomes "/"), double slashes collapse, "." and ".."
// resolve and the final slash is dropped. Bytes that need it stay escaped ("%20", "%22%3C%3E%5C").
// A doubled final slash still leaves one, so "/wendle//" gives "/wendle/". The query is copied as
// received. Only locationText escapes its non-ASCII bytes, in small hex: "\xc3\xa9" becomes
// "%c3%a9".
INSTANTIATE_TEST_SUITE_P(
    HttpTargets, HttpRedirectTarget,
    ::testing::Values(
        RedirectCase{"/wendle/a/b/c/", "/wendle/a/b/c", "/wendle/a/b/c"},
        RedirectCase{"/wendle/a/b/c/?x=1&y=%41", "/wendle/a/b/c?x=1&y=%41",
                     "/wendle/a/b/c?x=1&y=%41"},
        RedirectCase{"/wendle/a/?", "/wendle/a?", "/wendle/a?"},
        RedirectCase{"/wendle/a%20b/", "/wendle/a%20b", "/wendle/a%20b"},
        RedirectCase{"/wendle/a%2fb/", "/wendle/a/b", "/wendle/a/b"},
        RedirectCase{"/wendle/%22%3C%3E%5C/", "/wendle/%22%3C%3E%5C", "/wendle/%22%3C%3E%5C"},
        RedirectCase{"/wendle/$&+,:;=@~-_./", "/wendle/$&+,:;=@~-_.", "/wendle/$&+,:;=@~-_."},
        RedirectCase{"/wendle/%C3%A9/?q=\xc3\xa9", "/wendle/%C3%A9?q=\xc3\xa9",
                     "/wendle/%C3%A9?q=%c3%a9"},
        RedirectCase{"/wendle//5901/h/", "/wendle/5901/h", "/wendle/5901/h"},
        RedirectCase{"/wendle//", "/wendle/", "/wendle/"},
        RedirectCase{"/wendle/a/b//", "/wendle/a/b/", "/wendle/a/b/"},
        RedirectCase{"/wendle/../", "/", "/"},
        RedirectCase{"/wendle/./b/", "/wendle/b", "/wendle/b"}));

// The characters &, <, ', " and > become the entities shown here, inside the href of the anchor.
TEST(HttpRedirectBody, EscapesTheTargetForHtml) {
  EXPECT_EQ(redirectBody("/a?x=1&y=<'\">"),
            "<a href=\"/a?x=1&amp;y=&lt;&#39;&#34;&gt;\">Moved Permanently</a>.\n\n");
}

// ".." never climbs above the root: "/../.." gives "/". A lone or doubled slash also gives "/".
TEST(HttpCleanPath, Normalises) {
  EXPECT_EQ(cleanPath("/a//b/./c/../d"), "/a/b/d");
  EXPECT_EQ(cleanPath("/../.."), "/");
  EXPECT_EQ(cleanPath("/"), "/");
  EXPECT_EQ(cleanPath("//"), "/");
  EXPECT_EQ(cleanPath("/a/b/"), "/a/b");
}

// An engine whose filters and handler write down what ran, and with which
// status.
class HttpEngineTest : public ::testing::Test {
 protected:
  // Filters run in the order registered. first awaits next(), so "first done" is recorded after
  // everything downstream. The status it records on entry is already the routing result: 200 for a
  // matched route, 404 otherwise. The handler also reads "other", which the pattern lacks, and
  // records it as empty.
  HttpEngineTest() {
    engine.use([this](Context& ctx) -> asio::awaitable<void> {
      trail.push_back("first:" + std::to_string(ctx.status()));
      co_await ctx.next();
      trail.push_back("first done");
    });
    engine.use([this](Context& ctx) -> asio::awaitable<void> {
      trail.push_back("second");  // returns without next(): the chain goes on
      (void)ctx;
      co_return;
    });
    engine.get("/wendle/:server/:port/:hash", [this](Context& ctx) -> asio::awaitable<void> {
      trail.push_back("handler " + std::string(ctx.param("server")) + "|" +
                      std::string(ctx.param("port")) + "|" + std::string(ctx.param("hash")) + "|" +
                      std::string(ctx.param("other")));
      co_return;
    });
  }

  // Builds a minimal HTTP/1.1 head with a Host. A refusal fails the test and returns from this
  // helper only.
  void serve(const std::string& method, const std::string& target) {
    ParsedHead head = parseHead(method + " " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(head.refusal, Refusal::none);
    Context ctx(head.request, exchange);
    runToEnd(engine.serve(ctx));
    status = ctx.status();
  }

  // One engine serves all of a test's requests; only the Context is new for each one.
  Engine engine;
  FakeExchange exchange;
  // The record of what ran, cleared by the tests between serves.
  std::vector<std::string> trail;
  int status = 0;
};

TEST_F(HttpEngineTest, RoutedRequestRunsFiltersThenHandler) {
  // "%2F" is decoded before matching, so the path has five segments and no route matches.
  serve("GET", "/wendle/a%2Fb/5901/h");  // an escaped "/" adds a segment: not found
  EXPECT_EQ(status, 404);
  trail.clear();
  exchange.writes.clear();

  // The empty port segment reaches the handler as "". The handler writes nothing, so no write is
  // recorded and the status stays 200.
  serve("GET", "/wendle/a%20b//h");
  EXPECT_EQ((std::vector<std::string>{"first:200", "second", "handler a b||h|", "first done"}),
            trail);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(exchange.writes.empty());  // the server answers for a silent handler
}

// For any method other than GET, only the filters run. Not-found then writes exactly one
// plain-text answer.
TEST_F(HttpEngineTest, OtherMethodsAndPathsAreNotFound) {
  for (const char* method : {"HEAD", "POST", "PUT", "OPTIONS"}) {
    trail.clear();
    exchange.writes.clear();
    serve(method, "/wendle/a/b/c");
    EXPECT_EQ((std::vector<std::string>{"first:404", "second", "first done"}), trail) << method;
    ASSERT_EQ(exchange.writes.size(), 1u);
    EXPECT_EQ(exchange.writes[0].status, 404);
    EXPECT_EQ(exchange.writes[0].body, "404 page not found");
    ASSERT_EQ(exchange.writes[0].headers.size(), 1u);
    EXPECT_EQ(exchange.writes[0].headers[0].name, "Content-Type");
    EXPECT_EQ(exchange.writes[0].headers[0].value, "text/plain");
  }
}

// The redirect is answered before the chain starts, so trail stays empty. The Location keeps the
// query.
TEST_F(HttpEngineTest, TrailingSlashRedirectRunsNoFilter) {
  serve("GET", "/wendle/a/b/c/?q=1");
  EXPECT_TRUE(trail.empty());
  ASSERT_EQ(exchange.writes.size(), 1u);
  EXPECT_EQ(exchange.writes[0].status, 301);
  ASSERT_EQ(exchange.writes[0].headers.size(), 2u);
  EXPECT_EQ(exchange.writes[0].headers[0].name, "Content-Type");
  EXPECT_EQ(exchange.writes[0].headers[0].value, "text/html; charset=utf-8");
  EXPECT_EQ(exchange.writes[0].headers[1].name, "Location");
  EXPECT_EQ(exchange.writes[0].headers[1].value, "/wendle/a/b/c?q=1");
  EXPECT_EQ(exchange.writes[0].body, "<a href=\"/wendle/a/b/c?q=1\">Moved Permanently</a>.\n\n");

  // Only GET is redirected; HEAD of the same path is not found.
  exchange.writes.clear();
  serve("HEAD", "/wendle/a/b/c/");
  EXPECT_EQ(exchange.writes.at(0).status, 404);
}

// A filter has already written 418 on a path that has no route. The not-found answer neither adds
// a second write nor changes the status.
TEST_F(HttpEngineTest, NotFoundLeavesAWrittenAnswerAlone) {
  Engine writing;
  writing.use([](Context& ctx) -> asio::awaitable<void> { co_await ctx.write(418, {}, "teapot"); });
  ParsedHead head = parseHead("GET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n");
  Context ctx(head.request, exchange);
  runToEnd(writing.serve(ctx));
  ASSERT_EQ(exchange.writes.size(), 1u);
  EXPECT_EQ(exchange.writes[0].status, 418);
  EXPECT_EQ(ctx.status(), 418);
}

// The second write returns an error, and only the first reaches the exchange.
TEST(HttpContext, WritesOnceAndHijackCountsAsWritten) {
  FakeExchange exchange;
  Request request;
  Context ctx(request, exchange);
  base::Error second;
  runToEnd([&]() -> asio::awaitable<void> {
    co_await ctx.write(200, {}, "one");
    second = co_await ctx.write(200, {}, "two");
  }());
  EXPECT_TRUE(second);
  EXPECT_EQ(exchange.writes.size(), 1u);

  Context taken(request, exchange);
  // hijack hands over the bytes the exchange already buffered and marks the context written. A
  // second hijack returns nothing buffered and does not reach the exchange again.
  Hijacked h = taken.hijack();
  EXPECT_EQ(h.buffered, "buffered");
  EXPECT_TRUE(taken.written());
  EXPECT_TRUE(taken.hijacked());
  EXPECT_EQ(taken.hijack().buffered, "");
  EXPECT_EQ(exchange.hijacks, 1);
}

}  // namespace
}  // namespace corvane::http
