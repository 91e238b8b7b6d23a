/*
 * Serializes one HTTP/1.x response into a single string: the status line, the caller's headers in
 * order, the headers the server adds, a blank line, then the body. ResponseShape carries what the
 * request decided: the protocol version, whether the connection stays open, and whether a HEAD
 * request drops the body. Added headers yield to caller-given ones, except Date, which is always
 * appended.
 */
#include "http/response.hpp"

#include <cstdio>
#include <ctime>

#include "http/text.hpp"

namespace corvane::http {
namespace {

// 1xx, 204 and 304 responses carry no body, so they get neither Content-Length nor body bytes;
// every other status from 200 up does.
bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// A linear, case-insensitive scan, used so that a header the caller set is not added a second
// time.
bool hasHeader(std::span<const Header> headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equalFold(h.name, name)) return true;
  }
  return false;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // gmtime_r gives UTC, which the fixed "GMT" suffix needs; tm_wday and tm_mon index the name
  // tables, and tm_year counts from 1900.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string responseBytes(int status, std::span<const Header> headers, std::string_view body,
                          const ResponseShape& shape, std::chrono::system_clock::time_point now) {
  // Any minor version other than 0 answers HTTP/1.1.
  std::string out = shape.protoMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char code[16];
  std::snprintf(code, sizeof code, "%03d ", status);
  out += code;
  std::string_view phrase = statusText(status);
  // An unlisted status still gets a phrase: 299 gives "299 status code 299".
  out += phrase.empty() ? "status code " + std::to_string(status) : std::string(phrase);
  out += "\r\n";
  for (const Header& h : headers) appendHeader(out, h.name, h.value);
  appendHeader(out, "Date", httpDate(now));
  bool withBody = bodyAllowed(status);
  if (withBody && !hasHeader(headers, "Content-Length")) {
    appendHeader(out, "Content-Length", std::to_string(body.size()));
  }
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so only a departure from each
  // default is announced; a caller-set Connection header suppresses both.
  if (!hasHeader(headers, "Connection")) {
    if (shape.protoMinor >= 1 && !shape.keepAlive) appendHeader(out, "Connection", "close");
    if (shape.protoMinor == 0 && shape.keepAlive) appendHeader(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  // A HEAD answer keeps the Content-Length of the full body but sends none of its bytes.
  if (withBody && !shape.headRequest) out += body;
  return out;
}

}  // namespace corvane::http
