/*
 * Drives serveWebSocket over an in-memory Loopback and checks the exact bytes a viewer receives.
 * The parameterized table starts from one valid upgrade request and edits its headers, path or
 * query per case. Each case expects either the 101 answer with the handler run once, or a 400 or
 * 403 answer with the handler never run. In every case the server side must be closed when serving
 * ends. The remaining tests check the handover itself: leftover bytes, the peer address taken from
 * the Origin, the request outliving its caller, and a throwing handler.
 */
#include "websocket/handshake.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "websocket/frames.hpp"
#include "websocket/loopback.hpp"

namespace corvane::websocket {
namespace {

using testing::bytes;
using testing::Loopback;
using testing::viewerFrame;

// The client key sent by every request here; acceptKey must turn it into the accept value inside
// kAccepted.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

TEST(WebSocketAcceptKey, MatchesTheProtocolExample) {
  EXPECT_EQ(acceptKey(kKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The full 101 answer, byte for byte, including header order and the blank line, so any extra or
// reordered header makes a case fail.
const std::string kAccepted =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "\r\n";

// Drops the final "\r\n" of kAccepted and adds the subprotocol header before a new blank line, so
// the protocol header comes last.
std::string acceptedWith(std::string_view subprotocol) {
  return kAccepted.substr(0, kAccepted.size() - 2) +
         "Sec-WebSocket-Protocol: " + std::string(subprotocol) + "\r\n\r\n";
}

// A 400 answer with no headers, carrying the given reason as its body.
std::string badRequest(std::string_view body) {
  return "HTTP/1.1 400 Bad Request\r\n\r\n" + std::string(body);
}

const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";

// Baseline request that must pass every check. target, rawPath and path hold the same value, and
// there is no query.
http::Request upgradeRequest() {
  http::Request req;
  req.method = "GET";
  req.target = req.rawPath = req.path = "/wendle/h/5901/abc";
  req.proto = "HTTP/1.1";
  req.headers = {{"Host", "gw.test:8080"},        {"Upgrade", "websocket"},
                 {"Connection", "Upgrade"},       {"Sec-WebSocket-Key", std::string(kKey)},
                 {"Sec-WebSocket-Version", "13"}, {"Origin", "http://viewer.test"}};
  return req;
}

// ASCII case-insensitive compare; the cast to unsigned char keeps std::tolower's argument in range
// for bytes above 0x7f.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Replaces every header of that name (any case) by the value, or removes it.
void setHeader(http::Request& req, const std::string& name, std::optional<std::string> value) {
  // Every copy is removed first, so the new value is the only one and sits at the end of the
  // header list.
  std::erase_if(req.headers, [&](const http::Header& h) { return sameName(h.name, name); });
  if (value) req.headers.push_back({name, *value});
}

// One table row. The edits in set run first, then append adds headers behind them, which lets a
// row place two values of one name in a chosen order.
struct HandshakeCase {
  const char* name;
  std::vector<std::pair<std::string, std::optional<std::string>>> set;
  std::vector<http::Header> append;  // behind the others, e.g. a second value
  std::string answer;
  std::optional<std::string> rawPath = std::nullopt;
  std::optional<std::string> rawQuery = std::nullopt;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) {
  *os << c.name;
}

http::Request requestFor(const HandshakeCase& c) {
  http::Request req = upgradeRequest();
  for (const auto& [name, value] : c.set) setHeader(req, name, value);
  for (const http::Header& h : c.append) req.headers.push_back(h);
  // Only target and rawPath change; path keeps the baseline value.
  if (c.rawPath) req.target = req.rawPath = *c.rawPath;
  // A query sets hasQuery and is added to target after "?", so "x=1" gives
  // "/wendle/h/5901/abc?x=1", which shows up in the Host error message.
  if (c.rawQuery) {
    req.hasQuery = true;
    req.rawQuery = *c.rawQuery;
    req.target += "?" + *c.rawQuery;
  }
  return req;
}

// What the handler saw of the connection it was given.
struct Accepted {
  // Counts handler runs; the tests expect 0 or 1.
  int calls = 0;
  std::string remoteAddr;
  std::string target;
};

// Wraps the optional extra handler in one that first records what it was given, then runs
// serveWebSocket to its end.
asio::awaitable<void> serve(http::Request req, std::shared_ptr<net::TcpConn> tcp,
                            std::string buffered, std::shared_ptr<Accepted> seen,
                            ConnHandler more) {
  // A named handler: g++ 12 mishandles temporaries with destructors inside a
  // co_await expression.
  ConnHandler record = [seen, more](std::shared_ptr<Conn> conn) -> asio::awaitable<void> {
    // Recorded before the extra handler runs, so the record holds even if that handler throws.
    ++seen->calls;
    seen->remoteAddr = conn->remoteAddr();
    seen->target = conn->request().target;
    // An empty extra handler leaves the record as the only work.
    if (more) co_await more(conn);
  };
  co_await serveWebSocket(std::move(req), std::move(tcp), std::move(buffered), std::move(record));
}

class WebSocketHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(WebSocketHandshake, AnswersExactlyAndCloses) {
  const HandshakeCase& c = GetParam();
  Loopback loop;
  auto seen = std::make_shared<Accepted>();
  auto serving = loop.spawn([req = requestFor(c), tcp = loop.server(), seen] {
    return serve(req, tcp, "", seen, nullptr);
  });
  // The whole stream must equal the answer, so nothing may follow a rejection's body or the 101
  // answer.
  EXPECT_EQ(loop.viewerReadAll(), c.answer);
  // The serving coroutine must finish within Loopback::kPatience; get() then rethrows anything it
  // threw.
  ASSERT_EQ(serving.wait_for(Loopback::kPatience), std::future_status::ready);
  serving.get();
  EXPECT_TRUE(loop.server()->closed());
  // Only a 101 answer may run the handler; rejected requests never reach it.
  const bool accepted = c.answer.starts_with("HTTP/1.1 101 ");
  EXPECT_EQ(seen->calls, accepted ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, WebSocketHandshake,
    ::testing::Values(
        HandshakeCase{"Accepted", {}, {}, kAccepted},
        HandshakeCase{"UpgradeInCapitals", {{"Upgrade", "WebSocket"}}, {}, kAccepted},
        HandshakeCase{"ConnectionListsAnotherTokenFirst",
                      {{"Connection", "keep-alive, Upgrade"}},
                      {},
                      kAccepted},
        HandshakeCase{"HeaderNamesInAnyCase",
                      {{"upgrade", "websocket"},
                       {"CONNECTION", "upgrade"},
                       {"sec-websocket-key", std::string(kKey)},
                       {"SEC-WEBSOCKET-VERSION", "13"},
                       {"origin", "http://viewer.test"}},
                      {},
                      kAccepted},
        HandshakeCase{"UpgradeWithASecondToken",
                      {{"Upgrade", "websocket, h2c"}},
                      {},
                      badRequest("not websocket protocol")},
        HandshakeCase{
            "NoUpgrade", {{"Upgrade", std::nullopt}}, {}, badRequest("not websocket protocol")},
        HandshakeCase{"ConnectionWithoutUpgrade",
                      {{"Connection", "keep-alive"}},
                      {},
                      badRequest("not websocket protocol")},
        HandshakeCase{"NotUpgradeBeforeAnythingElse",
                      {{"Upgrade", "h2c"}, {"Sec-WebSocket-Key", ""}, {"Origin", "null"}},
                      {},
                      badRequest("not websocket protocol")},
        HandshakeCase{"MissingKey",
                      {{"Sec-WebSocket-Key", std::nullopt}},
                      {},
                      badRequest("mismatch challenge/response")},
        HandshakeCase{"EmptyKeyBeforeBadVersion",
                      {{"Sec-WebSocket-Key", ""}, {"Sec-WebSocket-Version", "8"}},
                      {},
                      badRequest("mismatch challenge/response")},
        HandshakeCase{"Version8",
                      {{"Sec-WebSocket-Version", "8"}},
                      {},
                      "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\n"
                      "missing or bad WebSocket Version"},
        HandshakeCase{"MissingVersion",
                      {{"Sec-WebSocket-Version", std::nullopt}},
                      {},
                      "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\n"
                      "missing or bad WebSocket Version"},
        HandshakeCase{"FirstVersionCounts",
                      {{"Sec-WebSocket-Version", "8"}},
                      {{"Sec-WebSocket-Version", "13"}},
                      "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\n"
                      "missing or bad WebSocket Version"},
        HandshakeCase{
            "HostWithLettersInPort",
            {{"Host", "gw.test:abc"}},
            {},
            badRequest(
                R"(parse "ws://gw.test:abc/wendle/h/5901/abc?x=1": invalid port ":abc" after host)"),
            std::nullopt,
            "x=1"},
        HandshakeCase{"HostWithUnclosedBracket",
                      {{"Host", "[::1"}},
                      {},
                      badRequest(R"(parse "ws://[::1/wendle/h/5901/abc": missing ']' in host)")},
        HandshakeCase{
            "BadEscapeInPath",
            {},
            {},
            badRequest(R"(parse "ws://gw.test:8080/wendle/%zz": invalid URL escape "%zz")"),
            "/wendle/%zz"},
        HandshakeCase{
            "LocationBeforeOrigin",
            {{"Host", "a b"}, {"Origin", "null"}},
            {},
            badRequest(
                R"(parse "ws://a b/wendle/h/5901/abc": invalid character " " in host name)")},
        HandshakeCase{"NoOrigin", {{"Origin", std::nullopt}}, {}, kForbidden},
        HandshakeCase{"EmptyOrigin", {{"Origin", ""}}, {}, kForbidden},
        HandshakeCase{"NullOrigin", {{"Origin", "null"}}, {}, kForbidden},
        HandshakeCase{"UnparsableOrigin", {{"Origin", "http://a b"}}, {}, kForbidden},
        HandshakeCase{
            "FirstOriginCounts", {{"Origin", "null"}}, {{"Origin", "http://ok.test"}}, kForbidden},
        HandshakeCase{"OriginBeforeSubprotocols",
                      {{"Origin", "null"}, {"Sec-WebSocket-Protocol", "a, b"}},
                      {},
                      kForbidden},
        HandshakeCase{"OneSubprotocolEchoed",
                      {{"Sec-WebSocket-Protocol", " binary "}},
                      {},
                      acceptedWith("binary")},
        HandshakeCase{
            "TwoSubprotocols", {{"Sec-WebSocket-Protocol", "binary, base64"}}, {}, badRequest("")},
        HandshakeCase{"TrailingCommaCountsAsTwo",
                      {{"Sec-WebSocket-Protocol", "binary,"}},
                      {},
                      badRequest("")},
        HandshakeCase{"BlanksOnlyOfferNone", {{"Sec-WebSocket-Protocol", "  \t "}}, {}, kAccepted}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketHandshakeAccept, HandsTheConnectionOverWithOriginAndLeftovers) {
  Loopback loop;
  auto seen = std::make_shared<Accepted>();
  http::Request req = upgradeRequest();
  setHeader(req, "Origin", "HTTPS://Viewer.test:8443");
  auto got = std::make_shared<std::string>();
  // The handler reads what the viewer sends only after it has the 101
  // answer: if that answer were not flushed first, both sides would wait.
  ConnHandler relay = [got](std::shared_ptr<Conn> conn) -> asio::awaitable<void> {
    std::vector<char> buf(64);
    for (;;) {
      base::IoResult r = co_await conn->read(buf);
      // r.n is added before err is checked, so bytes that arrive with the final result are kept.
      got->append(buf.data(), static_cast<std::size_t>(r.n));
      // Reading stops at the first error; here the viewer's close frame is what ends the loop.
      if (r.err) break;
    }
  };
  auto serving = loop.spawn([req, tcp = loop.server(), seen, relay] {
    // The "early" frame is handed over as bytes already buffered with the request, so the
    // connection must deliver it before anything read from the socket.
    return serve(req, tcp, viewerFrame(0x82, "early"), seen, relay);
  });
  // Reading exactly the 101 answer first shows it went out before the handler blocked on reads.
  EXPECT_EQ(loop.viewerRead(kAccepted.size()), kAccepted);
  loop.viewerSend(viewerFrame(0x82, " late") + viewerFrame(0x88, ""));
  ASSERT_EQ(serving.wait_for(Loopback::kPatience), std::future_status::ready);
  serving.get();

  // Payload bytes arrive with framing and masking removed, so the two frames join as "early late".
  EXPECT_EQ(*got, "early late");
  EXPECT_EQ(seen->calls, 1);
  // The scheme is lowered, while the host keeps its case.
  EXPECT_EQ(seen->remoteAddr, "https://Viewer.test:8443");
  EXPECT_EQ(seen->target, "/wendle/h/5901/abc");
  // Closed behind the handler, with no close frame of its own.
  EXPECT_TRUE(loop.server()->closed());
  EXPECT_EQ(loop.viewerReadAll(), "");
}

// The peer address is printed in the relay's log lines, so a link in the
// viewer page's address must not show there.
TEST(WebSocketHandshakeAccept, ThePeerAddressHidesALinkHash) {
  const std::string hash = "0123456789abcdef0123456789ABCDEF";
  Loopback loop;
  auto seen = std::make_shared<Accepted>();
  http::Request req = upgradeRequest();
  // A run of 32 hex characters sits inside the Origin's path, followed by "zz".
  setHeader(req, "Origin", "http://viewer.test/wendle/h/1/" + hash + "zz");
  auto serving =
      loop.spawn([req, tcp = loop.server(), seen] { return serve(req, tcp, "", seen, nullptr); });
  EXPECT_EQ(loop.viewerRead(kAccepted.size()), kAccepted);
  ASSERT_EQ(serving.wait_for(Loopback::kPatience), std::future_status::ready);
  serving.get();
  // The hex run becomes "*", while the rest of the origin, path included, stays as sent.
  EXPECT_EQ(seen->remoteAddr, "http://viewer.test/wendle/h/1/*zz");
}

TEST(WebSocketHandshakeAccept, KeepsTheRequestItWasGiven) {
  Loopback loop;
  auto seen = std::make_shared<Accepted>();
  ConnHandler record = [seen](std::shared_ptr<Conn> conn) -> asio::awaitable<void> {
    ++seen->calls;
    seen->target = conn->request().target;
    co_return;
  };
  // The request is a temporary of the call, gone before the handshake's
  // first step runs.
  auto serving = loop.spawn(
      [tcp = loop.server(), record] { return serveWebSocket(upgradeRequest(), tcp, "", record); });
  EXPECT_EQ(loop.viewerReadAll(), kAccepted);
  ASSERT_EQ(serving.wait_for(Loopback::kPatience), std::future_status::ready);
  serving.get();
  EXPECT_EQ(seen->calls, 1);
  // The target survives, so the connection's request does not depend on the caller's temporary.
  EXPECT_EQ(seen->target, "/wendle/h/5901/abc");
}

TEST(WebSocketHandshakeAccept, ClosesTheConnectionWhenTheHandlerThrows) {
  Loopback loop;
  auto seen = std::make_shared<Accepted>();
  // co_return makes this lambda a coroutine, so the throw happens only when the handshake awaits
  // it.
  ConnHandler failing = [](std::shared_ptr<Conn>) -> asio::awaitable<void> {
    throw std::runtime_error("handler failed");
    co_return;
  };
  auto serving = loop.spawn([req = upgradeRequest(), tcp = loop.server(), seen, failing] {
    return serve(req, tcp, "", seen, failing);
  });
  // The 101 answer is sent before the handler runs, so it arrives despite the failure.
  EXPECT_EQ(loop.viewerReadAll(), kAccepted);
  ASSERT_EQ(serving.wait_for(Loopback::kPatience), std::future_status::ready);
  // The handler's exception passes out through serveWebSocket and the future.
  EXPECT_THROW(serving.get(), std::runtime_error);
  // The server side is closed even on this failure path.
  EXPECT_TRUE(loop.server()->closed());
}

}  // namespace
}  // namespace corvane::websocket
