/*
 * Reads and writes the byte layout of WebSocket frame headers and XORs payloads with the mask key.
 * frameHeaderSize tells a reader how many bytes to collect before parseFrameHeader can succeed,
 * and unmask takes each payload piece with its offset into the payload.
 */
#include "websocket/frame.hpp"

#include <cstring>

namespace corvane::websocket {

namespace {

constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kOpcodeBits = 0x0f;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7f;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;

std::uint8_t byteAt(std::span<const char> in, std::size_t i) {
  return static_cast<std::uint8_t>(in[i]);
}

// Reads count bytes most significant first: for 0x01 0x2C the loop yields 0x01, then 0x0100 | 0x2C
// = 300.
std::uint64_t bigEndian(std::span<const char> in, std::size_t from, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | byteAt(in, from + i);
  return value;
}

std::size_t extendedLengthSize(std::uint8_t length7) {
  if (length7 == kLength16) return 2;
  if (length7 == kLength64) return 8;
  return 0;
}

}  // namespace

std::size_t frameHeaderSize(std::span<const char> start) {
  // Two bytes are the fewest any header takes, and enough to learn its real size.
  if (start.size() < 2) return 2;
  const std::uint8_t second = byteAt(start, 1);
  const std::size_t maskSize = (second & kMaskBit) ? 4 : 0;
  // For a second byte of 0xFE (mask bit set, length 126): 2 + 2 + 4 = 8.
  return 2 + extendedLengthSize(second & kLengthBits) + maskSize;
}

std::optional<FrameHeader> parseFrameHeader(std::span<const char> in) {
  const std::size_t size = frameHeaderSize(in);
  if (in.size() < size || in.size() < 2) return std::nullopt;

  FrameHeader header;
  header.size = size;
  header.opcode = byteAt(in, 0) & kOpcodeBits;
  const std::uint8_t second = byteAt(in, 1);
  header.masked = (second & kMaskBit) != 0;
  const std::uint8_t length7 = second & kLengthBits;
  const std::size_t extended = extendedLengthSize(length7);
  if (extended == 0) {
    header.payloadLength = length7;
  } else {
    header.payloadLength = bigEndian(in, 2, extended);
    if (extended == 8) header.payloadLength &= ~(std::uint64_t{1} << 63);
  }
  if (header.masked) {
    // The key follows the extended length, so it starts at offset 2, 4 or 10.
    for (std::size_t i = 0; i < 4; ++i) header.maskKey[i] = byteAt(in, 2 + extended + i);
  }
  return header;
}

EncodedHeader encodeFrameHeader(std::uint8_t opcode, std::uint64_t payloadLength) {
  EncodedHeader out;
  out.bytes[0] = static_cast<char>(kFinBit | (opcode & kOpcodeBits));
  std::size_t extended = 0;
  // Lengths below 126 fit the 7 bits directly and leave the mask bit clear; 126 and 127 are the
  // markers, so 126 itself needs the 2-byte form.
  if (payloadLength < kLength16) {
    out.bytes[1] = static_cast<char>(payloadLength);
  } else if (payloadLength <= 0xffff) {
    out.bytes[1] = static_cast<char>(kLength16);
    extended = 2;
  } else {
    out.bytes[1] = static_cast<char>(kLength64);
    extended = 8;
  }
  for (std::size_t i = 0; i < extended; ++i) {
    // Most significant byte first: 300 gives 0x7E, then 0x01 0x2C, and size 4.
    out.bytes[2 + i] = static_cast<char>(payloadLength >> (8 * (extended - 1 - i)));
  }
  out.size = 2 + extended;
  return out;
}

void unmask(std::span<char> data, const MaskKey& key, std::uint64_t offset) {
  // The key as it lines up with data[0], repeated to fill a machine word;
  // loading and storing through memcpy keeps byte order and alignment out of
  // the picture.
  std::array<std::uint8_t, sizeof(std::uint64_t)> pattern;
  // With offset 5 the pattern starts at key[1]; as 4 divides 8, each 8-byte word of data lines up
  // with the same pattern.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = key[(offset + i) % 4];
  std::uint64_t wordMask;
  std::memcpy(&wordMask, pattern.data(), sizeof wordMask);

  std::size_t i = 0;
  for (; i + sizeof wordMask <= data.size(); i += sizeof wordMask) {
    std::uint64_t word;
    std::memcpy(&word, data.data() + i, sizeof word);
    word ^= wordMask;
    std::memcpy(data.data() + i, &word, sizeof word);
  }
  // pattern[i % 4] equals key[(offset + i) % 4], so the tail keeps the phase of the word loop.
  for (; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ pattern[i % 4]);
}

}  // namespace corvane::websocket
