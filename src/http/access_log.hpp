#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "http/context.hpp"

// The access-logging filter: one line per request that reaches routing,
// written when the request's handling has returned. The line's method,
// path and query show no link hash (http/redact.hpp).
namespace corvane::http {

struct AccessLogOptions {
  // Receives each whole line; standard output (one write per line) when
  // empty.
  std::function<void(std::string_view)> write;
  // Colour sequences on or off; when unset, decided once as the filter is
  // built: on only when standard output is a terminal and TERM is not "dumb".
  std::optional<bool> colour;
};

Handler accessLog(AccessLogOptions options = {});

// What one line shows.
struct AccessLogEntry {
  std::chrono::system_clock::time_point end;
  int status = 200;
  base::Duration latency{};
  std::string clientIp;
  std::string method;
  std::string path;  // the path text with "?" and the raw query when there is one
  std::vector<std::string> errors;
};

std::string accessLogLine(const AccessLogEntry& entry, bool colour);

// Whether standard output is a terminal and TERM is not exactly "dumb".
bool terminalWantsColour();

// The latency as the line shows it: cut to whole seconds when it is longer
// than one minute.
std::string latencyText(base::Duration latency);

// The IP address of "ip:port" or "[ip]:port" in its standard text form:
// dotted for IPv4 (also IPv4-mapped IPv6), RFC 5952 for IPv6; empty when it
// is no plain IP address (an IPv6 address with a zone, for one).
std::string clientIp(std::string_view remoteAddr);

// A double-quoted text with escapes for quotes, backslashes, control bytes,
// bytes that are not UTF-8 and characters that are not printable.
std::string quotedText(std::string_view text);

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool isPrintable(char32_t c);

}  // namespace corvane::http
