/*
 * Builds the TCP layer's failure texts as chains of base::Error, each message wrapping its cause.
 * The op, address and lookup errors put a prefix before a given cause, and syscall errors pair a
 * call name with the system's text. The fixed causes are function-local statics, built once on
 * first use and returned by reference.
 */
#include "net/errors.hpp"

#include <cerrno>

#include "base/ascii.hpp"

namespace corvane::net {
base::Error opError(std::string_view op, std::string_view local, std::string_view remote,
                    base::Error cause) {
  std::string message;
  // The 8 covers " tcp", a space and "->", which are 7 bytes.
  message.reserve(op.size() + local.size() + remote.size() + 8);
  message.append(op).append(" tcp");
  if (!remote.empty()) {
    message += ' ';
    // local is written only together with remote; a local address alone is dropped.
    if (!local.empty()) message.append(local).append("->");
    message.append(remote);
  }
  return base::Error(std::move(message), std::move(cause));
}

base::Error syscallError(std::string_view call, std::error_code ec) {
  return base::Error(std::string(call), base::Error(systemText(ec)));
}

std::string systemText(std::error_code ec) {
  // The system's messages are capitalised ("Connection refused"); our
  // failure texts use them in lower case.
  return base::lowerAscii(ec.message());
}

const base::Error& errClosed() {
  static const base::Error value("use of closed network connection");
  return value;
}

const base::Error& errTimeout() {
  static const base::Error value("i/o timeout");
  return value;
}

base::Error addressError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return base::Error(std::string(why));
  std::string message = "address ";
  message.append(addr);
  return base::Error(std::move(message), base::Error(std::string(why)));
}

base::Error lookupError(std::string_view name, std::string_view server, base::Error cause) {
  std::string message = "lookup ";
  message.append(name);
  if (!server.empty()) message.append(" on ").append(server);
  return base::Error(std::move(message), std::move(cause));
}

const base::Error& errNoSuchHost() {
  static const base::Error value("no such host");
  return value;
}

std::string addressText(const asio::ip::tcp::endpoint& ep) {
  const asio::ip::address addr = ep.address();
  std::string text;
  if (addr.is_v4()) {
    text = addr.to_v4().to_string();
  } else if (addr.to_v6().is_v4_mapped()) {
    text = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  } else {
    // Brackets keep the port's colon apart from the address's own colons, as in [::1]:5901.
    text = "[" + addr.to_v6().to_string() + "]";
  }
  text += ':';
  text += std::to_string(ep.port());
  return text;
}

bool isClosedError(std::error_code ec) {
  return ec == asio::error::operation_aborted;
}

}  // namespace corvane::net
