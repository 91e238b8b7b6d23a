/*
 * Checks the helpers that produce and compare request hashes and shape the gateway's settings.
 * GetMD5Hash is checked against fixed digests, and hashSuffix against the hex text the build
 * supplies. requestHash must join its parts without separators, and hashMatches must accept only
 * an exact match. settleKey, argumentListLine, hiddenHashPath and listenAddress are checked case
 * by case. The parameterised suites define PrintTo, so gtest names a failing case by its text or
 * name.
 */
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.hpp"

namespace corvane {
namespace {

struct DigestCase {
  std::string text;
  std::string md5;
};

// Found by argument-dependent lookup, so gtest prints the input text instead of the struct's raw
// bytes.
void PrintTo(const DigestCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class Md5Vectors : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Md5Vectors, LowercaseHexOfTheDigest) {
  EXPECT_EQ(GetMD5Hash(GetParam().text), GetParam().md5);
}

// The test suite of RFC 1321, and bytes no text encoding would produce.
INSTANTIATE_TEST_SUITE_P(
    Rfc1321, Md5Vectors,
    ::testing::Values(DigestCase{"", "d41d8cd98f00b204e9800998ecf8427e"},
                      DigestCase{"a", "0cc175b9c0f1b6a831c399e269772661"},
                      DigestCase{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                      DigestCase{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                      DigestCase{"12345678901234567890123456789012345678901234567890123456789012"
                                 "345678901234567890",
                                 "57edf4a22be3c955ac49da2e2107b67a"},
                      DigestCase{std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00"}));

// The configured suffix has to reach the code byte for byte.
TEST(HashSuffix, CarriesTheConfiguredBytes) {
  const std::string_view hex = CORVANE_HASH_SUFFIX_HEX;
  std::string configured;
  // Reads two hex digits at a time; a pair such as "7a" becomes the byte 0x7a. A trailing odd
  // digit is dropped because of the i + 1 bound.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    configured += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  EXPECT_EQ(hashSuffix, configured);
  // Nine bytes, so the hex text holds 18 digits.
  EXPECT_EQ(hashSuffix.size(), 9u);
}

TEST(RequestHash, JoinsServerPortKeyAndSuffixWithoutSeparator) {
  const std::string suffix(hashSuffix);
  EXPECT_EQ(requestHash("10.0.0.5", "5901", "sharedky"),
            GetMD5Hash("10.0.0.55901sharedky" + suffix));
  // Empty server and port: the key and the suffix alone.
  EXPECT_EQ(requestHash("", "", "sharedky"), GetMD5Hash("sharedky" + suffix));
  // An empty key is a key: no default steps in.
  EXPECT_EQ(requestHash("host", "5901", ""), GetMD5Hash("host5901" + suffix));
  // Moving a character between server and port keeps the joined text.
  EXPECT_EQ(requestHash("host5", "901", "k"), requestHash("host", "5901", "k"));
}

TEST(HashMatches, OnlyTheExactLowercaseTextMatches) {
  const std::string expected = requestHash("host", "5901", "sharedky");
  std::string upper = expected;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lastChanged = expected;
  // Flips between '0' and '1', so the text stays hex and differs in exactly its last character.
  lastChanged.back() = lastChanged.back() == '0' ? '1' : '0';

  EXPECT_TRUE(hashMatches(expected, expected));
  EXPECT_FALSE(hashMatches(upper, expected));
  // A hex MD5 has 32 characters, so 31 is one short.
  EXPECT_FALSE(hashMatches(expected.substr(0, 31), expected));
  EXPECT_FALSE(hashMatches(expected + "0", expected));
  EXPECT_FALSE(hashMatches(lastChanged, expected));
  EXPECT_FALSE(hashMatches("", expected));
  EXPECT_FALSE(hashMatches(" " + expected, expected));
}

struct KeyCase {
  std::string name;
  std::vector<std::string> args;
  // nullptr stands for an unset default and "" for an empty one; settleKey treats both as no
  // default.
  const char* defaultKey;
  // nullopt means no key could be settled.
  std::optional<std::string> key;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class SettleKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SettleKey, ArgumentFirstThenDefault) {
  EXPECT_EQ(settleKey(GetParam().args, GetParam().defaultKey), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettleKey,
    ::testing::Values(KeyCase{"ArgumentWins", {"corvane", "argkey", "x"}, "envkeyxx", "argkey"},
                      KeyCase{"EmptyArgumentIsTheKey", {"corvane", ""}, "envkeyxx", ""},
                      KeyCase{"DefaultWithoutArgument", {"corvane"}, "envkeyxx", "envkeyxx"},
                      KeyCase{"NoDefault", {"corvane"}, nullptr, std::nullopt},
                      KeyCase{"EmptyDefaultIsNone", {"corvane"}, "", std::nullopt},
                      KeyCase{"EmptyArgumentWithoutDefault", {"corvane", ""}, nullptr, ""}),
    [](const auto& info) { return info.param.name; });

struct LineCase {
  std::string name;
  std::vector<std::string> args;
  std::string line;
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class ArgumentListLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ArgumentListLine, LeavesTheKeyOut) {
  // args[1] is the key and is left out. Every other entry keeps its place and is joined by single
  // blanks, so an empty entry leaves two blanks.
  EXPECT_EQ(argumentListLine(GetParam().args), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentListLine,
    ::testing::Values(
        LineCase{"NoArgument", {"/usr/bin/corvane"}, "[/usr/bin/corvane]\n"},
        LineCase{"KeyOnly", {"corvane", "secretky"}, "[corvane]\n"},
        LineCase{"ThreeArguments", {"corvane", "secretky", "a", "b"}, "[corvane a b]\n"},
        LineCase{"EmptyKey", {"corvane", "", "a"}, "[corvane a]\n"},
        LineCase{"EmptyEntryKeepsItsBlanks", {"corvane", "k", "", "b"}, "[corvane  b]\n"}),
    [](const auto& info) { return info.param.name; });

// Only the text after the last '/' becomes '*', without decoding, so escapes in earlier segments
// stay as written.
TEST(HiddenHashPath, ReplacesTheLastSegment) {
  EXPECT_EQ(hiddenHashPath("/wendle/host/5901/0123abcd"), "/wendle/host/5901/*");
  EXPECT_EQ(hiddenHashPath("/wendle///0123abcd"), "/wendle///*");
  EXPECT_EQ(hiddenHashPath("/wendle/h%2Fx/5901/%30123"), "/wendle/h%2Fx/5901/*");
}

TEST(ListenAddress, PortFromTheEnvironmentElse8080) {
  // A null or empty port means ":8080"; any other text follows the colon unchanged.
  EXPECT_EQ(listenAddress(nullptr), ":8080");
  EXPECT_EQ(listenAddress(""), ":8080");
  EXPECT_EQ(listenAddress("0"), ":0");
  EXPECT_EQ(listenAddress("9000"), ":9000");
  EXPECT_EQ(listenAddress("http"), ":http");  // verbatim; the listen decides
}

}  // namespace
}  // namespace corvane
