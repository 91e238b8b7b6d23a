#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "http/request.hpp"

// The bytes of one response as the server writes them.
namespace corvane::http {

// The standard reason phrase of a status ("Not Found"), "" when unknown.
std::string_view statusText(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

// What the request decided about the response's form.
struct ResponseShape {
  int protoMinor = 1;        // 0 answers "HTTP/1.0", else "HTTP/1.1"
  bool keepAlive = true;     // the connection stays open after this response
  bool headRequest = false;  // the body is left out, its length still given
};

// Status line, the given headers in order, then Date, Content-Length (unless
// given or the status has no body) and the Connection header the shape calls
// for, the empty line and the body.
std::string responseBytes(int status, std::span<const Header> headers, std::string_view body,
                          const ResponseShape& shape, std::chrono::system_clock::time_point now);

}  // namespace corvane::http
