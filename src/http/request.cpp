/*
 * Finds the first header by case-insensitive name and rebuilds the escaped URL; a target with an
 * empty query still keeps its "?".
 */
#include "http/request.hpp"

#include "http/text.hpp"

namespace corvane::http {

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalFold(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string Request::urlText() const {
  if (!hasQuery) return rawPath;
  return rawPath + "?" + rawQuery;
}

}  // namespace corvane::http
