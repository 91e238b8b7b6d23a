#include "http/redact.hpp"

#include "base/ascii.hpp"

namespace corvane::http {
namespace {

constexpr std::string_view kPathSeparators = "/";
// Besides "&", some clients and older servers separate query pairs with ";";
// a value may itself be a path (a viewer page's "?path=wendle/...").
constexpr std::string_view kQuerySeparators = "&;=/";

bool isHashText(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (base::hexValue(c) < 0) return false;
  }
  return true;
}

// Every "%" and two hexadecimal digits as the byte they stand for; any
// other "%" stays, as no hash holds one.
std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? base::hexValue(text[i + 1]) : -1;
    const int low = high < 0 ? -1 : base::hexValue(text[i + 2]);
    if (low < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Whether one piece of the text, decoded and split again at the separators
// it may have held escaped, holds a hash.
bool holdsHash(std::string_view piece, std::string_view separators) {
  const std::string decoded = percentDecoded(piece);
  std::string_view rest = decoded;
  for (;;) {
    const std::size_t end = rest.find_first_of(separators);
    if (isHashText(rest.substr(0, end))) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

std::string redactedPieces(std::string_view text, std::string_view separators) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t end = text.find_first_of(separators);
    const std::string_view piece = text.substr(0, end);
    out += holdsHash(piece, separators) ? std::string_view("*") : piece;
    if (end == std::string_view::npos) return out;
    out += text[end];
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::string redactedPath(std::string_view path) {
  return redactedPieces(path, kPathSeparators);
}

std::string redactedQuery(std::string_view query) {
  return redactedPieces(query, kQuerySeparators);
}

std::string redactedTarget(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return redactedPath(target);
  return redactedPath(target.substr(0, question)) + "?" +
         redactedQuery(target.substr(question + 1));
}

}  // namespace corvane::http
