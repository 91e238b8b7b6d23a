#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "websocket/frame.hpp"

namespace corvane::websocket::testing {

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

inline constexpr MaskKey kViewerKey{0xa1, 0x5b, 0x3c, 0x7e};

// A frame as a viewer sends it: `first` is the whole first byte (FIN,
// reserved bits, opcode); the payload is masked with kViewerKey.
inline std::string viewerFrame(int first, std::string_view payload, bool masked = true) {
  std::string out(1, static_cast<char>(first));
  const std::uint8_t maskBit = masked ? 0x80 : 0x00;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(maskBit | n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  }
  std::string body(payload);
  if (masked) {
    out.append(reinterpret_cast<const char*>(kViewerKey.data()), kViewerKey.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      body[i] = static_cast<char>(body[i] ^ kViewerKey[i % 4]);
    }
  }
  return out + body;
}

// A run of distinct bytes, so that misplaced or re-masked bytes show.
inline std::string pattern(std::size_t n, unsigned seed = 7) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
  return out;
}

}  // namespace corvane::websocket::testing
