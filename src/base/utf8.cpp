/*
 * Decodes UTF-8 one sequence at a time and builds a double-quoted literal: bytes that do not
 * decode become \x escapes, the quote, the backslash and common control letters get backslash
 * escapes, and every other character is passed to quoteChar with its value and raw bytes.
 */
#include "base/utf8.hpp"

namespace corvane::base {
namespace {

std::string_view letterEscape(char32_t c) noexcept {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return {};
  }
}

}  // namespace

Utf8Char decodeUtf8(std::string_view text) noexcept {
  if (text.empty()) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t least;
  char32_t value;
  // Lead bytes 0xc0 and 0xc1 could only start overlong two-byte forms, and those above 0xf4 would
  // go past U+10FFFF, so they fail here at once.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, least = 0x80, value = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, least = 0x800, value = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, least = 0x10000, value = lead & 0x07;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return {};
    value = (value << 6) | (byte(i) & 0x3f);
  }
  // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates. Example: e0 80 80 decodes
  // to 0, which is below 0x800, so it fails.
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return {};
  return {value, length};
}

std::string quotedUtf8(std::string_view text, QuoteChar quoteChar) {
  std::string out = "\"";
  while (!text.empty()) {
    const Utf8Char c = decodeUtf8(text);
    // A failed decode escapes only the first byte and retries from the next one, so one bad byte
    // does not swallow the valid text after it.
    if (c.length == 0) {
      appendHexEscape(out, "\\x", static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
    } else if (std::string_view escape = letterEscape(c.value); !escape.empty()) {
      out += escape;
      text.remove_prefix(c.length);
    } else {
      quoteChar(out, c.value, text.substr(0, c.length));
      text.remove_prefix(c.length);
    }
  }
  out += '"';
  return out;
}

void appendHexEscape(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  constexpr std::string_view hexDigits = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += hexDigits[(value >> shift) & 0xf];
}

}  // namespace corvane::base
