#include "websocket/url.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "http/text.hpp"

namespace corvane::websocket {

namespace {

using http::isSubDelim;
using http::isUnreserved;

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return base::hexValue(c) >= 0;
}
bool isHigh(char c) {
  return static_cast<unsigned char>(c) >= 0x80;
}
bool isControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// Parsing steps report a reason; parseRequestUri wraps it with the text.
using Reason = std::optional<std::string>;

// Every "%" must start a two-digit hexadecimal escape.
Reason checkEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return "invalid URL escape " + quoted(s.substr(i, 3));
    }
    i += 2;
  }
  return std::nullopt;
}

// A host name or address: escapes and the characters a registered name or
// an IP literal may hold; bytes beyond ASCII pass for internationalised names.
// Unlike the Host header's byte check (http/parser.cpp), the host is parsed
// first, so a colon is allowed only inside brackets and the brackets only
// around the address.
Reason checkHostChars(std::string_view name, bool inBrackets) {
  for (char c : name) {
    if (isUnreserved(c) || isSubDelim(c) || c == '%' || isHigh(c)) continue;
    if (inBrackets && c == ':') continue;
    return "invalid character " + quoted(std::string_view(&c, 1)) + " in host name";
  }
  return checkEscapes(name);
}

// "" or ":" followed by digits only.
bool isOptionalPort(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != ':') return false;
  for (char c : s.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Reason checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!isOptionalPort(port)) return "invalid port " + quoted(port) + " after host";
    return checkHostChars(host.substr(1, close - 1), true);
  }
  std::string_view name = host;
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!isOptionalPort(port)) return "invalid port " + quoted(port) + " after host";
    name = host.substr(0, colon);
  }
  return checkHostChars(name, false);
}

Reason checkUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || isHigh(c)) continue;
    return std::string("invalid userinfo");
  }
  return checkEscapes(userinfo);
}

// The scheme's length when `text` begins with a valid scheme and ":"; the
// reason otherwise.
struct SchemeScan {
  std::size_t length = 0;
  Reason reason;
};

SchemeScan scanScheme(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      if (i == 0) return {0, std::string("missing protocol scheme")};
      return {i, std::nullopt};
    }
    const bool valid = isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!valid) break;
  }
  return {0, std::string("invalid URI for request")};
}

// Splits the query off `rest` into url and returns what stands before it.
std::string_view takeQuery(std::string_view rest, Url& url) {
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return rest;
  url.hasQuery = true;
  url.rawQuery = std::string(rest.substr(question + 1));
  return rest.substr(0, question);
}

Reason parseAuthority(std::string_view authority, Url& url) {
  url.hasAuthority = true;
  std::string_view host = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (Reason r = checkUserinfo(userinfo)) return r;
    url.hasUserinfo = true;
    url.userinfo = std::string(userinfo);
    host = authority.substr(at + 1);
  }
  if (Reason r = checkHost(host)) return r;
  url.host = std::string(host);
  return std::nullopt;
}

Reason parseInto(std::string_view text, Url& url) {
  if (text.empty()) return std::string("empty url");
  for (char c : text) {
    if (isControl(c)) return std::string("invalid control character in URL");
  }
  if (text == "*") {
    url.path = "*";
    return std::nullopt;
  }
  std::string_view rest = text;
  if (text[0] != '/') {
    const SchemeScan scheme = scanScheme(text);
    if (scheme.reason) return scheme.reason;
    url.scheme = base::lowerAscii(text.substr(0, scheme.length));
    rest = text.substr(scheme.length + 1);
  }
  rest = takeQuery(rest, url);
  if (!url.scheme.empty() && rest.starts_with("//")) {
    const std::size_t slash = rest.find('/', 2);
    const std::string_view authority =
        rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
    if (Reason r = parseAuthority(authority, url)) return r;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (Reason r = checkEscapes(rest)) return r;
  if (url.scheme.empty() || url.hasAuthority || rest.starts_with("/")) {
    url.path = std::string(rest);
  } else {
    url.opaque = std::string(rest);
  }
  return std::nullopt;
}

// DEL is a control byte here, and U+0080 to U+009F are control characters
// too; every other character is printed as it was written.
void appendQuoted(std::string& out, char32_t c, std::string_view encoded) {
  if (c < 0x20 || c == 0x7f) {
    base::appendHexEscape(out, "\\x", c, 2);
  } else if (c >= 0x80 && c < 0xa0) {
    base::appendHexEscape(out, "\\u", c, 4);
  } else {
    out += encoded;
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  return base::quotedUtf8(text, appendQuoted);
}

UrlResult parseRequestUri(std::string_view text) {
  UrlResult result;
  if (Reason reason = parseInto(text, result.url)) {
    result.url = Url{};
    result.err = base::Error("parse " + quoted(text) + ": " + *reason);
  }
  return result;
}

std::string Url::text() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (hasUserinfo) out += userinfo + "@";
    out += host;
  }
  out += opaque;
  out += path;
  if (hasQuery) out += "?" + rawQuery;
  return out;
}

}  // namespace corvane::websocket
