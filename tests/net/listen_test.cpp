/*
 * Tests listen, which turns an address text into a listening acceptor on the fixture's loop or an
 * error, by dialling each new listener and accepting the connection. Cases cover an empty host
 * listening on both address families, a specific host, a port already in use, unusable addresses,
 * and an acceptor closed while an accept is waiting.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include "net/errors.hpp"
#include "net/listen.hpp"
#include "net/run.hpp"
#include "net/tcp_conn.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

class ListenTest : public testing::Loop {
 protected:
  // Dials addr and accepts the connection on acceptor.
  void expectReachable(tcp::acceptor& acceptor, const std::string& addr) {
    // Capturing by reference is sound because run completes the coroutine before expectReachable
    // returns.
    auto both = [&]() -> asio::awaitable<void> {
      DialResult r = co_await dial(addr, 5s);
      EXPECT_TRUE(r.conn) << addr << ": " << r.err.text();
      if (!r.conn) co_return;
      tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
      // The dialler's local address must equal the peer the acceptor sees, so this accept took the
      // dialled connection.
      EXPECT_EQ(r.conn->localAddr(), addressText(accepted.remote_endpoint()));
    };
    run(both());
  }
};

TEST_F(ListenTest, EmptyHostListensOnIpv4AndIpv6) {
  ListenResult l = listen(ctx_, ":0");
  ASSERT_TRUE(l.acceptor) << l.err.text();
  const std::string port = std::to_string(l.acceptor->local_endpoint().port());
  expectReachable(*l.acceptor, "127.0.0.1:" + port);
  if (l.acceptor->local_endpoint().address().is_v6()) {
    EXPECT_EQ(addressText(l.acceptor->local_endpoint()), "[::]:" + port);
    expectReachable(*l.acceptor, "[::1]:" + port);
  }
}

TEST_F(ListenTest, GivenAddressIsTheOnlyOneListenedOn) {
  ListenResult l = listen(ctx_, "127.0.0.1:0");
  ASSERT_TRUE(l.acceptor) << l.err.text();
  // Bound to IPv4 loopback alone, not to a wildcard.
  EXPECT_EQ(l.acceptor->local_endpoint().address(), asio::ip::address_v4::loopback());
  expectReachable(*l.acceptor, "127.0.0.1:" + std::to_string(l.acceptor->local_endpoint().port()));
}

TEST_F(ListenTest, PortInUseNamesTheAddress) {
  ListenResult first = listen(ctx_, ":0");
  ASSERT_TRUE(first.acceptor) << first.err.text();
  const std::string port = std::to_string(first.acceptor->local_endpoint().port());
  for (const std::string& addr : {":" + port, "127.0.0.1:" + port}) {
    ListenResult again = listen(ctx_, addr);
    EXPECT_FALSE(again.acceptor);
    EXPECT_EQ(again.err.text(), "listen tcp " + addr + ": bind: address already in use");
  }
}

TEST_F(ListenTest, UnusableAddressNamesNoAddress) {
  struct Case {
    const char* addr;
    const char* want;
  };
  // These fail before any bind, so no address follows "listen tcp".
  for (const Case& c : {Case{"8080", "listen tcp: address 8080: missing port in address"},
                        Case{":99999", "listen tcp: address 99999: invalid port"},
                        Case{":nosuchsvc", "listen tcp: lookup tcp/nosuchsvc: unknown port"}}) {
    ListenResult l = listen(ctx_, c.addr);
    EXPECT_FALSE(l.acceptor);
    EXPECT_EQ(l.err.text(), c.want);
  }
}

TEST_F(ListenTest, ClosedAcceptorReportsAClosedConnection) {
  ListenResult l = listen(ctx_, "127.0.0.1:0");
  ASSERT_TRUE(l.acceptor) << l.err.text();
  const tcp::endpoint local = l.acceptor->local_endpoint();
  auto acceptThenClose = [&]() -> asio::awaitable<void> {
    auto closeSoon = [&]() -> asio::awaitable<bool> {
      // Posting yields to the loop once, so the accept is already waiting when the acceptor is
      // closed.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      l.acceptor->close();
      co_return true;
    };
    using namespace asio::experimental::awaitable_operators;
    // as_tuple hands over the accept's error code instead of throwing, and && waits for both
    // operations to finish.
    auto [ec, socket, closed] = co_await (
        l.acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable)) && closeSoon());
    EXPECT_TRUE(closed);
    // The aborted accept is not temporary and reads as a closed connection, naming the acceptor's
    // local endpoint.
    EXPECT_FALSE(isTemporaryAcceptError(ec));
    EXPECT_EQ(acceptError(local, ec).text(),
              "accept tcp 127.0.0.1:" + std::to_string(local.port()) +
                  ": use of closed network connection");
  };
  run(acceptThenClose());
}

}  // namespace
}  // namespace corvane::net
