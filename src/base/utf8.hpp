#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 as the printers of quoted texts read it: one character at a time,
// with a byte that starts no valid sequence told apart, so that it can be
// written escaped.
namespace corvane::base {

struct Utf8Char {
  char32_t value = 0;
  // The bytes the character takes; 0 when the first byte starts no valid
  // sequence (and for an empty text).
  std::size_t length = 0;
};

// The character at the front of `text`. Only the shortest form is valid, and
// neither surrogates nor values above U+10FFFF are characters.
Utf8Char decodeUtf8(std::string_view text) noexcept;

// Appends a character that is neither a double quote, a backslash nor a
// control character with a letter escape; `encoded` holds its UTF-8 bytes.
// The quoted forms differ only in what they take for printable.
using QuoteChar = void (*)(std::string& out, char32_t c, std::string_view encoded);

// `text` in double quotes: the double quote, the backslash and \a \b \f \n
// \r \t \v with their backslash escapes, a byte that is not UTF-8 as "\x"
// and two lowercase hexadecimal digits, every other character as
// `quoteChar` writes it.
std::string quotedUtf8(std::string_view text, QuoteChar quoteChar);

// `prefix` and `value` in `digits` lowercase hexadecimal digits: "\x7f".
void appendHexEscape(std::string& out, std::string_view prefix, std::uint32_t value, int digits);

}  // namespace corvane::base
