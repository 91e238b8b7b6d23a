#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http {

struct Header {
  std::string name;   // as received
  std::string value;  // surrounding blanks removed
};

// One parsed request head.
struct Request {
  std::string method;     // as received
  std::string target;     // the request target as received
  std::string rawPath;    // path part of the target, still escaped
  std::string path;       // rawPath percent-decoded
  std::string rawQuery;   // after "?", as received
  bool hasQuery = false;  // the target had a "?" (even with an empty query)
  std::string proto;      // "HTTP/1.1"
  int protoMajor = 1;
  int protoMinor = 1;
  std::vector<Header> headers;  // in the order received
  std::string remoteAddr;       // the client's "ip:port" as the socket reports it

  // The first value of the header with this name, compared regardless of
  // case; nullopt when absent.
  std::optional<std::string_view> header(std::string_view name) const;

  // The URL's printed form: rawPath, then "?" and rawQuery when the target
  // had a query part.
  std::string urlText() const;
};

}  // namespace corvane::http
