#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "net/run.hpp"
#include "net/tcp_conn.hpp"

namespace corvane::net {
namespace {

using ClosedTest = testing::Loop;

// Only our own close reads as a closed connection (a text the relay leaves
// out of its log); a descriptor closed behind the connection's back is a
// fault, and its failures must say so.
TEST_F(ClosedTest, BadDescriptorIsNoCloseOfOurs) {
  run([]() -> asio::awaitable<void> {
    testing::ConnectedPair p = co_await testing::connectedPair();
    TcpConn& conn = *p.conn;
    const std::string addrs = " tcp " + conn.localAddr() + "->" + conn.remoteAddr() + ": ";
    std::array<char, 16> buf{};

    // A duplicate keeps the socket, so that the number can be given back
    // before anything else takes it.
    const int keep = ::dup(p.connFd);
    EXPECT_GE(keep, 0);
    if (keep < 0) co_return;
    EXPECT_EQ(::close(p.connFd), 0);
    base::IoResult tried = conn.tryRead(buf);
    base::IoResult waited = co_await conn.read(buf);
    base::IoResult wrote = co_await conn.write(std::span<const char>("abc", 3));
    EXPECT_EQ(::dup2(keep, p.connFd), p.connFd);
    ::close(keep);

    EXPECT_EQ(tried.err.text(), "read" + addrs + "read: bad file descriptor");
    EXPECT_EQ(waited.err.text(), "read" + addrs + "read: bad file descriptor");
    EXPECT_EQ(wrote.err.text(), "write" + addrs + "write: bad file descriptor");
    EXPECT_FALSE(conn.closed());

    EXPECT_FALSE(conn.close());
    base::IoResult afterClose = co_await conn.read(buf);
    EXPECT_EQ(afterClose.err.text(), "read" + addrs + "use of closed network connection");
  }());
}

}  // namespace
}  // namespace corvane::net
