#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// What a viewer puts on the wire: the link, the opening handshake and masked
// frames out, the gateway's unmasked frames in.
namespace corvane::bench {

// The gateway's request hash: lowercase hex MD5 of the four texts joined.
std::string requestHash(std::string_view server, std::string_view port, std::string_view key,
                        std::string_view suffix);

// "/wendle/<server>/<port>/<hash>".
std::string linkPath(std::string_view server, std::string_view port, std::string_view key,
                     std::string_view suffix);

// The upgrade request a browser viewer sends, Origin included.
std::string upgradeRequest(std::string_view hostPort, std::string_view path);

// The length of the response head (through the blank line) at the start of
// `buffered`, or 0 while the blank line has not arrived.
std::size_t responseHeadLength(std::string_view buffered);

// The status line when the head does not answer 101, else empty.
std::string refusal(std::string_view head);

using MaskKey = std::array<std::uint8_t, 4>;

// One final frame with the mask bit set and the payload masked with `key`.
std::string maskedFrame(std::uint8_t opcode, std::string_view payload, const MaskKey& key);

inline constexpr std::uint8_t kBinary = 2;
inline constexpr std::uint8_t kClose = 8;

// Follows the gateway's frames as their bytes arrive in arbitrary pieces and
// hands on the payload of data frames without copying it. Control frames are
// skipped; a close frame is remembered.
class FrameDecoder {
 public:
  template <class OnPayload>
  void feed(std::span<const char> in, OnPayload&& onPayload) {
    while (!in.empty() && !failed_) {
      if (payloadLeft_ > 0) {
        const std::size_t take = payloadLeft_ < in.size() ? payloadLeft_ : in.size();
        if (isData()) onPayload(in.first(take));
        payloadLeft_ -= take;
        in = in.subspan(take);
        continue;
      }
      header_[headerHave_++] = static_cast<std::uint8_t>(in[0]);
      in = in.subspan(1);
      if (headerHave_ == headerSize()) finishHeader();
    }
  }

  bool closed() const { return closed_; }
  // A frame from the gateway carried a mask: it must never.
  bool failed() const { return failed_; }

 private:
  bool isData() const { return opcode_ <= kBinary; }
  std::size_t headerSize() const;
  void finishHeader();

  std::array<std::uint8_t, 14> header_{};
  std::size_t headerHave_ = 0;
  std::uint64_t payloadLeft_ = 0;
  std::uint8_t opcode_ = 0;
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace corvane::bench
