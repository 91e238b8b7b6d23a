/*
 * Tests dial, which turns an address text and a time limit into a connection or an error, against
 * two loopback sockets owned by the fixture on its loop ctx_. A table of failing addresses checks
 * each error's exact text, with port placeholders filled in from the fixture's sockets. The
 * remaining cases check a successful connection's options and addresses, an empty host, name
 * resolution, bracketed IPv6, an address text that is gone before the dial runs, and that failed
 * dials leave no descriptor or timer behind.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <asio/ip/v6_only.hpp>

#include "net/errors.hpp"
#include "net/run.hpp"
#include "net/tcp_conn.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using asio::ip::tcp;

// Searches again just after the inserted text, so text inside a replacement is never rescanned;
// e.g. "{refused}:{refused}" with "5" becomes "5:5".
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Loopback ports for the cases: one that listens, and one that is bound but
// not listening, so connecting to it is refused and no one else can take it.
class DialTest : public testing::Loop {
 protected:
  // Port 0 lets the system choose each port. The acceptor constructor also binds and listens,
  // while closed_ is only opened and bound, so its port stays reserved but is never listening.
  DialTest() : listening_(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), closed_(ctx_) {
    closed_.open(tcp::v4());
    closed_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }

  std::string listeningPort() const { return std::to_string(listening_.local_endpoint().port()); }
  std::string refusedPort() const { return std::to_string(closed_.local_endpoint().port()); }

  std::string fill(const std::string& pattern) const {
    return replaceAll(replaceAll(pattern, "{listening}", listeningPort()), "{refused}",
                      refusedPort());
  }

  // Runs one dial to completion on the fixture's loop. The limit is passed unchanged: the table
  // shows that zero means no deadline and that a negative limit times out.
  DialResult dialNow(const std::string& addr, base::Duration limit) {
    return run(dial(addr, limit));
  }

  tcp::acceptor listening_;
  tcp::socket closed_;
};

// One table row: name becomes the instance's suffix, addr and want may hold the {listening} and
// {refused} placeholders, and limit is the dial's time limit.
struct DialFailure {
  std::string name;
  std::string addr;
  base::Duration limit;
  std::string want;
};

class DialFailures : public DialTest, public ::testing::WithParamInterface<DialFailure> {};

// A failing dial must give no connection and exactly the expected text, with placeholders filled
// the same way as in the address.
TEST_P(DialFailures, ReportTheSystemsText) {
  DialResult r = dialNow(fill(GetParam().addr), GetParam().limit);
  EXPECT_EQ(r.conn, nullptr);
  EXPECT_EQ(r.err.text(), fill(GetParam().want));
}

// Address-shape errors carry no endpoint in their prefix ("dial tcp: ..."), while refused and
// timed-out attempts name the address as it was given, even with an empty host. The NUL rows use
// the s literal so that each std::string keeps the bytes after the NUL, which a plain const char*
// would drop. The final lambda names each instance after its row, so names must be unique valid
// test names.
INSTANTIATE_TEST_SUITE_P(
    Table, DialFailures,
    ::testing::Values(
        DialFailure{"MissingPort", "1.2.3.4", 5s,
                    "dial tcp: address 1.2.3.4: missing port in address"},
        DialFailure{"Empty", "", 5s, "dial tcp: missing port in address"},
        DialFailure{"Ipv6WithoutBrackets", "::1:5901", 5s,
                    "dial tcp: address ::1:5901: too many colons in address"},
        DialFailure{"PortOutOfRange", "127.0.0.1:99999", 5s,
                    "dial tcp: address 99999: invalid port"},
        DialFailure{"NegativePort", "127.0.0.1:-1", 5s, "dial tcp: address -1: invalid port"},
        DialFailure{"UnknownService", "127.0.0.1:nosuchsvc", 5s,
                    "dial tcp: lookup tcp/nosuchsvc: unknown port"},
        // An address that cannot be used is reported even when no time is left.
        DialFailure{"MissingPortBeatsDeadline", "1.2.3.4", 1ns,
                    "dial tcp: address 1.2.3.4: missing port in address"},
        DialFailure{"Refused", "127.0.0.1:{refused}", 5s,
                    "dial tcp 127.0.0.1:{refused}: connect: connection refused"},
        DialFailure{"RefusedWithoutHost", ":{refused}", 5s,
                    "dial tcp :{refused}: connect: connection refused"},
        DialFailure{"RefusedWithoutDeadline", "127.0.0.1:{refused}", base::Duration::zero(),
                    "dial tcp 127.0.0.1:{refused}: connect: connection refused"},
        // The deadline passes before the attempt, however fast loopback is.
        DialFailure{"OneNanosecond", "127.0.0.1:{listening}", 1ns,
                    "dial tcp 127.0.0.1:{listening}: i/o timeout"},
        DialFailure{"NegativeLimit", "127.0.0.1:{listening}", -1ns,
                    "dial tcp 127.0.0.1:{listening}: i/o timeout"},
        DialFailure{"OneNanosecondWithoutHost", ":{listening}", 1ns,
                    "dial tcp :{listening}: i/o timeout"},
        DialFailure{"DeadlineBeforeLookup", "localhost:{listening}", 1ns,
                    "dial tcp: lookup localhost: i/o timeout"},
        // The address parser and the resolver read C strings: were a host or
        // a service name cut at a NUL, these would reach the listening port
        // (or port 80) instead of failing.
        DialFailure{"NulAfterIpLiteral", "127.0.0.1\0.allowed.example:{listening}"s, 5s,
                    "dial tcp: lookup 127.0.0.1\0.allowed.example: no such host"s},
        DialFailure{"NulEndsIpLiteral", "127.0.0.1\0:{listening}"s, 5s,
                    "dial tcp: lookup 127.0.0.1\0: no such host"s},
        DialFailure{"NulAfterIpv6Literal", "[::1\0.allowed.example]:{listening}"s, 5s,
                    "dial tcp: lookup ::1\0.allowed.example: no such host"s},
        DialFailure{"NulAfterName", "localhost\0.allowed.example:{listening}"s, 5s,
                    "dial tcp: lookup localhost\0.allowed.example: no such host"s},
        DialFailure{"NulEndsName", "localhost\0:{listening}"s, 5s,
                    "dial tcp: lookup localhost\0: no such host"s},
        DialFailure{"NulAfterPortNumber", "127.0.0.1:{listening}\0x"s, 5s,
                    "dial tcp: lookup tcp/{listening}\0x: unknown port"s},
        DialFailure{"NulEndsPortNumber", "127.0.0.1:{listening}\0"s, 5s,
                    "dial tcp: lookup tcp/{listening}\0: unknown port"s},
        DialFailure{"NulAfterServiceName", "127.0.0.1:http\0.allowed"s, 5s,
                    "dial tcp: lookup tcp/http\0.allowed: unknown port"s},
        DialFailure{"NulEndsServiceName", "127.0.0.1:http\0"s, 5s,
                    "dial tcp: lookup tcp/http\0: unknown port"s}),
    [](const auto& info) { return info.param.name; });

// The peer that accepted the dialled connection, and the connection.
struct Accepted {
  // The dial's result, whether or not it connected.
  DialResult dialled;
  // The socket accepted on the listening side; left empty when the dial failed, because no accept
  // is tried then.
  std::optional<tcp::socket> peer;
};

// Dials before accepting: a loopback connect completes against the listen backlog without a
// waiting accept, and a failed dial never leaves an accept pending on the loop.
asio::awaitable<Accepted> dialAndAccept(tcp::acceptor& acceptor, std::string addr) {
  DialResult r = co_await dial(addr, 5s);
  Accepted a{std::move(r), std::nullopt};
  if (a.dialled.conn) a.peer.emplace(co_await acceptor.async_accept(asio::use_awaitable));
  co_return a;
}

// A successful dial names the address it dialled as remote and, as local, the address the
// accepting side sees; its socket must have TCP_NODELAY and SO_KEEPALIVE set to 1.
TEST_F(DialTest, ConnectsWithNoDelayAndKeepAlive) {
  Accepted a = run(dialAndAccept(listening_, "127.0.0.1:" + listeningPort()));
  // FAIL() returns from the test, so the dereference below never sees a null connection.
  if (!a.dialled.conn) FAIL() << a.dialled.err.text();
  TcpConn& conn = *a.dialled.conn;
  EXPECT_EQ(conn.remoteAddr(), "127.0.0.1:" + listeningPort());
  EXPECT_EQ(conn.localAddr(), addressText(a.peer->remote_endpoint()));
  int fd = testing::descriptorOf(conn);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(testing::intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(testing::intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
}

TEST_F(DialTest, AddressTextOutlivesTheCallThatMadeTheDial) {
  // The dial starts only when it is awaited; the text it was made with is
  // gone by then.
  asio::awaitable<DialResult> later = dial("127.0.0.1:" + listeningPort(), 5s);
  // The temporary string given to dial was destroyed at the end of the statement above, before
  // this first resumes the coroutine.
  DialResult r = run(std::move(later));
  EXPECT_TRUE(r.conn) << r.err.text();
}

TEST_F(DialTest, EmptyHostReachesTheLocalSystem) {
  Accepted a = run(dialAndAccept(listening_, ":" + listeningPort()));
  ASSERT_NE(a.dialled.conn, nullptr) << a.dialled.err.text();
  EXPECT_TRUE(a.peer->is_open());
  // The local address must match what the listener sees as its peer, so the empty host reached
  // this very listener.
  EXPECT_EQ(a.dialled.conn->localAddr(), addressText(a.peer->remote_endpoint()));
}

TEST_F(DialTest, HostNameIsResolved) {
  Accepted a = run(dialAndAccept(listening_, "localhost:" + listeningPort()));
  ASSERT_NE(a.dialled.conn, nullptr) << a.dialled.err.text();
  EXPECT_EQ(a.dialled.conn->remoteAddr(), "127.0.0.1:" + listeningPort());
}

// Each setup step runs only if the one before succeeded, and the error_code overloads let a host
// without IPv6 skip the test instead of throwing.
TEST_F(DialTest, BracketedIpv6DialsIpv6Loopback) {
  std::error_code ec;
  tcp::acceptor v6(ctx_);
  v6.open(tcp::v6(), ec);
  if (!ec) v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (!ec) v6.listen(16, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  const std::string port = std::to_string(v6.local_endpoint().port());
  Accepted a = run(dialAndAccept(v6, "[::1]:" + port));
  ASSERT_NE(a.dialled.conn, nullptr) << a.dialled.err.text();
  // IPv6 remote addresses come back in brackets, in the same form as the dialled text.
  EXPECT_EQ(a.dialled.conn->remoteAddr(), "[::1]:" + port);
}

// Four failing dials per round, twenty rounds: refused by IP, refused with an empty host, refused
// after a name lookup, and timed out after 1ns.
TEST_F(DialTest, FailedDialsLeaveNothingOpenOrPending) {
  // Once, so that lazily made descriptors of the event loop and the resolver
  // exist before counting.
  dialNow("127.0.0.1:" + refusedPort(), 5s);
  dialNow("localhost:" + refusedPort(), 5s);
  // Descriptors the warm-up dials created are already counted here.
  const int before = testing::openDescriptors();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(dialNow("127.0.0.1:" + refusedPort(), 1h).err);
    EXPECT_TRUE(dialNow(":" + refusedPort(), 1h).err);
    EXPECT_TRUE(dialNow("localhost:" + refusedPort(), 1h).err);
    EXPECT_TRUE(dialNow("127.0.0.1:" + listeningPort(), 1ns).err);
  }
  // Equal counts mean every failed attempt closed its socket and released whatever its lookup
  // opened.
  EXPECT_EQ(testing::openDescriptors(), before);
  // The loop ran out of work: no timer of a one-hour limit was left behind.
  EXPECT_FALSE(workLeft());
}

}  // namespace
}  // namespace corvane::net
