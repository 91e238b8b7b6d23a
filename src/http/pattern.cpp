/*
 * Compiles route patterns into literal and named segments and matches paths against them, one path
 * segment for each pattern segment. One splitter serves patterns, paths and cleanPath, so the
 * empty segments left by doubled or trailing slashes stay until a caller drops them. For the
 * trailing-slash redirect, redirectTarget builds the re-escaped, cleaned target. locationText then
 * escapes its high bytes for the Location header, and redirectBody HTML-escapes it into a link.
 */
#include "http/pattern.hpp"

#include <stdexcept>

#include "http/text.hpp"

namespace corvane::http {
namespace {

// Always returns at least one part: an empty input gives one empty part, and "a/" gives "a" and an
// empty last part.
std::vector<std::string_view> splitSegments(std::string_view rest) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    rest.remove_prefix(slash + 1);
  }
}

// Bytes that stay as they are when a path is escaped again.
bool keepsInPath(unsigned char c) {
  constexpr std::string_view kAlsoKept = "$&+,/:;=@";
  return isUnreserved(c) || (c != 0 && kAlsoKept.find(static_cast<char>(c)) != kAlsoKept.npos);
}

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Writes every byte that `keep` refuses as "%" and two digits of `hex`.
template <class Keep>
std::string percentEncode(std::string_view text, Keep keep, const char (&hex)[17]) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (keep(b)) {
      out += c;
    } else {
      out += '%';
      // High half first, then low half: byte 0xC3 becomes "%C3" with kUpperHex and "%c3" with
      // kLowerHex.
      out += hex[b >> 4];
      out += hex[b & 0xf];
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  return percentEncode(path, keepsInPath, kUpperHex);
}

}  // namespace

Pattern::Pattern(std::string_view text) {
  if (text.empty() || text[0] != '/') {
    throw std::invalid_argument("http: route pattern must begin with \"/\": " + std::string(text));
  }
  // Only the leading "/" is dropped, so "/" compiles to one empty literal segment and segments_ is
  // never empty, which match relies on when it reads back().
  for (std::string_view part : splitSegments(text.substr(1))) {
    bool named = !part.empty() && part[0] == ':';
    if (named) part.remove_prefix(1);
    if (named && part.empty()) {
      throw std::invalid_argument("http: unnamed segment in route pattern " + std::string(text));
    }
    segments_.push_back(Segment{std::string(part), named});
  }
}

bool Pattern::segmentMatches(const Segment& s, std::string_view part) const {
  return s.named || s.text == part;
}

std::optional<std::vector<Param>> Pattern::match(std::string_view path) const {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string_view> parts = splitSegments(path.substr(1));
  if (parts.size() != segments_.size()) return std::nullopt;
  std::vector<Param> params;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!segmentMatches(segments_[i], parts[i])) return std::nullopt;
    if (segments_[i].named) params.push_back(Param{segments_[i].text, std::string(parts[i])});
  }
  // A named segment accepts an empty part anywhere but last: "/wendle/" against "/wendle/:server"
  // splits into "wendle" and "" and is refused here.
  if (segments_.back().named && parts.back().empty()) return std::nullopt;
  return params;
}

bool Pattern::matchesWithTrailingSlash(std::string_view path) const {
  if (path.size() < 2 || path[0] != '/' || path.back() != '/') return false;
  std::string_view stripped = path.substr(0, path.size() - 1);
  if (match(stripped)) return true;
  // A path that stops right after one of the named segments: "/wendle/a/".
  std::vector<std::string_view> parts = splitSegments(stripped.substr(1));
  if (parts.size() > segments_.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!segmentMatches(segments_[i], parts[i])) return false;
  }
  // parts is never empty, so the index is valid. For example, "/wendle/a/" against
  // "/wendle/:server/:port" strips to two parts that match and ends on a named segment.
  return segments_[parts.size() - 1].named;
}

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  for (std::string_view part : splitSegments(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing to remove vanishes at the root but stays in a relative path:
      // "/a/../../b" gives "/b", while "a/../../b" gives "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string redirectTarget(const Request& request) {
  std::string_view path = request.path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string escaped = escapePath(path);
  std::string target = cleanPath(escaped);
  // Only one final "/" was stripped, so escaped ends in "/" only when the path ended in two.
  // cleanPath drops that slash and it is put back here, so "/a//" gives "/a/". target is never
  // empty, as cleanPath returns "." at least.
  if (!escaped.empty() && escaped.back() == '/' && target.back() != '/') target += '/';
  if (request.hasQuery) target += "?" + request.rawQuery;
  return target;
}

std::string locationText(std::string_view target) {
  // Bytes below 0x80 pass unchanged, including the "%" escapes escapePath already wrote; higher
  // bytes get lower-case digits.
  return percentEncode(
      target, [](unsigned char b) { return b < 0x80; }, kLowerHex);
}

std::string redirectBody(std::string_view target) {
  std::string out = "<a href=\"";
  for (char c : target) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  out += "\">Moved Permanently</a>.\n\n";
  return out;
}

}  // namespace corvane::http
