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

}  // namespace corvane::net
