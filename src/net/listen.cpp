#include "net/listen.hpp"

#include <cerrno>
#include <string>

#include <asio/ip/v6_only.hpp>

#include "net/address.hpp"
#include "net/errors.hpp"

namespace corvane::net {
namespace {

using asio::ip::tcp;

struct ListenAddress {
  tcp::endpoint endpoint;
  std::string text;      // how failures name it
  bool anyHost = false;  // no host given: all interfaces
  base::Error err;
};

// Where to listen for host and port. Of a host name's addresses the first
// IPv4 one is taken, since a wildcard IPv6 socket is not what a name means.
ListenAddress listenAddressFor(asio::io_context& ctx, const std::string& host, std::uint16_t port) {
  if (host.empty()) {
    return ListenAddress{
        tcp::endpoint(asio::ip::address_v6::any(), port), ":" + std::to_string(port), true, {}};
  }
  std::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    tcp::endpoint ep(literal, port);
    return ListenAddress{ep, addressText(ep), false, {}};
  }
  tcp::resolver resolver(ctx);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return ListenAddress{{}, {}, false, hostLookupError(host, ec)};
  if (results.empty()) return ListenAddress{{}, {}, false, lookupError(host, "", errNoSuchHost())};
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
  }
  return ListenAddress{chosen, addressText(chosen), false, {}};
}

// Standalone Asio reports system errors in a category of its own, so an errno
// is recognised in either category.
bool isErrno(std::error_code ec) {
  return ec.category() == std::system_category() ||
         ec.category() == asio::error::get_system_category();
}

bool noIpv6(std::error_code ec) {
  return ec == asio::error::address_family_not_supported ||
         (isErrno(ec) && ec.value() == EPROTONOSUPPORT);
}

// Opens the acceptor's socket; a wildcard listen falls back to IPv4 alone on
// a system without IPv6.
std::error_code openSocket(tcp::acceptor& acceptor, ListenAddress& where) {
  std::error_code ec;
  acceptor.open(where.endpoint.protocol(), ec);
  if (ec && where.anyHost && noIpv6(ec)) {
    where.endpoint = tcp::endpoint(asio::ip::address_v4::any(), where.endpoint.port());
    acceptor.open(tcp::v4(), ec);
  }
  return ec;
}

}  // namespace

ListenResult listen(asio::io_context& ctx, std::string_view addrView) {
  const std::string addr(addrView);
  HostPort parts = splitHostPort(addr);
  if (parts.err) return ListenResult{nullptr, opError("listen", "", "", parts.err)};
  PortNumber port = lookupPort(parts.port);
  if (port.err) return ListenResult{nullptr, opError("listen", "", "", port.err)};
  ListenAddress where = listenAddressFor(ctx, parts.host, port.port);
  if (where.err) return ListenResult{nullptr, opError("listen", "", "", where.err)};

  auto acceptor = std::make_unique<tcp::acceptor>(ctx);
  auto fail = [&](std::string_view call, std::error_code ec) {
    return ListenResult{nullptr, opError("listen", "", where.text, syscallError(call, ec))};
  };
  if (std::error_code ec = openSocket(*acceptor, where)) return fail("socket", ec);
  std::error_code ec;
  if (where.endpoint.address().is_v6() && where.anyHost) {
    acceptor->set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt", ec);
  }
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor->bind(where.endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor->listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return ListenResult{std::move(acceptor), {}};
}

base::Error acceptError(const tcp::endpoint& local, std::error_code ec) {
  base::Error cause = isClosedError(ec) ? errClosed() : syscallError("accept4", ec);
  return opError("accept", "", addressText(local), std::move(cause));
}

bool isTemporaryAcceptError(std::error_code ec) {
  if (!isErrno(ec)) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace corvane::net
