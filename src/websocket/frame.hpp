#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The byte layout of one WebSocket frame header and the payload mask.
namespace corvane::websocket {

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// A control frame's payload never exceeds this length.
inline constexpr std::size_t kMaxControlPayload = 125;
// The longest header: 2 bytes, an 8-byte length and a 4-byte mask key.
inline constexpr std::size_t kMaxHeaderSize = 14;
// The longest header a server writes: no mask key.
inline constexpr std::size_t kMaxServerHeaderSize = 10;

using MaskKey = std::array<std::uint8_t, 4>;

struct FrameHeader {
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t payloadLength = 0;
  MaskKey maskKey{};     // zero when not masked
  std::size_t size = 0;  // bytes the header occupies on the wire
};

// The length of the header that begins with `start`: 2 while the second
// byte is unknown, then 2 plus the extended length plus the mask key.
std::size_t frameHeaderSize(std::span<const char> start);

// Parses the header at the start of `in`; nullopt while `in` holds fewer
// than frameHeaderSize(in) bytes. FIN and the reserved bits are not looked
// at, and the top bit of an 8-byte length is dropped, so every length fits
// in 63 bits.
std::optional<FrameHeader> parseFrameHeader(std::span<const char> in);

struct EncodedHeader {
  std::array<char, kMaxServerHeaderSize> bytes{};
  std::size_t size = 0;

  std::span<const char> view() const { return {bytes.data(), size}; }
};

// A server frame's header: FIN set, reserved bits clear, no mask, the
// shortest of the three length encodings.
EncodedHeader encodeFrameHeader(std::uint8_t opcode, std::uint64_t payloadLength);

// XORs `data` with the mask key, where data[0] is byte `offset` of the
// payload, so a payload that arrives in pieces unmasks piece by piece.
void unmask(std::span<char> data, const MaskKey& key, std::uint64_t offset);

}  // namespace corvane::websocket
