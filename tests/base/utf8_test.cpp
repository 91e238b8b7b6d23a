#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::base {
namespace {

TEST(BaseUtf8, DecodesOneCharacterOrRefusesItsFirstByte) {
  struct Case {
    std::string text;
    char32_t value;
    std::size_t length;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0, 0},
           {std::string("\0z", 2), 0, 1},
           {"az", 'a', 1},
           {"\x7f", 0x7f, 1},
           {"\xc2\x80z", 0x80, 2},
           {"\xdf\xbf", 0x7ff, 2},
           {"\xe0\xa0\x80", 0x800, 3},
           {"\xef\xbf\xbf", 0xffff, 3},
           {"\xf0\x90\x80\x80", 0x10000, 4},
           {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
           // Not the shortest form.
           {"\xc0\xaf", 0, 0},
           {"\xc1\xbf", 0, 0},
           {"\xe0\x9f\xbf", 0, 0},
           {"\xf0\x8f\xbf\xbf", 0, 0},
           // Surrogates and values past U+10FFFF.
           {"\xed\xa0\x80", 0, 0},
           {"\xed\xbf\xbf", 0, 0},
           {"\xf4\x90\x80\x80", 0, 0},
           {"\xf5\x80\x80\x80", 0, 0},
           // A continuation byte first, a missing or a wrong one later.
           {"\x80", 0, 0},
           {"\xbf", 0, 0},
           {"\xe2\x82", 0, 0},
           {"\xe2(\xac", 0, 0},
           {"\xf0\x9f\x98", 0, 0},
           {"\xff", 0, 0},
       }) {
    const Utf8Char got = decodeUtf8(c.text);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.text);
    if (c.length != 0) {
      EXPECT_EQ(got.value, c.value) << testing::PrintToString(c.text);
    }
  }
}

// A printer that writes every character it is handed as "<U+...>", to show
// which ones reach it.
void tagged(std::string& out, char32_t c, std::string_view encoded) {
  appendHexEscape(out, "<U+", c, 6);
  out += ">";
  out += encoded;
}

TEST(BaseUtf8, QuotesWithLetterEscapesAndHandsOnTheRest) {
  EXPECT_EQ(quotedUtf8("", tagged), "\"\"");
  EXPECT_EQ(quotedUtf8("\"\\\a\b\f\n\r\t\v", tagged), R"("\"\\\a\b\f\n\r\t\v")");
  EXPECT_EQ(quotedUtf8("a\x01", tagged), "\"<U+000061>a<U+000001>\x01\"");
  EXPECT_EQ(quotedUtf8("\xc3\xa9\xff\xc3", tagged), "\"<U+0000e9>\xc3\xa9\\xff\\xc3\"");
  EXPECT_EQ(quotedUtf8("\xf0\x9f\x98\x80", tagged), "\"<U+01f600>\xf0\x9f\x98\x80\"");
}

}  // namespace
}  // namespace corvane::base
