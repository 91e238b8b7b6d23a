#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "base/error.hpp"

// The one place where the TCP layer's failure texts are built:
//   "<op> tcp[ <local>-><remote> | <remote>]: <cause>"
namespace corvane::net {

// "<op> tcp", then " local->remote" when both are given, " remote" when only
// remote is given, nothing when both are empty; the cause wrapped behind it.
base::Error opError(std::string_view op, std::string_view local, std::string_view remote,
                    base::Error cause);

// "<call>: <system error text in lower case>", e.g. "connect: connection refused".
base::Error syscallError(std::string_view call, std::error_code ec);

// The system's error text for ec in lower case ("connection reset by peer").
std::string systemText(std::error_code ec);

// "use of closed network connection": every operation on a connection that
// this process has closed, also one that was waiting when the close came.
const base::Error& errClosed();

// "i/o timeout": a deadline passed.
const base::Error& errTimeout();

// "127.0.0.1:5901", "[::1]:5901"; an IPv4-mapped IPv6 address prints dotted.
std::string addressText(const asio::ip::tcp::endpoint& ep);

// "address <addr>: <why>", a malformed address ("missing port in address",
// "too many colons in address", "invalid port"); just "<why>" when addr is
// empty.
base::Error addressError(std::string_view addr, std::string_view why);

// "lookup <name>[ on <server>]: <cause>", a failed name or service lookup.
// The name server is named only when it is known; the system's resolver does
// not tell which one answered, so our own lookups pass it empty.
base::Error lookupError(std::string_view name, std::string_view server, base::Error cause);

// "no such host": a name that does not exist.
const base::Error& errNoSuchHost();

// Whether ec is how an operation that was waiting on an acceptor ends when
// we close it: cancelled. (A TcpConn knows that it closed and asks no code.)
// A bad descriptor is not one of them: what we have closed we do not use
// again, so EBADF is a real fault and keeps the system's text.
bool isClosedError(std::error_code ec);

}  // namespace corvane::net
