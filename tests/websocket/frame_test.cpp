/*
 * Checks the WebSocket frame code against hand-built byte strings. Table-driven parse cases feed
 * parseFrameHeader and frameHeaderSize, and compare every decoded field and the header's byte
 * size. Encode cases run encodeFrameHeader and read the result back through parseFrameHeader, so
 * the writer and the reader must agree. The unmask tests compare unmask with a byte-at-a-time XOR
 * reference across key offsets, lengths, a misaligned buffer and a payload cut into pieces.
 */
#include "websocket/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace corvane::websocket {
namespace {

// Turns byte values into a string, cutting each value to a char, so wire bytes above 0x7f can be
// written as plain numbers.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// One header on the wire and the fields it must decode to. The size field is the header's length
// in bytes: 2, plus 2 or 8 for an extended length, plus 4 for a key.
struct ParseCase {
  const char* name;
  std::string wire;
  std::uint8_t opcode;
  bool masked;
  std::uint64_t length;
  MaskKey key;
  std::size_t size;
};

// Names a parameter in gtest output by its case name instead of a byte dump.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class WebSocketFrameParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WebSocketFrameParse, ReadsEveryField) {
  const ParseCase& c = GetParam();
  std::optional<FrameHeader> header = parseFrameHeader(c.wire);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->opcode, c.opcode);
  EXPECT_EQ(header->masked, c.masked);
  EXPECT_EQ(header->payloadLength, c.length);
  EXPECT_EQ(header->maskKey, c.key);
  EXPECT_EQ(header->size, c.size);
  // frameHeaderSize must agree with the size the full parse reports once the whole header is
  // present.
  EXPECT_EQ(frameHeaderSize(c.wire), c.size);

  // One byte short of the whole header is never enough.
  EXPECT_FALSE(parseFrameHeader(std::string_view(c.wire).substr(0, c.size - 1)).has_value());
}

// Worked example, Len65536: 0xff is the mask bit 0x80 plus 127, so eight length bytes follow; 00
// 00 00 00 00 01 00 00 gives 65536, and the header is 2 + 8 + 4 = 14 bytes. The last cases show
// that the parse keeps only the low four bits of the first byte as the opcode (0x7a gives 10).
// They also show that it drops the top bit of a 64-bit length and accepts opcode 11.
INSTANTIATE_TEST_SUITE_P(
    Lengths, WebSocketFrameParse,
    ::testing::Values(
        ParseCase{"Empty", bytes({0x82, 0x80, 1, 2, 3, 4}), 2, true, 0, {1, 2, 3, 4}, 6},
        ParseCase{"Len125", bytes({0x81, 0xfd, 9, 8, 7, 6}), 1, true, 125, {9, 8, 7, 6}, 6},
        ParseCase{
            "Len126", bytes({0x82, 0xfe, 0x00, 0x7e, 1, 2, 3, 4}), 2, true, 126, {1, 2, 3, 4}, 8},
        ParseCase{"Len65535",
                  bytes({0x82, 0xfe, 0xff, 0xff, 1, 2, 3, 4}),
                  2,
                  true,
                  65535,
                  {1, 2, 3, 4},
                  8},
        ParseCase{"Len65536",
                  bytes({0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4}),
                  2,
                  true,
                  65536,
                  {1, 2, 3, 4},
                  14},
        ParseCase{"TopBitOfLongLengthIgnored",
                  bytes({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4}),
                  2,
                  true,
                  5,
                  {1, 2, 3, 4},
                  14},
        ParseCase{"LargestLength",
                  bytes({0x82, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}),
                  2,
                  true,
                  0x7fffffffffffffffull,
                  {0, 0, 0, 0},
                  14},
        ParseCase{"UnmaskedHasNoKey", bytes({0x82, 0x03}), 2, false, 3, {0, 0, 0, 0}, 2},
        ParseCase{"UnmaskedLong", bytes({0x82, 0x7e, 0x01, 0x00}), 2, false, 256, {0, 0, 0, 0}, 4},
        ParseCase{"FinAndReservedBitsIgnored",
                  bytes({0x7a, 0x81, 1, 2, 3, 4}),
                  10,
                  true,
                  1,
                  {1, 2, 3, 4},
                  6},
        ParseCase{"ReservedOpcode", bytes({0x0b, 0x80, 0, 0, 0, 0}), 11, true, 0, {0, 0, 0, 0}, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// With fewer than two bytes the length form is still unknown, so frameHeaderSize reports 2, the
// least it needs, and the parse fails.
TEST(WebSocketFrameParseShort, NeedsTwoBytesToKnowTheSize) {
  EXPECT_EQ(frameHeaderSize(""), 2u);
  EXPECT_EQ(frameHeaderSize(bytes({0x82})), 2u);
  EXPECT_FALSE(parseFrameHeader("").has_value());
  EXPECT_FALSE(parseFrameHeader(bytes({0x82})).has_value());
}

// A payload length and the exact unmasked binary header expected for it.
struct EncodeCase {
  std::uint64_t length;
  std::string wire;
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << "length " << c.length;
}

class WebSocketFrameEncode : public ::testing::TestWithParam<EncodeCase> {};

// Each length must use the smallest form: up to 125 goes in the second byte, up to 65535 is
// written as 126 plus two bytes, and anything larger as 127 plus eight big-endian bytes.
TEST_P(WebSocketFrameEncode, UsesTheShortestLength) {
  const EncodeCase& c = GetParam();
  const EncodedHeader header = encodeFrameHeader(kBinary, c.length);
  EXPECT_EQ(std::string(header.view().begin(), header.view().end()), c.wire);

  // What we write reads back as an unmasked frame of the same length.
  std::optional<FrameHeader> back = parseFrameHeader(header.view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->payloadLength, c.length);
  EXPECT_FALSE(back->masked);
  // The encoded size must equal what the parser counts, so a caller can place the payload right
  // after the header.
  EXPECT_EQ(back->size, header.size);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, WebSocketFrameEncode,
    ::testing::Values(EncodeCase{0, bytes({0x82, 0x00})}, EncodeCase{125, bytes({0x82, 0x7d})},
                      EncodeCase{126, bytes({0x82, 0x7e, 0x00, 0x7e})},
                      EncodeCase{65535, bytes({0x82, 0x7e, 0xff, 0xff})},
                      EncodeCase{65536, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0})},
                      EncodeCase{0x0102030405060708ull,
                                 bytes({0x82, 0x7f, 1, 2, 3, 4, 5, 6, 7, 8})}));

// The first byte is 0x80 (FIN) ORed with the opcode, so kClose gives 0x88.
TEST(WebSocketFrameEncodeOpcode, SetsFinAndKeepsTheOpcode) {
  EXPECT_EQ(encodeFrameHeader(kText, 1).bytes[0], static_cast<char>(0x81));
  EXPECT_EQ(encodeFrameHeader(kClose, 2).bytes[0], static_cast<char>(0x88));
  EXPECT_EQ(encodeFrameHeader(kPong, 0).bytes[0], static_cast<char>(0x8a));
}

// Reference XOR. The offset is the piece's position in the whole payload, so byte i uses key byte
// (offset + i) % 4 and a later piece carries on the key's phase. Example: with offset 5, byte 0
// uses key[1].
std::string maskedByteWise(std::string data, const MaskKey& key, std::uint64_t offset) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(data[i] ^ key[(offset + i) % 4]);
  }
  return data;
}

// Offsets 0 to 8 cover every key phase at least twice, and lengths 0 to 19 run below and past any
// word-sized stride an implementation might use.
TEST(WebSocketUnmask, MatchesByteWiseReferenceAtAnyOffsetAndLength) {
  const MaskKey key{0x37, 0xfa, 0x21, 0x3d};
  std::string payload(67, '\0');
  std::iota(payload.begin(), payload.end(), 'A');
  for (std::uint64_t offset = 0; offset < 9; ++offset) {
    for (std::size_t length = 0; length <= 19; ++length) {
      // A piece that starts at an odd place in the caller's buffer too.
      std::string buffer = "?" + payload.substr(0, length);
      // Skipping the leading "?" starts the span one byte past the string's data, so the span does
      // not begin on a word boundary.
      unmask(std::span<char>(buffer).subspan(1), key, offset);
      EXPECT_EQ(buffer.substr(1), maskedByteWise(payload.substr(0, length), key, offset))
          << "offset " << offset << " length " << length;
    }
  }
}

// Unmasking in pieces, each given its start as the offset, must match unmasking all at once.
TEST(WebSocketUnmask, PiecesUnmaskLikeTheWhole) {
  const MaskKey key{1, 0x80, 0xff, 0x55};
  std::string payload(1000, '\0');
  std::iota(payload.begin(), payload.end(), 0);
  std::string whole = payload;
  unmask(whole, key, 0);

  std::string pieces = payload;
  // The cuts give pieces of 1, 3, 7, 1, 488, 3, 496 and 1 bytes, starting at key phases 0, 1 and
  // 3, so both tiny and long pieces occur.
  const std::vector<std::size_t> cuts{0, 1, 4, 11, 12, 500, 503, 999, 1000};
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    unmask(std::span<char>(pieces).subspan(cuts[i], cuts[i + 1] - cuts[i]), key, cuts[i]);
  }
  EXPECT_EQ(pieces, whole);
  // The whole-buffer result is also checked against the reference, so the same error in both paths
  // cannot pass.
  EXPECT_EQ(whole, maskedByteWise(payload, key, 0));
}

}  // namespace
}  // namespace corvane::websocket
