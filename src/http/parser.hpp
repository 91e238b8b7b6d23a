#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

// Reading one request head: where it ends in the bytes received so far, what
// it says, and the fixed answers to the heads that are refused before any
// routing takes place.
namespace corvane::http {

// The most bytes a request head may take: the request line and the header
// lines with their line ends, the closing empty line and any empty lines
// before the request line.
inline constexpr std::size_t maxHeadBytes = 1048576 + 4096;

// What the bytes received so far hold of the next request head.
struct HeadEnd {
  enum class State { incomplete, whole, tooLarge };
  State state = State::incomplete;
  std::size_t size = 0;  // whole: the head's bytes at the front of the buffer
};

// Finds the end of a head in a growing buffer without rescanning what it has
// already looked at. Lines end in LF, optionally preceded by CR; empty lines
// in front of the request line are part of the head and skipped.
class HeadScanner {
 public:
  // The offset just past the head's closing empty line, or nullopt when buf
  // (the same bytes as last time, possibly with more behind) holds no whole
  // head yet.
  std::optional<std::size_t> scan(std::string_view buf);
  // scan() with the size limit applied, as the server reads: a whole head
  // within maxHeadBytes, a head or a buffer without one that is longer, or
  // not enough bytes yet.
  HeadEnd next(std::string_view buf);
  void reset() noexcept { *this = HeadScanner{}; }

 private:
  std::size_t lineStart_ = 0;
  // The line at lineStart_ has no LF before this offset: a long line that
  // arrives in many small reads is searched once, not once a read.
  std::size_t searched_ = 0;
  bool sawRequestLine_ = false;
};

// Why a head is refused before routing.
enum class Refusal {
  none,
  badRequest,                   // 400 without a reason: the head cannot be parsed
  missingHost,                  // 400 "missing required Host header"
  malformedHost,                // 400 "malformed Host header"
  invalidHeaderName,            // 400 "invalid header name"
  invalidHeaderValue,           // 400 "invalid header value"
  unsupportedVersion,           // 505 "unsupported protocol version"
  unsupportedTransferEncoding,  // 501
  expectationFailed,            // 417, an Expect other than "100-continue"
  headTooLarge,                 // 431, decided by the reader from maxHeadBytes
};

enum class BodyKind { none, length, chunked };

struct ParsedHead {
  Request request;
  Refusal refusal = Refusal::none;
  BodyKind bodyKind = BodyKind::none;
  std::uint64_t contentLength = 0;  // for BodyKind::length
  // An HTTP/1.1 client waits for "100 Continue" before it sends the body.
  bool expectContinue = false;
  // The connection may carry another request after this one.
  bool keepAlive = true;
  // "OPTIONS *", which the server answers itself.
  bool optionsStar = false;
};

// Parses a whole head as HeadScanner delimited it. remoteAddr is left empty.
ParsedHead parseHead(std::string_view head);

// The exact bytes sent for a refusal that closes the connection at once;
// empty for none and expectationFailed (which is an ordinary response).
std::string refusalAnswer(Refusal refusal);

// A path with its percent escapes decoded; nullopt when an escape is
// malformed ("%" not followed by two hexadecimal digits).
std::optional<std::string> decodePath(std::string_view raw);

}  // namespace corvane::http
