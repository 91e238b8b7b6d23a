/*
 * Runs the HTTP server end to end over real sockets. A RunningServer serves an engine built the
 * way the gateway builds it: an access-log filter, a recovery filter and one relay route whose
 * hash segment picks what testHandler does. Client objects send raw bytes and read the answers
 * back. The tests cover refusals before routing, Expect handling, the head-size limit, skipping
 * bodies on a kept-alive connection, routing and redirects on the wire, recovery from handler
 * exceptions, take-over of the connection, the semicolon notice, the accept-retry pause and server
 * shutdown. Access lines and recovery reports go into Lines collectors, read with now() or
 * waitFor(count). withoutDate puts "<date>" in place of each Date value so answers can be compared
 * byte for byte.
 */
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/access_log.hpp"
#include "http/parser.hpp"
#include "http/recovery.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "wire.hpp"

namespace corvane::http {
namespace {

using testing::Client;
using testing::Lines;
using testing::RunningServer;
using testing::StderrCapture;
using testing::withoutDate;

// What the handler of "/wendle/:server/:port/:hash" does is chosen by the
// hash segment.
asio::awaitable<void> testHandler(Context& ctx) {
  // Only the hash segment picks the branch. "quiet" and any other unlisted value fall through and
  // write nothing.
  std::string_view hash = ctx.param("hash");
  if (hash == "echo") {
    std::string body = std::string(ctx.param("server")) + "|" + std::string(ctx.param("port"));
    co_await ctx.write(200, {}, body);
  } else if (hash == "boom") {
    // An ordinary exception that reaches recovery, which answers 500.
    throw std::runtime_error("boom");
  } else if (hash == "pipe") {
    // An EPIPE system_error stands for a broken connection. The recovery tests show it is recorded
    // but not answered with 500.
    throw std::system_error(EPIPE, std::system_category(), "write");
  } else if (hash == "take" || hash == "takeboom") {
    // After hijack the server can no longer write, so the exception in "takeboom" leaves the
    // client with no bytes at all.
    Hijacked taken = ctx.hijack();
    if (hash == "takeboom") throw std::logic_error("after the take-over");
    std::string got = taken.buffered;
    char buf[64];
    // Reads until at least 11 bytes are in hand, the length of "extra-bytes", or until the
    // connection ends. The bytes the server had buffered count toward the 11.
    while (got.size() < 11) {
      base::IoResult r = co_await taken.conn->read(buf);
      // A zero or negative count means the peer closed or the read failed.
      if (r.n <= 0) break;
      got.append(buf, static_cast<std::size_t>(r.n));
    }
    std::string answer = "taken:" + got;
    co_await taken.conn->write(answer);
    // Closing ends the client's readAll after the answer.
    taken.conn->close();
  }
  // Any other hash: write nothing, the server answers 200.
}

// The engine as the gateway builds it, logging into collectors.
class ServerTest : public ::testing::Test {
 protected:
  // The access log is registered before recovery. For a failing handler it still logs the 500 that
  // the client is answered with. colour is false so the lines can be searched as plain text.
  ServerTest() {
    engine.use(
        accessLog({.write = [this](std::string_view l) { access.add(l); }, .colour = false}));
    engine.use(recovery({.write = [this](std::string_view r) { reports.add(r); }}));
    engine.get("/wendle/:server/:port/:hash", testHandler);
    // The server starts only after every filter and the route are in place.
    server = std::make_unique<RunningServer>(engine);
  }

  // One request on a fresh connection and the whole answer up to the close.
  std::string exchangeAndClose(const std::string& request) {
    // Each call opens its own connection, so nothing from an earlier request carries over.
    Client client(server->port());
    client.send(request);
    return client.readAll();
  }

  Engine engine;
  // Access lines, one per request that reaches the engine.
  Lines access;
  // Recovery reports, one per failing handler.
  Lines reports;
  std::unique_ptr<RunningServer> server;
};

class HttpServerPreRouting : public ServerTest {};

// Each refusal is answered exactly with refusalAnswer and then the connection closes, which is why
// readAll returns. The causes covered: no version, a bad escape, a duplicate Host, no Host, a
// malformed Host, a bad header name or value, HTTP/2.0 and a gzip transfer encoding. None of them
// reaches the engine, so no access line is written.
TEST_F(HttpServerPreRouting, RefusalsAreByteExactAndClose) {
  struct Case {
    std::string request;
    Refusal refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"GET /wendle/a/b/c\r\nHost: h\r\n\r\n", Refusal::badRequest},
           {"GET /wendle/%zz/b/c HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest},
           {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Refusal::badRequest},
           {"GET / HTTP/1.1\r\n\r\n", Refusal::missingHost},
           {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Refusal::malformedHost},
           {"GET / HTTP/1.1\r\nHost: h\r\nA B: c\r\n\r\n", Refusal::invalidHeaderName},
           {"GET / HTTP/1.1\r\nHost: h\r\nA: \x01\r\n\r\n", Refusal::invalidHeaderValue},
           {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", Refusal::unsupportedVersion},
           {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
            Refusal::unsupportedTransferEncoding},
       }) {
    EXPECT_EQ(exchangeAndClose(c.request), refusalAnswer(c.refusal)) << c.request;
  }
  EXPECT_TRUE(access.now().empty());
}

// Any Expect value other than 100-continue gets 417 and a close, and it is not logged.
TEST_F(HttpServerPreRouting, OtherExpectationGets417AndClose) {
  EXPECT_EQ(withoutDate(exchangeAndClose(
                "GET /wendle/a/b/c HTTP/1.1\r\nHost: h\r\nExpect: something\r\n\r\n")),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(access.now().empty());
}

// The server itself answers "OPTIONS *", with no access line. The connection stays open for the
// next request. Note the different header order: Content-Length comes before Date here.
TEST_F(HttpServerPreRouting, OptionsStarIsAnsweredByTheServer) {
  Client client(server->port());
  client.send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(withoutDate(client.readResponse()),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  client.send("GET /wendle/a/b/quiet HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(withoutDate(client.readResponse()),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(access.waitFor(1).size(), 1u);  // none for OPTIONS *
}

// Returns a head of exactly size bytes. The fixed parts take 33 + 4 bytes, so size 100 gives 63
// "x" bytes. A size under 37 makes the subtraction wrap.
std::string headOfSize(std::size_t size) {
  std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: ";
  std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'x') + end;
}

// A head of exactly maxHeadBytes, blank line included, is accepted. "/" has no route, so the
// answer is 404.
TEST_F(HttpServerPreRouting, HeadAtTheLimitIsServed) {
  Client client(server->port());
  client.send(headOfSize(maxHeadBytes));
  EXPECT_TRUE(client.readResponse().starts_with("HTTP/1.1 404 Not Found\r\n"));
}

// One byte more is refused as headTooLarge, the connection closes and nothing is logged.
TEST_F(HttpServerPreRouting, HeadJustOverTheLimitGets431ThenClose) {
  Client client(server->port());
  client.send(headOfSize(maxHeadBytes + 1));
  EXPECT_EQ(client.readAll(), refusalAnswer(Refusal::headTooLarge));
  EXPECT_TRUE(access.now().empty());
}

// The 25-byte interim answer comes before the client sends any body. Once the final answer is
// read, the same connection carries a routed request.
TEST_F(HttpServerPreRouting, ContinueIsSentBeforeTheBodyIsRead) {
  Client client(server->port());
  client.send(
      "POST /upload HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.readExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("hello");
  EXPECT_TRUE(client.readResponse().starts_with("HTTP/1.1 404 Not Found\r\n"));
  client.send("GET /wendle/a/b/echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(client.readResponse().ends_with("\r\n\r\na|b"));
}

class HttpServerKeepAlive : public ServerTest {};

// The 11-byte body "GET /a HTTP" looks like the start of a request, but it is skipped as body.
TEST_F(HttpServerKeepAlive, BodiesAreSkippedBeforeTheNextRequest) {
  Client client(server->port());
  const std::string second = "GET /wendle/x/y/echo HTTP/1.1\r\nHost: h\r\n\r\n";
  // Sent apart, and pipelined behind the body in one write.
  client.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nGET /a HTTP");
  EXPECT_TRUE(client.readResponse().starts_with("HTTP/1.1 404 "));
  client.send(second);
  EXPECT_TRUE(client.readResponse().ends_with("x|y"));
  // A chunked body with a trailer, followed by a pipelined request in the same write. The chunks
  // and trailer are skipped and both answers arrive in order.
  client.send(
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nGET\r\n0\r\nX-Trailer: 1\r\n\r\n" +
      second);
  EXPECT_TRUE(client.readResponse().starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(client.readResponse().ends_with("x|y"));
  // The routed handler never reads its 3-byte body, yet the body is skipped before the next
  // request.
  client.send("GET /wendle/a/b/quiet HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" + second);
  EXPECT_TRUE(client.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(client.readResponse().ends_with("x|y"));
}

// The end of a body with a bad chunk size cannot be found. The answer is still given, but it
// carries Connection: close and the server closes.
TEST_F(HttpServerKeepAlive, MalformedChunkedBodyEndsTheConnection) {
  Client client(server->port());
  client.send("POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  std::string answer = client.readResponse();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(client.closedByServer());
}

// HTTP/1.0 needs no Host. Without "Connection: keep-alive" the server closes after the answer.
// With it, the header is echoed and the connection stays open. The following 1.0 request lacks the
// header, so readAll ends at the close.
TEST_F(HttpServerKeepAlive, Http10ClosesUnlessAskedToKeepAlive) {
  EXPECT_EQ(withoutDate(exchangeAndClose("GET /wendle/a/b/quiet HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");

  Client client(server->port());
  client.send("GET /wendle/a/b/quiet HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(
      withoutDate(client.readResponse()),
      "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
  client.send("GET /wendle/a/b/echo HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(client.readAll().ends_with("\r\n\r\na|b"));
}

// The close request is echoed in the answer and the connection is closed.
TEST_F(HttpServerKeepAlive, ConnectionCloseIsHonoured) {
  EXPECT_EQ(withoutDate(exchangeAndClose(
                "GET /wendle/a/b/quiet HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// 8 threads each send 20 requests on one connection, and each checks its own server|port echo.
// That makes 160 answers and 160 access lines.
TEST_F(HttpServerKeepAlive, ManyClientsAtOnce) {
  std::vector<std::thread> clients;
  std::atomic<int> good = 0;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      Client client(server->port());
      for (int j = 0; j < 20; ++j) {
        std::string server = std::to_string(i), port = std::to_string(j);
        client.send("GET /wendle/" + server + "/" + port + "/echo HTTP/1.1\r\nHost: h\r\n\r\n");
        if (client.readResponse().ends_with("\r\n\r\n" + server + "|" + port)) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good, 160);
  EXPECT_EQ(access.waitFor(160).size(), 160u);
}

class HttpServerRouting : public ServerTest {
 protected:
  // extra must end each header with "\r\n". Only the first answer is read.
  std::string get(const std::string& target, const std::string& extra = "") {
    Client client(server->port());
    client.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n");
    return withoutDate(client.readResponse());
  }
};

// Content-Length 18 is the length of "404 page not found".
const std::string notFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: "
    "18\r\n\r\n404 page not found";

TEST_F(HttpServerRouting, RouteMatchesAndOtherPathsAreNotFound) {
  // The server and port segments are empty, so the echo body is just "|".
  EXPECT_EQ(get("/wendle///echo"), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 1\r\n\r\n|");
  // "%20" and "%35" are decoded before the handler sees them.
  EXPECT_TRUE(get("/wendle/a%20b/%35/echo").ends_with("a b|5"));
  for (const char* path : {"/", "/wendle/", "/Wendle/a/b/echo", "/wendle/a%2Fb/5901/echo",
                           "/wendle/a/b/echo//", "/wendle/a/b/c/d/", "/wendle/a/b"}) {
    EXPECT_EQ(get(path), notFound) << path;
  }
  // Lines of requests on different connections may come in any order.
  std::vector<std::string> lines = access.waitFor(9);
  ASSERT_EQ(lines.size(), 9u);
  std::size_t rootLines = 0;
  for (const std::string& line : lines) {
    // The request for "/" is found by its suffix; the method is padded to a fixed width.
    if (!line.ends_with("| GET      \"/\"\n")) continue;
    ++rootLines;
    EXPECT_NE(line.find("| 404 |"), std::string::npos) << line;
  }
  EXPECT_EQ(rootLines, 1u);
}

// HEAD and POST on a GET route get 404, not 405. On one connection, their lines arrive in order.
TEST_F(HttpServerRouting, HeadAndPostAreNotFoundNever405) {
  Client client(server->port());
  client.send("HEAD /wendle/a/b/echo HTTP/1.1\r\nHost: h\r\n\r\n");
  // The HEAD answer carries the Content-Length of the body but not the body itself.
  EXPECT_EQ(withoutDate(client.readResponse(true)),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: "
            "18\r\n\r\n");
  client.send("POST /wendle/a/b/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(withoutDate(client.readResponse()), notFound);
  std::vector<std::string> lines = access.waitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("| 404 |"), std::string::npos);
  EXPECT_NE(lines[0].find("| HEAD     \"/wendle/a/b/echo\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("| POST     \"/wendle/a/b/echo\""), std::string::npos) << lines[1];
}

// Location is built from the request alone; X-Forwarded-Prefix plays no part. Redirects write no
// access line.
TEST_F(HttpServerRouting, TrailingSlashRedirects) {
  auto redirect = [](const std::string& target) {
    std::string body = "<a href=\"" + target + "\">Moved Permanently</a>.\n\n";
    return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; "
           "charset=utf-8\r\nLocation: " +
           target + "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  EXPECT_EQ(get("/wendle/a/b/c/?x=1;y", "X-Forwarded-Prefix: /elsewhere\r\n"),
            redirect("/wendle/a/b/c?x=1;y"));
  EXPECT_EQ(get("/wendle/a/"), redirect("/wendle/a"));
  EXPECT_EQ(get("/wendle/a/b/"), redirect("/wendle/a/b"));
  // Cleaning drops the empty segment. The new path has only three segments, so following it gives
  // 404.
  EXPECT_EQ(get("/wendle//5901/h/"), redirect("/wendle/5901/h"));
  EXPECT_EQ(get("/wendle/5901/h"), notFound);
  EXPECT_EQ(access.waitFor(1).size(), 1u);  // only the final "not found"
}

// In the log, the quoted path escapes a newline as \n and byte 0xFF as \xff. The peer shown is the
// socket's address, not the forwarded header's value.
TEST_F(HttpServerRouting, AccessLogShowsPeerAndQuotedPath) {
  get("/wendle/a%0Ab/%FF/quiet?q=1", "X-Forwarded-For: 203.0.113.9\r\n");
  std::vector<std::string> lines = access.waitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with("|       127.0.0.1 | GET      \"/wendle/a\\nb/\\xff/quiet?q=1\"\n"))
      << lines[0];
}

class HttpServerRecovery : public ServerTest {};

// The empty 500 answer keeps the connection open. The report is wrapped in red and reset escape
// codes, and it carries the exception text.
TEST_F(HttpServerRecovery, FailureBeforeTakeOverIsAnswered500) {
  Client client(server->port());
  client.send("GET /wendle/a/b/boom HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(withoutDate(client.readResponse()),
            "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  // The connection goes on serving.
  client.send("GET /wendle/a/b/echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(client.readResponse().ends_with("a|b"));

  std::vector<std::string> lines = access.waitFor(2);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].find("| 500 |"), std::string::npos) << lines[0];
  std::vector<std::string> report = reports.waitFor(1);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_TRUE(report[0].starts_with("\n\n\x1b[31m")) << report[0];
  EXPECT_NE(report[0].find(" [Recovery] "), std::string::npos) << report[0];
  EXPECT_NE(report[0].find(" panic recovered:\nboom\n"), std::string::npos) << report[0];
  EXPECT_TRUE(report[0].ends_with("\x1b[0m\n")) << report[0];
}

// Nothing reaches the client. The request is still logged with 500 and the exception is still
// reported.
TEST_F(HttpServerRecovery, FailureAfterTakeOverWritesNothing) {
  EXPECT_EQ(exchangeAndClose("GET /wendle/a/b/takeboom HTTP/1.1\r\nHost: h\r\n\r\n"), "");
  std::vector<std::string> lines = access.waitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("| 500 |"), std::string::npos) << lines[0];
  EXPECT_NE(reports.waitFor(1).at(0).find("after the take-over"), std::string::npos);
}

// The handler wrote nothing, so the server's own 200 still reaches the client. The access line
// carries the error. The report lists the head with Authorization masked as "*" and with Host
// first. The other header names follow in name order, capitalised, so "x-b" shows as "X-B".
TEST_F(HttpServerRecovery, BrokenConnectionIsRecordedNotAnswered500) {
  std::string answer = withoutDate(exchangeAndClose(
      "GET /wendle/a/b/pipe HTTP/1.1\r\nx-b: 2\r\nHost: h\r\nAuthorization: Basic c2VjcmV0\r\n"
      "Connection: close\r\n\r\n"));
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::vector<std::string> lines = access.waitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("| 200 |"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\"/wendle/a/b/pipe\"\nError #01: write: Broken pipe\n"))
      << lines[0];
  std::vector<std::string> report = reports.waitFor(1);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_TRUE(report[0].starts_with("\n\n\x1b[31m")) << report[0];
  EXPECT_TRUE(report[0].ends_with(
      " write: Broken pipe\nGET /wendle/a/b/pipe HTTP/1.1\r\nHost: h\r\nAuthorization: *\r\n"
      "Connection: close\r\nX-B: 2\r\n\r\n\x1b[0m\n"))
      << report[0];
}

// Bytes read past the head are handed to the taken-over handler through buffered.
TEST_F(HttpServerRecovery, TakeOverGetsTheBufferedBytes) {
  EXPECT_EQ(exchangeAndClose("GET /wendle/a/b/take HTTP/1.1\r\nHost: h\r\n\r\nextra-bytes"),
            "taken:extra-bytes");
  std::vector<std::string> lines = access.waitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("| 200 |"), std::string::npos) << lines[0];
}

class HttpServerNotices : public ServerTest {};

// The notice goes to stderr once, and only for the query that contains ";". The equal find and
// rfind show it appears exactly once.
TEST_F(HttpServerNotices, QueryWithSemicolonIsNoticed) {
  StderrCapture err;
  exchangeAndClose("GET /wendle/a/b/quiet?a=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  exchangeAndClose(
      "GET /wendle/a/b/quiet?a=1;b=2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string notice =
      " http: URL query contains semicolon, which is no longer a supported separator; parts of "
      "the query may be stripped when parsed; see "
      "https://url.spec.whatwg.org/#application/x-www-form-urlencoded\n";
  std::string text = err.waitFor(notice);
  EXPECT_NE(text.find(notice), std::string::npos) << text;
  EXPECT_EQ(text.find(notice), text.rfind(notice)) << text;
}

// A real descriptor shortage cannot be staged here: the sanitizers' own
// checks need descriptors too. The pause sequence and the notice are checked
// on their own.
TEST(HttpAcceptRetry, PauseDoublesFrom5msUpTo1s) {
  // Starting from a zero delay, each call doubles the previous one, beginning at 5ms and capped at
  // 1s.
  std::vector<std::string> pauses;
  base::Duration delay{};
  for (int i = 0; i < 10; ++i) {
    delay = acceptRetryDelay(delay);
    pauses.push_back(base::durationText(delay));
  }
  EXPECT_EQ(pauses, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                              "320ms", "640ms", "1s", "1s"}));
  // A zero delay starts the sequence again at 5ms.
  EXPECT_EQ(acceptRetryDelay({}), std::chrono::milliseconds(5));  // after a success
  // The notice joins the nested error texts with ": " and appends the pause.
  EXPECT_EQ(acceptRetryNotice(
                base::Error("accept tcp [::]:8080", base::Error("accept4: too many open files")),
                std::chrono::milliseconds(5)),
            "http: Accept error: accept tcp [::]:8080: accept4: too many open files; retrying in "
            "5ms");
}

// A second server on a port that is already in use gets an error from listen. Calling serve before
// a successful listen also returns an error.
TEST(HttpServerLifetime, ListenFailureIsReturned) {
  Engine engine;
  RunningServer running(engine);
  Server second(engine, ServerOptions{1});
  base::Error err = second.listen("127.0.0.1:" + std::to_string(running.port()));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("listen tcp 127.0.0.1:")) << err.text();
  EXPECT_NE(err.text().find("address already in use"), std::string::npos) << err.text();
  EXPECT_EQ(second.serve().text(), "http: serve before listen");
}

// A fault in the server's own reading, outside any handler, ends only its
// connection: reported as a failing handler that no filter stopped, the
// socket closed, and the next connection on the same worker is served.
TEST(HttpServerLifetime, FailureWhileReadingEndsOnlyThatConnection) {
  StderrCapture err;
  Engine engine;
  engine.get("/wendle/:server/:port/:hash", testHandler);
  // The third argument sees the bytes received. Throwing from it stands for a fault in the
  // server's own reading.
  Server server(engine, ServerOptions{1}, [](std::string_view received) {
    if (received.find("X-Fail:") != std::string_view::npos) {
      throw std::runtime_error("injected read fault");
    }
  });
  // Port 0 lets the system choose a port, and localEndpoint reports it.
  ASSERT_FALSE(server.listen("127.0.0.1:0"));
  // serve blocks, so it runs on its own thread until stop is called.
  std::thread serving([&server] { (void)server.serve(); });

  Client failing(server.localEndpoint().port());
  failing.send("GET /wendle/a/b/echo HTTP/1.1\r\nHost: h\r\nX-Fail: 1\r\n\r\n");
  EXPECT_TRUE(failing.closedByServer());
  const std::string text = err.waitFor(": injected read fault\n");
  EXPECT_NE(text.find(" http: panic serving 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find(": injected read fault\n"), std::string::npos) << text;

  // The fault ended only the failing connection; a new one on the same server is answered.
  Client next(server.localEndpoint().port());
  next.send("GET /wendle/a/b/echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(next.readResponse().ends_with("a|b"));
  server.stop();
  serving.join();
}

// Leaves three connections in different states: one with an unfinished head, one taken over and
// waiting for 6 more bytes, and one idle after its answer. Destroying the server must close all
// three.
TEST(HttpServerLifetime, DestroyingTheServerEndsItsConnections) {
  Engine engine;
  engine.get("/wendle/:server/:port/:hash", testHandler);
  auto running = std::make_unique<RunningServer>(engine);
  Client reading(running->port());
  reading.send("GET /wendle/a/b/echo HTTP/1.1\r\nHost: h\r\n");  // the head never ends
  Client taken(running->port());
  taken.send("GET /wendle/a/b/take HTTP/1.1\r\nHost: h\r\n\r\nextra");  // waits for more
  Client idle(running->port());
  idle.send("GET /wendle/a/b/echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(idle.readResponse().ends_with("a|b"));
  running.reset();
  EXPECT_TRUE(reading.closedByServer());
  EXPECT_TRUE(taken.closedByServer());
  EXPECT_TRUE(idle.closedByServer());
}

}  // namespace
}  // namespace corvane::http
