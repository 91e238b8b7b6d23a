/*
 * Checks parseRequestUri and quoted against fixed tables: each accepted request URI must print
 * back as given (or in the normalized form stated in its row), each rejected one must give one
 * exact error text, and quoted must escape only what is not printable. Each parameterized suite
 * runs one test per row, and the PrintTo overloads make gtest name a failing row by its input text
 * alone.
 */
#include "websocket/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::websocket {
namespace {

// One accepted input and the text r.url.text() must return; the two differ only where printing
// normalizes, as in the row whose scheme letters come back lowered while the host keeps its case.
struct GoodCase {
  std::string text;
  std::string printed;
};

// Without this overload gtest would dump the struct's bytes; the input text is enough to find the
// row.
void PrintTo(const GoodCase& c, std::ostream* os) {
  *os << c.text;
}

class WebSocketUrlGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(WebSocketUrlGood, ParsesAndPrints) {
  UrlResult r = parseRequestUri(GetParam().text);
  // ASSERT stops the row before r.url is read when parsing failed, and streams the error text into
  // the failure message.
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.url.text(), GetParam().printed);
}

// Accepted rows include forms that are not absolute URLs: a lone asterisk, bare paths, a path
// opening with two slashes, an empty port after the colon, an empty host, a scheme without
// slashes, and a bad percent escape in the query, which passes here although the same escape in a
// path is rejected below.
INSTANTIATE_TEST_SUITE_P(
    RequestUris, WebSocketUrlGood,
    ::testing::Values(
        GoodCase{"*", "*"}, GoodCase{"/", "/"}, GoodCase{"/wendle/a/b?x=1&y", "/wendle/a/b?x=1&y"},
        GoodCase{"//not-a-host/x", "//not-a-host/x"},
        GoodCase{"http://example.com", "http://example.com"},
        GoodCase{"HTTP://Example.com:8080", "http://Example.com:8080"},
        GoodCase{"https://[::1]:443", "https://[::1]:443"},
        GoodCase{"http://[fe80::1%25eth0]", "http://[fe80::1%25eth0]"},
        GoodCase{"ws://host:", "ws://host:"}, GoodCase{"ws:///wendle/x", "ws:///wendle/x"},
        GoodCase{"ws://h/p%20q?%zz", "ws://h/p%20q?%zz"}, GoodCase{"http://a?", "http://a?"},
        GoodCase{"http://user:pw@host/", "http://user:pw@host/"},
        GoodCase{"chrome-extension://abcdefgh", "chrome-extension://abcdefgh"},
        GoodCase{"mailto:someone@example.com", "mailto:someone@example.com"},
        GoodCase{"file:///tmp/x", "file:///tmp/x"},
        GoodCase{"http://caf\xc3\xa9.example", "http://caf\xc3\xa9.example"}));

// A rejected input and the whole error text, which quotes the input and then gives the reason.
struct BadCase {
  std::string text;
  std::string error;
};

void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.text;
}

class WebSocketUrlBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(WebSocketUrlBad, NamesTheTextAndTheReason) {
  UrlResult r = parseRequestUri(GetParam().text);
  // ASSERT stops the row when parsing succeeded, so text() is compared only for a real error.
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), GetParam().error);
}

// Rows show which check reports: a second colon after a valid port is named as a host-name
// character, a bracketed host followed by anything but a colon is an invalid port, and a control
// byte is reported as a control character even when it sits in the host.
INSTANTIATE_TEST_SUITE_P(
    RequestUris, WebSocketUrlBad,
    ::testing::Values(
        BadCase{"null", R"(parse "null": invalid URI for request)"},
        BadCase{"", R"(parse "": empty url)"},
        BadCase{"example.com", R"(parse "example.com": invalid URI for request)"},
        BadCase{"1http://x", R"(parse "1http://x": invalid URI for request)"},
        BadCase{"://x", R"(parse "://x": missing protocol scheme)"},
        BadCase{"ws://[::1/x", R"(parse "ws://[::1/x": missing ']' in host)"},
        BadCase{"ws://host:abc/x", R"(parse "ws://host:abc/x": invalid port ":abc" after host)"},
        BadCase{"ws://[::1]x", R"(parse "ws://[::1]x": invalid port "x" after host)"},
        BadCase{"ws://a:1:2", R"(parse "ws://a:1:2": invalid character ":" in host name)"},
        BadCase{"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
        BadCase{"http://a\"b", R"(parse "http://a\"b": invalid character "\"" in host name)"},
        BadCase{"ws://h/%zz", R"(parse "ws://h/%zz": invalid URL escape "%zz")"},
        BadCase{"ws://h/a%2", R"(parse "ws://h/a%2": invalid URL escape "%2")"},
        BadCase{"ws://h%g1/", R"(parse "ws://h%g1/": invalid URL escape "%g1")"},
        BadCase{"/a%", R"(parse "/a%": invalid URL escape "%")"},
        BadCase{"http://u<@h", R"(parse "http://u<@h": invalid userinfo)"},
        BadCase{"http://x\ny", R"(parse "http://x\ny": invalid control character in URL)"},
        BadCase{"/a\x01\x7f", R"(parse "/a\x01\x7f": invalid control character in URL)"}));

TEST(WebSocketUrlQuoted, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(websocket::quoted(""), R"("")");
  EXPECT_EQ(websocket::quoted("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(websocket::quoted("\t\r\n\a\b\f\v"), R"("\t\r\n\a\b\f\v")");
  // Built with an explicit length of 2 so the NUL byte is part of the input rather than ending the
  // literal.
  EXPECT_EQ(websocket::quoted(std::string("\0\x1b", 2)), R"("\x00\x1b")");
  EXPECT_EQ(websocket::quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // Bytes that do not form valid UTF-8 are escaped one by one in the \x form.
  EXPECT_EQ(websocket::quoted("\xff\xc3"), R"("\xff\xc3")");
  EXPECT_EQ(websocket::quoted("\xc2\x85"), R"("\u0085")");
  // DEL and the other controls up to U+009F are escaped, the rest is not.
  EXPECT_EQ(websocket::quoted("\x7f\xc2\x9f\xc2\xa0\xe2\x80\x8b"),
            "\"\\x7f\\u009f\xc2\xa0\xe2\x80\x8b\"");
  // A complete four-byte sequence stays raw, while the truncated sequence after it is escaped byte
  // by byte.
  EXPECT_EQ(websocket::quoted("\xf0\x9f\x98\x80\xf0\x9f\x98"),
            "\"\xf0\x9f\x98\x80\\xf0\\x9f\\x98\"");
  EXPECT_EQ(websocket::quoted("\xed\xa0\x80"), R"("\xed\xa0\x80")");  // a surrogate is no UTF-8
}

}  // namespace
}  // namespace corvane::websocket
