/*
 * Reads an HTTP/1.x request head. HeadScanner::next is called again as bytes arrive in a growing
 * buffer and reports where the empty line after the request line ends, or that the head is too
 * large. parseHead then splits the head into lines and parses the request line and header fields
 * into a Request. checkHead settles Host, framing, version and Expect in a fixed order into one
 * Refusal, and refusalAnswer turns most refusals into a whole response that closes the connection.
 */
#include "http/parser.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "http/text.hpp"

namespace corvane::http {
namespace {

// One line of the head without its line end.
std::string_view lineAt(std::string_view buf, std::size_t start, std::size_t lf) {
  std::string_view line = buf.substr(start, lf - start);
  // Only one CR before the LF is stripped; a bare LF ends a line too.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> splitLines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t lf = head.find('\n', start);
    // The last line needs no LF: "GET / HTTP/1.1\r\nHost: a\r\n\r\n" gives "GET / HTTP/1.1",
    // "Host: a" and "".
    if (lf == std::string_view::npos) lf = head.size();
    lines.push_back(lineAt(head, start, lf));
    start = lf + 1;
  }
  return lines;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// "HTTP/" one digit "." one digit.
bool parseVersion(std::string_view proto, Request& req) {
  // Exactly eight bytes are needed: "HTTP/1.1" gives 1 and 1, while "HTTP/10.0" fails on its
  // length.
  if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || proto[6] != '.') return false;
  if (!isDigit(proto[5]) || !isDigit(proto[7])) return false;
  req.protoMajor = proto[5] - '0';
  req.protoMinor = proto[7] - '0';
  return true;
}

bool hasControlByte(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // Bytes at or above 0x80 pass here.
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

bool isSchemeStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeChar(char c) {
  return isSchemeStart(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
}

// The length of a leading "scheme:", or 0 when the text has none.
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !isSchemeStart(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ':') return i + 1;
    if (!isSchemeChar(s[i])) return 0;
  }
  return 0;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// host, "[v6]" or either with ":port"; the port, when present, is digits.
bool validAuthority(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  // Userinfo ends at the last '@' and is not checked.
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    // A bracketed host may be followed only by ":" and digits: "[::1]:80" passes and "[::1]x"
    // fails.
    return rest[0] == ':' && allDigits(rest.substr(1));
  }
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return true;
  // allDigits of an empty text is true, so "host:" passes, as does any host with no colon.
  return allDigits(authority.substr(colon + 1));
}

// Fills rawPath, path, rawQuery and hasQuery from the request target.
bool parseTarget(std::string_view method, std::string_view target, Request& req) {
  if (target.empty() || hasControlByte(target)) return false;
  // A CONNECT target in authority form is only checked; rawPath and path stay empty.
  if (method == "CONNECT" && target[0] != '/') return validAuthority(target);
  if (target == "*") {
    req.rawPath = req.path = "*";
    return true;
  }
  // The query starts at the first '?' and may hold more of them; hasQuery tells an empty query
  // apart from none.
  std::size_t q = target.find('?');
  std::string_view rest = target.substr(0, q);
  if (q != std::string_view::npos) {
    req.hasQuery = true;
    req.rawQuery = target.substr(q + 1);
  }
  if (rest.empty() || rest[0] != '/') {
    std::size_t scheme = schemeLength(rest);
    if (scheme == 0) return false;
    rest.remove_prefix(scheme);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      std::size_t slash = rest.find('/');
      if (!validAuthority(rest.substr(0, slash))) return false;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (rest.empty() || rest[0] != '/') {
      return true;  // an opaque URI: no path to route on
    }
  }
  std::optional<std::string> decoded = decodePath(rest);
  if (!decoded) return false;
  req.rawPath = rest;
  req.path = std::move(*decoded);
  return true;
}

bool parseRequestLine(std::string_view line, Request& req) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  // Only the first two spaces split the line, so in "GET /a b HTTP/1.1" the proto is "b HTTP/1.1",
  // which fails the version check.
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.proto = line.substr(sp2 + 1);
  if (!isToken(req.method) || !parseVersion(req.proto, req)) return false;
  return parseTarget(req.method, req.target, req);
}

bool validHeaderValue(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    // Tab is the only control byte a value may hold; the surrounding blanks were trimmed already.
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

// The bytes a Host value may hold: those of a host name, an IPv6 literal in
// brackets with an optional zone, and a port. The value is checked byte by
// byte, not parsed as a URL's host is (websocket/url.cpp): brackets and
// colons may stand anywhere, and no byte beyond ASCII passes.
bool validHostByte(unsigned char c) {
  return isUnreserved(c) || isSubDelim(c) || c == '%' || c == ':' || c == '[' || c == ']';
}

bool validHost(std::string_view host) {
  for (char c : host) {
    if (!validHostByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// What reading the header lines found wrong. A malformed line makes the head
// unreadable at once; an invalid name or value is answered with its reason,
// but only after the checks that take precedence over it.
struct HeaderScan {
  bool malformed = false;
  Refusal firstInvalid = Refusal::none;
};

HeaderScan parseHeaderLines(std::span<const std::string_view> lines, Request& req) {
  HeaderScan scan;
  for (std::string_view line : lines) {
    if (line.empty()) break;
    // A line that starts with a blank would continue the previous one; that
    // folding is obsolete and ambiguous, so it is refused.
    if (line[0] == ' ' || line[0] == '\t') return {true, Refusal::none};
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {true, Refusal::none};
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    // Only the first bad name or value is kept, and later lines are still stored, so the checks
    // that rank above it in checkHead see every header.
    if (scan.firstInvalid == Refusal::none) {
      if (!isToken(name)) {
        scan.firstInvalid = Refusal::invalidHeaderName;
      } else if (!validHeaderValue(value)) {
        scan.firstInvalid = Refusal::invalidHeaderValue;
      }
    }
    req.headers.push_back(Header{std::string(name), std::string(value)});
  }
  return scan;
}

std::vector<std::string_view> valuesOf(const Request& req, std::string_view name) {
  std::vector<std::string_view> values;
  for (const Header& h : req.headers) {
    // Names compare case-insensitively, and values keep their order.
    if (equalFold(h.name, name)) values.push_back(h.value);
  }
  return values;
}

// Settles how the body is framed; Refusal::none when it can be read.
Refusal parseFraming(ParsedHead& out) {
  std::vector<std::string_view> codings = valuesOf(out.request, "Transfer-Encoding");
  if (!codings.empty()) {
    // Only a single Transfer-Encoding header whose whole value is "chunked" is accepted; "gzip,
    // chunked" or two such headers give 501.
    if (codings.size() != 1 || !equalFold(codings[0], "chunked")) {
      return Refusal::unsupportedTransferEncoding;
    }
    // A Content-Length beside the chunked coding is ignored; a peer that
    // sends both is confused, so the connection is not reused after it.
    out.bodyKind = BodyKind::chunked;
    if (!valuesOf(out.request, "Content-Length").empty()) out.keepAlive = false;
    return Refusal::none;
  }
  std::vector<std::string_view> lengths = valuesOf(out.request, "Content-Length");
  if (lengths.empty()) return Refusal::none;
  for (std::string_view v : lengths) {
    // Repeated Content-Length headers must be the same text, so "5" and "05" together are refused.
    if (v != lengths[0]) return Refusal::badRequest;
  }
  std::string_view text = lengths[0];
  // At most 18 digits keeps the value below 10^18, well inside 64 bits; "0" counts as no body.
  if (text.empty() || text.size() > 18 || !allDigits(text)) return Refusal::badRequest;
  std::uint64_t n = 0;
  for (char c : text) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  out.contentLength = n;
  out.bodyKind = n > 0 ? BodyKind::length : BodyKind::none;
  return Refusal::none;
}

bool connectionHas(const Request& req, std::string_view token) {
  for (std::string_view v : valuesOf(req, "Connection")) {
    if (hasToken(v, token)) return true;
  }
  return false;
}

Refusal checkHead(ParsedHead& out, const HeaderScan& scan) {
  Request& req = out.request;
  std::vector<std::string_view> hosts = valuesOf(req, "Host");
  // The order of these checks is the precedence of the refusals: an HTTP/2.0 request with two Host
  // headers is a plain bad request, not an unsupported version.
  if (hosts.size() > 1) return Refusal::badRequest;
  if (Refusal r = parseFraming(out); r != Refusal::none) return r;
  if (req.protoMajor != 1) return Refusal::unsupportedVersion;
  // HTTP/1.0 may omit Host, and CONNECT may omit it at any minor version.
  if (req.protoMinor >= 1 && hosts.empty() && req.method != "CONNECT") {
    return Refusal::missingHost;
  }
  if (hosts.size() == 1 && !validHost(hosts[0])) return Refusal::malformedHost;
  if (scan.firstInvalid != Refusal::none) return scan.firstInvalid;
  if (std::optional<std::string_view> expect = req.header("Expect"); expect && !expect->empty()) {
    if (!equalFold(*expect, "100-continue")) return Refusal::expectationFailed;
    // An empty Expect is ignored and only "100-continue" is accepted; it asks for an interim
    // answer only on 1.1 and later with a body to read.
    out.expectContinue = req.protoMinor >= 1 && out.bodyKind != BodyKind::none;
  }
  return Refusal::none;
}

const std::string_view errorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// "HTTP/1.1 <code> <phrase>: <reason>" + errorHeaders + the same again.
std::string reasonedAnswer(std::string_view codeAndPhrase, std::string_view reason) {
  std::string status = std::string(codeAndPhrase) + ": " + std::string(reason);
  // Example: the reason "malformed Host header" gives the status line "HTTP/1.1 400 Bad Request:
  // malformed Host header" and that same text as the body, which has no Content-Length and ends
  // with the connection.
  return "HTTP/1.1 " + status + std::string(errorHeaders) + status;
}

}  // namespace

std::optional<std::size_t> HeadScanner::scan(std::string_view buf) {
  while (lineStart_ < buf.size()) {
    // lineStart_ and searched_ persist between calls, so buf must be the same bytes with more
    // appended; text already searched without an LF is not searched again.
    std::size_t lf = buf.find('\n', std::max(lineStart_, searched_));
    if (lf == std::string_view::npos) {
      searched_ = buf.size();
      return std::nullopt;
    }
    bool empty = lineAt(buf, lineStart_, lf).empty();
    lineStart_ = lf + 1;
    if (!empty) {
      // Empty lines before the request line are skipped; the head ends at the first empty line
      // after a non-empty one, and the result is the offset just past its LF.
      sawRequestLine_ = true;
    } else if (sawRequestLine_) {
      return lineStart_;
    }
  }
  return std::nullopt;
}

HeadEnd HeadScanner::next(std::string_view buf) {
  if (std::optional<std::size_t> end = scan(buf)) {
    // A head is too large when its end lies beyond maxHeadBytes, or when no end is found and more
    // than maxHeadBytes are buffered.
    if (*end > maxHeadBytes) return {HeadEnd::State::tooLarge};
    return {HeadEnd::State::whole, *end};
  }
  if (buf.size() > maxHeadBytes) return {HeadEnd::State::tooLarge};
  return {};
}

std::optional<std::string> decodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // A '%' needs two more bytes: "%41" gives "A", while "%4" at the end or "%zz" fails. The
    // decoded text may hold any byte, '/' and zero included.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = base::hexValue(raw[i + 1]);
    int lo = base::hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

ParsedHead parseHead(std::string_view head) {
  ParsedHead out;
  std::vector<std::string_view> lines = splitLines(head);
  std::size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  // Leading empty lines are skipped here as in HeadScanner::scan.
  if (first == lines.size() || !parseRequestLine(lines[first], out.request)) {
    out.refusal = Refusal::badRequest;
    return out;
  }
  HeaderScan scan =
      parseHeaderLines(std::span<const std::string_view>(lines).subspan(first + 1), out.request);
  if (scan.malformed) {
    out.refusal = Refusal::badRequest;
    return out;
  }
  // Connection handling and optionsStar are settled even when a refusal was found.
  out.refusal = checkHead(out, scan);
  const Request& req = out.request;
  // "close" wins over "keep-alive"; an HTTP/1.0 connection stays open only when the request asks
  // for keep-alive.
  if (connectionHas(req, "close")) {
    out.keepAlive = false;
  } else if (req.protoMinor == 0 && !connectionHas(req, "keep-alive")) {
    out.keepAlive = false;
  }
  out.optionsStar = req.method == "OPTIONS" && req.target == "*";
  return out;
}

std::string refusalAnswer(Refusal refusal) {
  switch (refusal) {
    case Refusal::badRequest:
      return "HTTP/1.1 400 Bad Request" + std::string(errorHeaders) + "400 Bad Request";
    case Refusal::missingHost:
      return reasonedAnswer("400 Bad Request", "missing required Host header");
    case Refusal::malformedHost:
      return reasonedAnswer("400 Bad Request", "malformed Host header");
    case Refusal::invalidHeaderName:
      return reasonedAnswer("400 Bad Request", "invalid header name");
    case Refusal::invalidHeaderValue:
      return reasonedAnswer("400 Bad Request", "invalid header value");
    case Refusal::unsupportedVersion:
      return reasonedAnswer("505 HTTP Version Not Supported", "unsupported protocol version");
    case Refusal::unsupportedTransferEncoding:
      return "HTTP/1.1 501 Not Implemented" + std::string(errorHeaders) +
             "Unsupported transfer encoding";
    case Refusal::headTooLarge:
      return "HTTP/1.1 431 Request Header Fields Too Large" + std::string(errorHeaders) +
             "431 Request Header Fields Too Large";
    case Refusal::none:
    // These refusals get no canned answer, only an empty string.
    case Refusal::expectationFailed:
      break;
  }
  return {};
}

}  // namespace corvane::http
