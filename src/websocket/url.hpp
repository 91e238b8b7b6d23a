#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

// The request-URI grammar the opening handshake checks its location and the
// viewer's Origin against, and the printed form of what it accepts.
namespace corvane::websocket {

// A parsed request URI. The pieces keep their escaped form, as received;
// only the scheme is lowered.
struct Url {
  std::string scheme;    // "" for "*" and for an absolute path
  std::string opaque;    // the rest of "mailto:x" (no "//", no "/")
  std::string userinfo;  // before "@" in the authority
  bool hasUserinfo = false;
  bool hasAuthority = false;  // the rest began with "//"
  std::string host;           // host and ":port" as written
  std::string path;           // escaped form
  std::string rawQuery;       // after the first "?"
  bool hasQuery = false;

  // The standard printed form: "http://example.com:8080" for a usual origin.
  std::string text() const;
};

struct UrlResult {
  Url url;
  base::Error err;  // `parse "<text>": <reason>`
};

// Parses `text` as an HTTP request target: "*", an absolute path, or an
// absolute URI (scheme ":" rest). Fragments are not split off: a request
// target carries none.
UrlResult parseRequestUri(std::string_view text);

// `text` in double quotes: backslash, double quote and control characters
// escaped (\n, \t, \x01, ...), bytes that are not UTF-8 as \xNN.
std::string quoted(std::string_view text);

}  // namespace corvane::websocket
