// libFuzzer target for the HTTP request as the server reads it off a
// connection: the head scanner across reads and its size limit, the head
// parser and its refusals (Host, request target, Expect, Content-Length,
// Transfer-Encoding), the skipping of a body between requests, and the
// router's match of the decoded path. Build and run it with
//   scripts/fuzz http_request_fuzz [SECONDS]
// and every test run replays fuzz/corpus/http_request_fuzz/ (replay.cpp).
//
// An input is two control bytes, then the bytes a client sends:
//   byte 0  0xff: the first head gets a filler header that brings it to
//           about maxHeadBytes - 4 + (byte 1 & 7) bytes, around the limit;
//   byte 1  reads of 1 + byte 1 bytes for one of the readings (padded:
//           that many times 4093, a prime, so the cuts fall all over).
// The connection is read as Session::run reads it (server.cpp), with the
// same functions: in one read, a byte at a time (unless padded, which would
// take too long) and in reads of the chosen size. All readings must see the
// same requests and the same end.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.hpp"
#include "http/parser.hpp"
#include "http/pattern.hpp"
#include "http/text.hpp"

using namespace corvane::http;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The bytes the client sends, handed out in reads of a fixed size.
class Wire {
 public:
  Wire(std::string_view bytes, std::size_t readSize) : bytes_(bytes), readSize_(readSize) {}

  // Appends the next read to buf; false once the client has sent everything.
  bool read(std::string& buf) {
    if (pos_ == bytes_.size()) return false;
    std::string_view next = bytes_.substr(pos_, readSize_);
    buf.append(next);
    pos_ += next.size();
    return true;
  }
  std::size_t unread() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  std::size_t readSize_;
  std::size_t pos_ = 0;
};

enum class BodyEnd { none, whole, malformed, cut };

// What the server made of one request head and the body behind it.
struct Served {
  std::size_t headSize = 0;
  Refusal refusal = Refusal::none;
  BodyKind bodyKind = BodyKind::none;
  std::uint64_t contentLength = 0;
  bool keepAlive = false;
  std::size_t bodySize = 0;
  BodyEnd bodyEnd = BodyEnd::none;

  bool operator==(const Served&) const = default;
};

// How the connection ended.
enum class End { closed, tooLarge, refused, notKeptAlive, bodyUnread };

struct Reading {
  std::vector<Served> served;
  End end = End::closed;

  bool operator==(const Reading&) const = default;
};

bool hasSegment(std::string_view path, std::string_view segment) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (path.substr(start, slash - start) == segment) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// cleanPath gives a normal form: stable, never empty, rooted when its input
// was, with no empty, "." or (when rooted) ".." segment and no final "/".
void checkCleanPath(std::string_view path) {
  const std::string clean = cleanPath(path);
  check(cleanPath(clean) == clean);
  check(!clean.empty());
  const bool rooted = !path.empty() && path[0] == '/';
  check(rooted == (clean[0] == '/'));
  if (clean == "/" || clean == ".") return;
  std::string_view rest(clean);
  if (rooted) rest.remove_prefix(1);
  check(!hasSegment(rest, "") && !hasSegment(rest, "."));
  if (rooted) check(!hasSegment(rest, ".."));
  // Unrooted, ".." can only lead: "../../a".
  while (rest.starts_with("../")) rest.remove_prefix(3);
  check(rest == ".." || !hasSegment(rest, ".."));
}

// The route the gateway serves, and its trailing-slash redirect, said once
// more in the plain terms of the route table: "/wendle/" and then three
// segments, the last one non-empty; for the redirect, one, two or three
// segments each followed by "/".
const Pattern relay("/wendle/:server/:port/:hash");

std::vector<std::string_view> segmentsAfterPrefix(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.starts_with("/wendle/")) return parts;
  std::string_view rest = path.substr(8);
  for (;;) {
    std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    rest.remove_prefix(slash + 1);
  }
}

bool isRelayPath(std::string_view path) {
  std::vector<std::string_view> parts = segmentsAfterPrefix(path);
  return parts.size() == 3 && !parts[2].empty();
}

bool isRelayPrefixWithSlash(std::string_view path) {
  std::vector<std::string_view> parts = segmentsAfterPrefix(path);
  return parts.size() >= 2 && parts.size() <= 4 && parts.back().empty();
}

bool isPathByte(char c) {
  constexpr std::string_view alsoKept = "$&+,/:;=@%";
  return isUnreserved(static_cast<unsigned char>(c)) || alsoKept.find(c) != alsoKept.npos;
}

bool isUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void checkRedirect(const Request& req) {
  const std::string target = redirectTarget(req);
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  // The path is escaped again: plain path bytes and "%XX" only, so that the
  // query's "?" is the first one.
  for (std::size_t i = 0; i < path.size(); ++i) {
    check(isPathByte(path[i]));
    if (path[i] == '%') {
      check(i + 2 < path.size() && isUpperHex(path[i + 1]) && isUpperHex(path[i + 2]));
    }
  }
  check(req.hasQuery ? target == std::string(path) + "?" + req.rawQuery : target == path);
  check(path.starts_with("/"));
  const std::string clean = cleanPath(path);
  check(clean == path || clean + "/" == path);
  // The target is shorter than the path it answers, so redirects end.
  std::optional<std::string> decoded = decodePath(path);
  check(decoded && decoded->size() < req.path.size());

  const std::string location = locationText(target);
  for (char c : location) check(static_cast<unsigned char>(c) < 0x80);
  if (location.size() == target.size()) check(location == target);

  const std::string body = redirectBody(target);
  constexpr std::string_view open = "<a href=\"";
  constexpr std::string_view close = "\">Moved Permanently</a>.\n\n";
  check(body.starts_with(open) && body.ends_with(close));
  const std::string_view href =
      std::string_view(body).substr(open.size(), body.size() - open.size() - close.size());
  check(href.find_first_of("<>\"'") == std::string_view::npos);
}

// The router's view of an accepted request: the route matches exactly the
// paths of its shape, hands over the segments as they stand, and only the
// paths of the redirect's shape are redirected.
void checkRouting(const Request& req) {
  std::optional<std::vector<Param>> params = relay.match(req.path);
  check(params.has_value() == isRelayPath(req.path));
  if (params) {
    check(params->size() == 3 && (*params)[0].name == "server" && (*params)[1].name == "port" &&
          (*params)[2].name == "hash");
    check("/wendle/" + (*params)[0].value + "/" + (*params)[1].value + "/" + (*params)[2].value ==
          req.path);
  }
  const bool redirects = relay.matchesWithTrailingSlash(req.path);
  check(redirects == isRelayPrefixWithSlash(req.path));
  check(!(redirects && params));
  if (redirects) checkRedirect(req);
  checkCleanPath(req.path);
}

// The scanner's cut: the head ends in an empty line, holds a request line,
// and no shorter prefix is a head.
void checkHeadCut(std::string_view head) {
  check(head.size() <= maxHeadBytes);
  check(head.ends_with("\n\n") || head.ends_with("\n\r\n"));
  HeadScanner fresh;
  check(fresh.scan(head) == head.size());
  HeadScanner shorter;
  check(!shorter.scan(head.substr(0, head.size() - 1)));
}

std::vector<std::string_view> valuesOf(const Request& req, std::string_view name) {
  std::vector<std::string_view> values;
  for (const Header& h : req.headers) {
    if (equalFold(h.name, name)) values.push_back(h.value);
  }
  return values;
}

// Whether text holds a control byte other than HT. A table rather than
// comparisons, which libFuzzer would trace byte by byte through a megabyte.
bool hasControlByte(std::string_view text) {
  static const auto control = [] {
    std::array<bool, 256> table{};
    for (int b = 0; b < 0x20; ++b) table[b] = b != '\t';
    table[0x7f] = true;
    return table;
  }();
  bool found = false;
  for (char c : text) found |= control[static_cast<unsigned char>(c)];
  return found;
}

// A line may end in CR LF or in LF alone: with CR LF everywhere the head
// scans to its end and parses to the same request or the same refusal.
void checkLineEnds(std::string_view head, const ParsedHead& parsed) {
  std::string crlf;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) crlf += '\r';
    crlf += head[i];
  }
  HeadScanner scanner;
  check(scanner.scan(crlf) == crlf.size());
  const ParsedHead again = parseHead(crlf);
  check(again.refusal == parsed.refusal);
  if (parsed.refusal != Refusal::none) return;
  const Request &a = parsed.request, &b = again.request;
  check(a.method == b.method && a.target == b.target && a.rawPath == b.rawPath &&
        a.path == b.path && a.rawQuery == b.rawQuery && a.hasQuery == b.hasQuery &&
        a.proto == b.proto && a.headers.size() == b.headers.size());
  for (std::size_t i = 0; i < a.headers.size(); ++i) {
    check(a.headers[i].name == b.headers[i].name && a.headers[i].value == b.headers[i].value);
  }
  check(again.bodyKind == parsed.bodyKind && again.contentLength == parsed.contentLength &&
        again.expectContinue == parsed.expectContinue && again.keepAlive == parsed.keepAlive &&
        again.optionsStar == parsed.optionsStar);
}

// What every accepted head must be; a refused one only needs its answer.
void checkParsed(const ParsedHead& head) {
  if (head.refusal != Refusal::none) {
    check(head.refusal != Refusal::headTooLarge);  // the reader's call, not the parser's
    const std::string answer = refusalAnswer(head.refusal);
    check(answer.empty() == (head.refusal == Refusal::expectationFailed));
    if (!answer.empty()) {
      check(answer.starts_with("HTTP/1.1 "));
      check(answer.find("\r\nConnection: close\r\n\r\n") != std::string::npos);
    }
    return;
  }
  const Request& req = head.request;
  check(isToken(req.method));
  check(req.proto.size() == 8 && req.proto.starts_with("HTTP/1.") && req.protoMajor == 1);
  check(!req.target.empty());
  check(!hasControlByte(req.target) && req.target.find_first_of(" \t") == std::string::npos);
  check(decodePath(req.rawPath) == req.path);
  if (req.target.starts_with("/")) check(req.urlText() == req.target);
  check(head.optionsStar == (req.method == "OPTIONS" && req.target == "*"));

  for (const Header& h : req.headers) {
    check(isToken(h.name));
    check(trimBlanks(h.value) == h.value);
    check(!hasControlByte(h.value));
  }
  const std::vector<std::string_view> hosts = valuesOf(req, "Host");
  check(hosts.size() <= 1);
  if (req.protoMinor >= 1 && req.method != "CONNECT") check(hosts.size() == 1);
  for (std::string_view host : hosts) {
    for (char c : host) {
      check(static_cast<unsigned char>(c) < 0x80 && c != ' ' && c != '/' && c != '@');
    }
  }
  if (std::optional<std::string_view> expect = req.header("Expect"); expect && !expect->empty()) {
    check(equalFold(*expect, "100-continue"));
  }
  check(!head.expectContinue || (req.protoMinor >= 1 && head.bodyKind != BodyKind::none));
  if (valuesOf(req, "Connection").size() == 1 && equalFold(*req.header("Connection"), "close")) {
    check(!head.keepAlive);
  }

  // One framing only, and the connection is not reused when the client
  // named two.
  const std::vector<std::string_view> codings = valuesOf(req, "Transfer-Encoding");
  const std::vector<std::string_view> lengths = valuesOf(req, "Content-Length");
  if (!codings.empty()) {
    check(codings.size() == 1 && equalFold(codings[0], "chunked"));
    check(head.bodyKind == BodyKind::chunked);
    if (!lengths.empty()) check(!head.keepAlive);
  } else if (!lengths.empty()) {
    for (std::string_view v : lengths) check(v == lengths[0]);
    std::string_view digits = lengths[0];
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    check(std::to_string(head.contentLength) == digits);
    check(head.bodyKind == (head.contentLength > 0 ? BodyKind::length : BodyKind::none));
  } else {
    check(head.bodyKind == BodyKind::none);
  }

  checkRouting(req);
}

// The heads of the first reading, each with its size, in order. The parser
// sees nothing but a head's bytes, so the other readings, which must cut the
// same heads, take these rather than parse a padded megabyte again.
using Heads = std::vector<std::pair<std::size_t, ParsedHead>>;

// Reads the connection as the server does: a head (scanned across reads,
// within the limit), its refusal or its request, then its body, and on to
// the next request while the connection is kept alive. The first reading
// checks what it reads and fills heads; the others must cut the same heads.
// buf is the caller's, so that its memory serves every reading.
Reading read(std::string_view bytes, std::size_t readSize, bool first, Heads& heads,
             std::string& buf) {
  Wire wire(bytes, readSize);
  Reading reading;
  buf.clear();
  for (;;) {
    HeadScanner scanner;
    HeadEnd end;
    for (;;) {
      end = scanner.next(buf);
      if (end.state != HeadEnd::State::incomplete) break;
      if (!wire.read(buf)) {
        if (first) {
          HeadScanner fresh;
          check(!fresh.scan(buf) && buf.size() <= maxHeadBytes);
        }
        reading.end = End::closed;
        return reading;
      }
    }
    if (end.state == HeadEnd::State::tooLarge) {
      // Too large: no whole head within the limit, and more bytes than a
      // head may take were sent.
      if (first) {
        HeadScanner fresh;
        check(!fresh.scan(std::string_view(buf).substr(0, maxHeadBytes)));
        check(buf.size() + wire.unread() > maxHeadBytes);
      }
      reading.end = End::tooLarge;
      return reading;
    }

    const std::string_view text = std::string_view(buf).substr(0, end.size);
    const std::size_t index = reading.served.size();
    if (first) {
      heads.emplace_back(end.size, parseHead(text));
      checkHeadCut(text);
      checkParsed(heads.back().second);
      if (text.size() <= 65536) checkLineEnds(text, heads.back().second);
    } else {
      check(index < heads.size() && heads[index].first == end.size);
    }
    const ParsedHead& head = heads[index].second;
    buf.erase(0, end.size);
    Served served{end.size, head.refusal};
    if (head.refusal != Refusal::none) {
      reading.served.push_back(served);
      reading.end = End::refused;
      return reading;
    }
    served.bodyKind = head.bodyKind;
    served.contentLength = head.contentLength;
    served.keepAlive = head.keepAlive;

    if (head.bodyKind == BodyKind::length) {
      std::uint64_t remaining = head.contentLength;
      for (;;) {
        std::size_t n = remaining < buf.size() ? static_cast<std::size_t>(remaining) : buf.size();
        buf.erase(0, n);
        served.bodySize += n;
        remaining -= n;
        if (remaining == 0) {
          served.bodyEnd = BodyEnd::whole;
          break;
        }
        if (!wire.read(buf)) {
          served.bodyEnd = BodyEnd::cut;
          break;
        }
      }
    } else if (head.bodyKind == BodyKind::chunked) {
      ChunkedBody body;
      std::string consumedBody;
      for (;;) {
        std::size_t consumed = 0;
        ChunkedBody::Step step = body.feed(buf, consumed);
        check(consumed <= buf.size());
        if (first) consumedBody.append(buf, 0, consumed);
        served.bodySize += consumed;
        buf.erase(0, consumed);
        if (step == ChunkedBody::Step::done) {
          // The body ends with the empty line after the last chunk.
          if (first) check(consumedBody.ends_with("\n"));
          served.bodyEnd = BodyEnd::whole;
          break;
        }
        if (step == ChunkedBody::Step::malformed) {
          served.bodyEnd = BodyEnd::malformed;
          break;
        }
        if (!wire.read(buf)) {
          served.bodyEnd = BodyEnd::cut;
          break;
        }
      }
    }
    reading.served.push_back(served);
    if (served.bodyEnd == BodyEnd::malformed || served.bodyEnd == BodyEnd::cut) {
      reading.end = End::bodyUnread;
      return reading;
    }
    if (!head.keepAlive) {
      reading.end = End::notKeptAlive;
      return reading;
    }
  }
}

// The input with a filler header after its first line, so that its first
// head takes about `size` bytes.
void pad(std::string_view input, std::size_t size, std::string& stream) {
  HeadScanner scanner;
  const std::size_t natural = scanner.scan(input).value_or(input.size());
  const std::string_view start = "X-Pad: ", end = "\r\n";
  const std::size_t fill =
      size > natural + start.size() + end.size() ? size - natural - start.size() - end.size() : 0;
  std::size_t lf = input.find('\n');
  std::size_t at = lf == std::string_view::npos ? input.size() : lf + 1;
  stream.assign(input.substr(0, at));
  stream.append(start);
  stream.append(fill, 'p');
  stream.append(end);
  stream.append(input.substr(at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // A padded head takes a megabyte, and memory that large is mapped afresh
  // on each allocation: these keep theirs from one input to the next.
  static std::string padded, buf;
  const bool padding = data[0] == 0xff;
  std::size_t readSize = 1 + std::size_t{data[1]};
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (padding) {
    pad(stream, maxHeadBytes - 4 + (data[1] & 7), padded);
    stream = padded;
    readSize *= 4093;
  }

  Heads heads;
  const Reading whole = read(stream, stream.size() + 1, true, heads, buf);
  if (!padding) check(read(stream, 1, false, heads, buf) == whole);
  check(read(stream, readSize, false, heads, buf) == whole);

  // Paths that no request line would carry: control bytes, blanks and all.
  checkCleanPath(stream.substr(0, 4096));
  return 0;
}
