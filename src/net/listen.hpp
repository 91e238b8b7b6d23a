#pragma once

#include <memory>
#include <string_view>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace corvane::net {

struct ListenResult {
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  base::Error err;
};

// Listens on addr (":8080", ":0", "127.0.0.1:0", "[::1]:0"). An empty host
// listens on all interfaces, IPv4 and IPv6 on one socket where the system
// has IPv6, else on IPv4 alone. The address may be reused at once after a
// restart. Failures as "listen tcp <addr>: bind: address already in use", or
// "listen tcp: <cause>" when addr itself is unusable. Resolving a host name
// here blocks; it is meant for start-up.
ListenResult listen(asio::io_context& ctx, std::string_view addr);

// "accept tcp <local>: accept4: <text>", or the closed-connection cause when
// the acceptor was closed.
base::Error acceptError(const asio::ip::tcp::endpoint& local, std::error_code ec);

// Whether a failed accept may succeed when tried again later: descriptors,
// buffers or memory ran out for a moment, or the connection went away before
// it was taken.
bool isTemporaryAcceptError(std::error_code ec);

}  // namespace corvane::net
