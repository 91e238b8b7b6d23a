/*
 * Runs handleRelayRequest against a real loopback TCP connection and checks what it prints,
 * records and sends. handle() builds the connection, wraps the accepted end in LoopbackExchange,
 * and runs the handler and a reader for the viewer's end on one io_context until both finish. It
 * then returns the viewer's bytes, the context's log path, and the statuses and hijacks the
 * exchange saw. SetUp must fill the shared invocation and create a fresh OpenConnects before any
 * handle() call, because the handler reads both. TearDown resets both so that no record or print
 * capture outlives a test.
 */
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "corvane/corvane.hpp"
#include "http/context.hpp"
#include "net/tcp_conn.hpp"

namespace corvane {
namespace {

using asio::ip::tcp;

// The server's side of one request: hands over the accepted end of a real
// loopback connection, and records whatever the handler tried to answer
// through the HTTP layer instead.
class LoopbackExchange final : public http::Exchange {
 public:
  explicit LoopbackExchange(std::shared_ptr<net::TcpConn> conn) : conn_(std::move(conn)) {}

  // Records only the status and drops headers and body, reporting success, so an answer given
  // through the HTTP layer never reaches the viewer's socket; only bytes written after hijack do.
  asio::awaitable<base::Error> writeResponse(int status, std::span<const http::Header>,
                                             std::string_view) override {
    statuses.push_back(status);
    co_return base::Error();
  }
  // Moves the connection out, leaving conn_ empty; from then on the handler owns the socket and
  // decides when it closes.
  http::Hijacked hijack() override {
    ++hijacks;
    return http::Hijacked{std::move(conn_), ""};
  }

  // Ends the connection the way the server would after a request that
  // kept it: here simply closed, so that the viewer's end sees its end.
  void closeUnused() {
    // After a hijack conn_ is empty and this does nothing; otherwise it is the close that lets the
    // viewer's read end. The close result is ignored.
    if (conn_) (void)conn_->close();
  }

  // Each status passed to writeResponse, in call order.
  std::vector<int> statuses;
  int hijacks = 0;

 private:
  // The only owner left once handle() drops its own pointer.
  std::shared_ptr<net::TcpConn> conn_;
};

class RelayHandler : public ::testing::Test {
 protected:
  // Used both as args[1] and as invocation.key, so requestHash with it matches what the handler
  // expects.
  static constexpr const char* kKey = "sharedky";

  void SetUp() override {
    // A fresh registry per test; the handler records targets here, so a record from one test
    // cannot leak into the next.
    OpenConnects = std::make_unique<LIST>();
    // args[0] is the program and args[1] the key; the printed argument line leaves the key out,
    // giving "[corvane extra]\n".
    invocation.args = {"corvane", kKey, "extra"};
    invocation.key = kKey;
    // Captures this, which is why TearDown clears invocation before the fixture goes away.
    invocation.print = [this](std::string_view text) { prints.emplace_back(text); };
  }
  void TearDown() override {
    invocation = Invocation{};
    OpenConnects.reset();
  }

  static http::Request routeRequest(const std::string& server, const std::string& port,
                                    const std::string& hash) {
    http::Request req;
    req.method = "GET";
    req.path = "/wendle/" + server + "/" + port + "/" + hash;
    req.rawPath = req.path;
    req.target = req.path;
    req.proto = "HTTP/1.1";
    req.headers.push_back({"Host", "gateway.test"});
    req.remoteAddr = "127.0.0.1:40000";
    return req;
  }

  struct Outcome {
    std::string viewerReceived;  // everything up to the close
    std::optional<std::string> logPath;
    std::vector<int> statuses;
    int hijacks = 0;
  };

  // Runs the handler for req with a real connection behind it and collects
  // what the viewer's end received until the connection closed.
  Outcome handle(http::Request req, const std::string& server, const std::string& port,
                 const std::string& hash) {
    asio::io_context io;
    // Port 0 takes a free ephemeral port. The synchronous connect completes against the listen
    // backlog, so the accept right after it does not block.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket viewer(io);
    viewer.connect(acceptor.local_endpoint());
    auto conn = std::make_shared<net::TcpConn>(acceptor.accept());
    LoopbackExchange exchange(conn);
    // Leaves the exchange as sole owner, so the socket closes only through closeUnused or the
    // handler's hijacked copy.
    conn.reset();

    http::Context ctx(req, exchange);
    ctx.setParams({{"server", server}, {"port", port}, {"hash", hash}});
    Outcome out;
    bool handled = false;
    // Rethrowing makes a handler exception leave io.run and fail the test. Without closeUnused, a
    // request that never hijacked would leave the reader waiting for ever.
    asio::co_spawn(io, handleRelayRequest(ctx), [&](std::exception_ptr e) {
      handled = true;
      if (e) std::rethrow_exception(e);
      exchange.closeUnused();
    });
    // async_read into a dynamic buffer keeps reading until an error, normally end of stream. The
    // error is ignored and whatever arrived is kept.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::string data;
          auto [ec, n] =
              co_await asio::async_read(viewer, asio::dynamic_buffer(data),
                                        asio::experimental::as_tuple(asio::use_awaitable));
          (void)ec;
          (void)n;
          out.viewerReceived = data;
        },
        asio::detached);
    // Returns once the handler and the reader have both finished.
    io.run();
    EXPECT_TRUE(handled);
    // Read after the handler ends; the hash segment shows as "*".
    out.logPath = ctx.logPath();
    out.statuses = exchange.statuses;
    out.hijacks = exchange.hijacks;
    return out;
  }

  std::vector<std::string> prints;
};

// A hash made with "otherkey" cannot match kKey, so the handler prints the argument line, neither
// hijacks nor records, and answers nothing itself.
TEST_F(RelayHandler, MismatchPrintsOnlyTheArgumentListAndMakesNoRecord) {
  const std::string wrong = requestHash("127.0.0.1", "5901", "otherkey");
  Outcome out = handle(routeRequest("127.0.0.1", "5901", wrong), "127.0.0.1", "5901", wrong);
  EXPECT_EQ(prints, std::vector<std::string>{"[corvane extra]\n"});
  EXPECT_EQ(out.hijacks, 0);
  EXPECT_TRUE(out.statuses.empty());  // the HTTP layer answers the empty 200
  EXPECT_TRUE(OpenConnects->List.empty());
  EXPECT_EQ(out.logPath, "/wendle/127.0.0.1/5901/*");
}

// The record comes before the handshake, so a refused handshake keeps it.
TEST_F(RelayHandler, RefusedForWantOfOriginKeepsTheRecord) {
  const std::string hash = requestHash("127.0.0.1", "5901", kKey);
  http::Request req = routeRequest("127.0.0.1", "5901", hash);
  // A well-formed upgrade with no Origin header: the handshake is refused, and the 403 is written
  // raw on the hijacked connection rather than through writeResponse.
  req.headers.push_back({"Upgrade", "websocket"});
  req.headers.push_back({"Connection", "Upgrade"});
  req.headers.push_back({"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="});
  req.headers.push_back({"Sec-WebSocket-Version", "13"});

  Outcome out = handle(req, "127.0.0.1", "5901", hash);
  EXPECT_EQ(out.viewerReceived, "HTTP/1.1 403 Forbidden\r\n\r\n");
  EXPECT_EQ(prints, (std::vector<std::string>{"[corvane extra]\n", "127.0.0.15901"}));
  EXPECT_EQ(out.hijacks, 1);
  EXPECT_TRUE(out.statuses.empty());
  ASSERT_EQ(OpenConnects->List.size(), 1u);
  // Stored under server and port joined by a colon.
  std::shared_ptr<wendle::Proxy> record = OpenConnects->List.at("127.0.0.1:5901");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(out.logPath, "/wendle/127.0.0.1/5901/*");

  // The next matching request for the target finds that same record.
  handle(req, "127.0.0.1", "5901", hash);
  // The second request reuses the record: the count stays 1 and the pointer is the same.
  ASSERT_EQ(OpenConnects->List.size(), 1u);
  EXPECT_EQ(OpenConnects->List.at("127.0.0.1:5901"), record);
}

// Empty server and port still match a hash built from them. The record key becomes ":", the print
// is "", and the log path has three slashes in a row.
TEST_F(RelayHandler, PlainGetWithMatchingHashIsNotWebSocket) {
  const std::string hash = requestHash("", "", kKey);
  Outcome out = handle(routeRequest("", "", hash), "", "", hash);
  EXPECT_EQ(out.viewerReceived, "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol");
  EXPECT_EQ(prints, (std::vector<std::string>{"[corvane extra]\n", ""}));
  EXPECT_EQ(OpenConnects->List.count(":"), 1u);
  EXPECT_EQ(out.logPath, "/wendle///*");
}

// An empty key argument is used as given: the hash covers only "h1" and the suffix, and the
// printed list drops the empty key entry.
TEST_F(RelayHandler, EmptyKeyArgumentHashesWithoutAKey) {
  invocation.args = {"corvane", "", "a", "b"};
  invocation.key = "";
  const std::string hash = requestHash("h", "1", "");
  ASSERT_EQ(hash, GetMD5Hash("h1" + std::string(hashSuffix)));
  Outcome out = handle(routeRequest("h", "1", hash), "h", "1", hash);
  EXPECT_EQ(prints, (std::vector<std::string>{"[corvane a b]\n", "h1"}));
  EXPECT_EQ(out.hijacks, 1);
}

}  // namespace
}  // namespace corvane
