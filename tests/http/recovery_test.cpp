/*
 * Checks the recovery filter in front of a handler that fails in a chosen way, reading back the
 * status, what reached FakeExchange and the reports written into a list. Ordinary failures get an
 * empty 500 and a report with a stack trace. Broken connections leave the response alone, record
 * the error on the Context and report the request head with secrets hidden. isBrokenConnection and
 * requestHeadText, which drive that split, are checked directly.
 */
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "fake_exchange.hpp"
#include "http/parser.hpp"
#include "http/recovery.hpp"
#include "http/router.hpp"

namespace corvane::http {
namespace {

using testing::FakeExchange;
using testing::runToEnd;

// The recovery filter in front of a handler that fails in a chosen way.
class HttpRecoveryFilter : public ::testing::Test {
 protected:
  // Builds a fresh engine per call; parsed and ctx stay as members so tests can inspect the
  // context after serve returns.
  void serve(std::function<void(Context&)> fail,
             const std::string& head = "GET /wendle/a/b/c HTTP/1.1\r\nHost: h\r\n\r\n") {
    Engine engine;
    engine.use(recovery({.write = [this](std::string_view r) { reports.emplace_back(r); }}));
    engine.get("/wendle/:server/:port/:hash", [fail](Context& ctx) -> asio::awaitable<void> {
      fail(ctx);
      co_return;
    });
    parsed = parseHead(head);
    ctx = std::make_unique<Context>(parsed.request, exchange);
    runToEnd(engine.serve(*ctx));
  }

  ParsedHead parsed;
  FakeExchange exchange;
  std::unique_ptr<Context> ctx;
  std::vector<std::string> reports;
};

TEST_F(HttpRecoveryFilter, AnswersAFailureWith500AndReportsIt) {
  serve([](Context&) { throw std::runtime_error("handler failed"); });
  EXPECT_EQ(ctx->status(), 500);
  ASSERT_EQ(exchange.writes.size(), 1u);
  EXPECT_EQ(exchange.writes[0].status, 500);
  EXPECT_TRUE(exchange.writes[0].headers.empty());
  EXPECT_EQ(exchange.writes[0].body, "");

  ASSERT_EQ(reports.size(), 1u);
  const std::string& r = reports[0];
  // "\n\n" ESC[31m "2006/01/02 15:04:05 [Recovery] 2006/01/02 - 15:04:05 panic recovered:\n"
  ASSERT_GT(r.size(), 80u);
  // 2 newlines plus the 5-byte escape give 7, a 19-character time gives 26, then the 12-byte tag,
  // a ten-character date ending at 48, and the clock ending at 59.
  EXPECT_EQ(r.substr(0, 7), "\n\n\x1b[31m");
  EXPECT_EQ(r.substr(26, 12), " [Recovery] ");
  EXPECT_EQ(r.substr(48, 3), " - ");
  EXPECT_EQ(r.substr(59, 33), " panic recovered:\nhandler failed\n");
  EXPECT_TRUE(r.ends_with(": ???\n\x1b[0m\n")) << r;
  // Every trace entry is "<module>:0 (0x<address>)" and a function line.
  std::string trace = r.substr(92, r.size() - 92 - 5);
  ASSERT_FALSE(trace.empty());
  for (std::size_t at = 0; at < trace.size();) {
    std::size_t lf = trace.find('\n', at);
    std::string entry = trace.substr(at, lf - at);
    EXPECT_NE(entry.find(":0 (0x"), std::string::npos) << entry;
    EXPECT_TRUE(entry.ends_with(")")) << entry;
    std::size_t lf2 = trace.find('\n', lf + 1);
    std::string function = trace.substr(lf + 1, lf2 - lf - 1);
    EXPECT_TRUE(function.starts_with("\t") && function.ends_with(": ???")) << function;
    at = lf2 + 1;
  }
}

TEST_F(HttpRecoveryFilter, WritesNothingAfterTakeOverOrAnswer) {
  serve([](Context& ctx) {
    ctx.hijack();
    throw std::logic_error("late");
  });
  // After a takeover the status still becomes 500, but nothing is written and the failure is still
  // reported.
  EXPECT_EQ(ctx->status(), 500);
  EXPECT_TRUE(exchange.writes.empty());
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(HttpRecoveryFilter, BrokenConnectionIsRecordedWithTheRequestHead) {
  serve([](Context&) { throw std::system_error(ECONNRESET, std::system_category(), "read"); },
        "GET /wendle/a/b/c?x=1 HTTP/1.1\r\nzeta: last\r\nHost: example:80\r\n"
        "authorization: Bearer t\r\nAccept: */*\r\nAccept: again\r\n\r\n");
  // A reset connection leaves the status at 200, writes nothing, and records the error on the
  // context.
  EXPECT_EQ(ctx->status(), 200);
  EXPECT_TRUE(exchange.writes.empty());
  EXPECT_EQ(ctx->errors(), (std::vector<std::string>{"read: Connection reset by peer"}));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].substr(0, 7), "\n\n\x1b[31m");
  // No tag or trace here: the message, then the head with Host first, the other names capitalised
  // and sorted, repeated Accept lines in order, and the Authorization value shown as *.
  EXPECT_EQ(reports[0].substr(26),
            " read: Connection reset by peer\nGET /wendle/a/b/c?x=1 HTTP/1.1\r\nHost: "
            "example:80\r\nAccept: */*\r\nAccept: again\r\nAuthorization: *\r\nZeta: "
            "last\r\n\r\n\x1b[0m\n");
}

TEST(HttpBrokenConnection, IsANetworkFailureNamingPipeOrReset) {
  auto failure = [](auto e) { return std::make_exception_ptr(e); };
  // EPIPE and a NetworkError whose cause says broken pipe count; a closed connection, a timeout, a
  // plain runtime_error and a non-exception do not.
  EXPECT_TRUE(
      isBrokenConnection(failure(std::system_error(EPIPE, std::system_category(), "write"))));
  EXPECT_TRUE(isBrokenConnection(failure(NetworkError(base::Error(
      "write tcp 127.0.0.1:8080->127.0.0.1:4000", base::Error("write: broken pipe"))))));
  EXPECT_FALSE(isBrokenConnection(failure(NetworkError(
      base::Error("read tcp a->b", base::Error("use of closed network connection"))))));
  EXPECT_FALSE(
      isBrokenConnection(failure(std::system_error(ETIMEDOUT, std::system_category(), "read"))));
  // The words alone do not make a network failure.
  EXPECT_FALSE(isBrokenConnection(failure(std::runtime_error("broken pipe"))));
  EXPECT_FALSE(isBrokenConnection(std::make_exception_ptr(42)));
  EXPECT_EQ(base::failureText(std::make_exception_ptr(42)), "unknown exception");
}

TEST(HttpRequestHeadText, LeavesOutAnEmptyHost) {
  ParsedHead h = parseHead("GET / HTTP/1.0\r\nHost:\r\nX-Y: z\r\n\r\n");
  // The empty Host line is left out, and the given path fills the request line.
  EXPECT_EQ(requestHeadText(h.request, "/"), "GET / HTTP/1.0\r\nX-Y: z\r\n\r\n");
}

TEST_F(HttpRecoveryFilter, BrokenConnectionReportKeepsTheLogPathsSecret) {
  serve(
      [](Context& ctx) {
        ctx.setLogPath("/wendle/a/b/*");
        throw std::system_error(EPIPE, std::system_category(), "write");
      },
      "GET /wendle/a/b/secret?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].find("secret"), std::string::npos) << reports[0];
  // The handler's log path replaces the real path in the reported head; the query stays.
  EXPECT_NE(reports[0].find("\nGET /wendle/a/b/*?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"),
            std::string::npos)
      << reports[0];
}

}  // namespace
}  // namespace corvane::http
