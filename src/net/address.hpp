#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

// Taking a "host:port" text apart, shared by the dialler and the listener.
namespace corvane::net {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;  // the text after the last colon, possibly empty
  base::Error err;   // "address <addr>: missing port in address", ...
};

// Splits addr at its last colon; an IPv6 host must stand in brackets.
HostPort splitHostPort(std::string_view addr);

struct PortNumber {
  std::uint16_t port = 0;
  base::Error err;
};

// Whether host can name a host at all. No host name and no address literal
// holds an ASCII control byte (NUL to US, and DEL). The NUL matters most:
// the address parser and the system's resolver read C strings, which end at
// it, so "127.0.0.1\0.example" would reach 127.0.0.1. The other control
// bytes could only travel on into a query to a name server.
bool isHostText(std::string_view host);

// A decimal port ("5901", "+80", "" for 0) or a TCP service name from the
// system's services list ("http"). Numbers outside 0..65535 give
// "address <port>: invalid port"; an unknown name gives
// "lookup tcp/<name>: unknown port", as does a name with a control byte.
PortNumber lookupPort(std::string_view port);

// "lookup <host>: <why>" for a failed host-name resolution: "no such host"
// for a name that does not exist, else the resolver's own text in lower case.
base::Error hostLookupError(std::string_view host, std::error_code ec);

}  // namespace corvane::net
