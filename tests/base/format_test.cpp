/*
 * Tests join, format and sprintf over Value lists that mix texts, errors and a user type. A blank
 * goes only between two adjacent non-text values, while a text joins its neighbours directly.
 * format fills %v and %s from the list in order and marks missing or extra values in the output.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::base {
namespace {

// A value kind other than texts and errors, as a URL is.
struct Path {
  std::string escaped;
};
// Gives Path its text; the cases below show a Path value printed as exactly this string.
std::string defaultText(const Path& p) {
  return p.escaped;
}

TEST(Join, Rules) {
  const Error e1("e1");
  const Error e2("wrapped", Error("cause"));
  struct Case {
    const char* name;
    std::vector<Value> values;
    std::string want;
  };
  // For example, e1, "", e1 gives "e1e1": the empty text still stands between the two errors and
  // so suppresses the blank.
  const Case cases[] = {
      {"empty", {}, ""},
      {"one text", {"close peer"}, "close peer"},
      {"one error", {e2}, "wrapped: cause"},
      {"text then text", {"a", "b"}, "ab"},
      {"error then error", {e1, e2}, "e1 wrapped: cause"},
      {"text then error", {"failed:", e1}, "failed:e1"},
      {"error then text", {e1, "x"}, "e1x"},
      {"three errors", {e1, e1, e1}, "e1 e1 e1"},
      {"error text error", {e1, "-", e1}, "e1-e1"},
      {"other kinds join like errors", {Path{"/a"}, Path{"/b"}}, "/a /b"},
      {"empty texts still count as texts", {e1, "", e1}, "e1e1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join(c.values), c.want) << c.name;
  }
}

TEST(Format, Verbs) {
  const Error err("cannot connect to vnc backend", Error("dial tcp :5901: connection refused"));
  struct Case {
    const char* name;
    std::string fmt;
    std::vector<Value> values;
    std::string want;
  };
  // Only the format string is scanned. %% yields one %, a lone trailing % stays, and % signs
  // inside a value are copied untouched.
  const Case cases[] = {
      {"no verb, no values", "ServeWS", {}, "ServeWS"},
      {"empty", "", {}, ""},
      {"text", "get target: %v", {"127.0.0.1:5901"}, "get target: 127.0.0.1:5901"},
      {"error",
       "new vnc peer failed: %v",
       {err},
       "new vnc peer failed: cannot connect to vnc backend: dial tcp :5901: connection refused"},
      {"two values", "%v->%v", {"a", "b"}, "a->b"},
      {"%s is %v", "[%s]", {"x"}, "[x]"},
      {"other kinds", "path %v", {Path{"/wendle/a%20b"}}, "path /wendle/a%20b"},
      {"escaped percent", "100%%", {}, "100%"},
      {"lone trailing percent", "100%", {}, "100%"},
      {"percent signs in a value stay", "%v", {"/a%20b%v%%"}, "/a%20b%v%%"},
      {"missing value", "a %v b", {}, "a %!v(MISSING) b"},
      {"extra values", "x", {"a", "b"}, "x%!(EXTRA a, b)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format(c.fmt, c.values), c.want) << c.name;
  }
}

TEST(Format, SprintfTakesAnyValueKind) {
  // sprintf takes each kind as a separate argument rather than as a list.
  EXPECT_EQ(sprintf("%v %v %v", "t", Error("e"), Path{"/p"}), "t e /p");
  EXPECT_EQ(sprintf("plain"), "plain");
}

}  // namespace
}  // namespace corvane::base
