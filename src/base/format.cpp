/*
 * Builds message text from Values: join concatenates their texts, and format walks a printf-style
 * pattern, taking values in order, one for each verb.
 */
#include "base/format.hpp"

namespace corvane::base {

std::string join(std::span<const Value> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !values[i - 1].isText() && !values[i].isText()) out += ' ';
    out += values[i].text();
  }
  return out;
}

std::string format(std::string_view fmt, std::span<const Value> values) {
  std::string out;
  out.reserve(fmt.size() + 16 * values.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone '%' at the very end has no verb after it and is copied as is.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    // Any verb letter, not only v or s, takes the next value.
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < values.size()) {
      out += values[next++].text();
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  if (next < values.size()) {
    out += "%!(EXTRA ";
    for (std::size_t i = next; i < values.size(); ++i) {
      if (i > next) out += ", ";
      out += values[i].text();
    }
    out += ')';
  }
  return out;
}

}  // namespace corvane::base
