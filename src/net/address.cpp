#include "net/address.hpp"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <asio/error.hpp>

#include "base/ascii.hpp"

#include "net/errors.hpp"

namespace corvane::net {
namespace {

bool holdsControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

HostPort malformed(std::string_view addr, std::string_view why) {
  return HostPort{{}, {}, addressError(addr, why)};
}

// A decimal port, optionally signed; nullopt when the text is not a number
// and so names a service. Huge numbers saturate so that they are reported
// as invalid rather than wrapping into range.
std::optional<std::int64_t> decimalPort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  constexpr std::int64_t kSaturated = std::int64_t{1} << 30;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n < kSaturated) n = n * 10 + (c - '0');
  }
  if (n > kSaturated) n = kSaturated;
  return negative ? -n : n;
}

// The TCP port of a service in the system's services list. The list is read
// through a C string, so a name with a NUL (or any other control byte, which
// no service name holds) names no service at all.
std::optional<int> servicePort(const std::string& name) {
  if (holdsControlByte(name)) return std::nullopt;
  std::vector<char> scratch(1024);
  for (;;) {
    servent entry{};
    servent* found = nullptr;
    int rc = ::getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found);
    if (rc == ERANGE && scratch.size() < (1u << 20)) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return ntohs(static_cast<std::uint16_t>(found->s_port));
  }
}

// The resolver library's own text for a getaddrinfo failure, in lower case;
// Asio's texts for these codes are its own wording, not the system's.
std::string resolverText(int code) {
  return base::lowerAscii(::gai_strerror(code));
}

}  // namespace

bool isHostText(std::string_view host) {
  return !holdsControlByte(host);
}

HostPort splitHostPort(std::string_view addr) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return malformed(addr, kMissingPort);

  std::string_view host;
  std::size_t openAfter = 0;   // a '[' may appear only before this position
  std::size_t closeAfter = 0;  // a ']' may appear only before this position
  if (addr.front() == '[') {
    const std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return malformed(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return malformed(addr, kMissingPort);
    if (end + 1 != colon) {
      return malformed(addr, addr[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = addr.substr(1, end - 1);
    openAfter = 1;
    closeAfter = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return malformed(addr, kTooManyColons);
  }
  if (addr.find('[', openAfter) != std::string_view::npos) {
    return malformed(addr, "unexpected '[' in address");
  }
  if (addr.find(']', closeAfter) != std::string_view::npos) {
    return malformed(addr, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1)), {}};
}

PortNumber lookupPort(std::string_view port) {
  std::optional<std::int64_t> number = decimalPort(port);
  if (!number) {
    std::optional<int> known = servicePort(std::string(port));
    if (!known) {
      return PortNumber{0,
                        lookupError("tcp/" + std::string(port), "", base::Error("unknown port"))};
    }
    number = *known;
  }
  if (*number < 0 || *number > 65535) return PortNumber{0, addressError(port, "invalid port")};
  return PortNumber{static_cast<std::uint16_t>(*number), {}};
}

base::Error hostLookupError(std::string_view host, std::error_code ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) {
    return lookupError(host, "", errNoSuchHost());
  }
  if (ec == asio::error::host_not_found_try_again) {
    return lookupError(host, "", base::Error(resolverText(EAI_AGAIN)));
  }
  if (ec == asio::error::no_recovery) {
    return lookupError(host, "", base::Error(resolverText(EAI_FAIL)));
  }
  return lookupError(host, "", base::Error(systemText(ec)));
}

}  // namespace corvane::net
