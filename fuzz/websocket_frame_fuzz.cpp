// libFuzzer target for the WebSocket frame codec and the request-URI parser.
// Build and run it with
//   scripts/fuzz websocket_frame_fuzz [SECONDS]
// and every test run replays fuzz/corpus/websocket_frame_fuzz/ (replay.cpp).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "websocket/frame.hpp"
#include "websocket/url.hpp"

using namespace corvane::websocket;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzzFrameHeader(std::span<const char> in) {
  const std::size_t size = frameHeaderSize(in);
  check(size >= 2 && size <= kMaxHeaderSize);
  std::optional<FrameHeader> header = parseFrameHeader(in);
  check(header.has_value() == (in.size() >= size && in.size() >= 2));
  if (!header) return;
  check(header->size == size);
  check(header->payloadLength < (std::uint64_t{1} << 63));

  // Our own encoding of that length reads back the same.
  const EncodedHeader encoded = encodeFrameHeader(header->opcode, header->payloadLength);
  std::optional<FrameHeader> back = parseFrameHeader(encoded.view());
  check(back && back->payloadLength == header->payloadLength && !back->masked &&
        back->opcode == header->opcode);

  // Unmasking in two pieces equals unmasking at once, and twice is nothing.
  std::string payload(in.begin() + static_cast<std::ptrdiff_t>(size), in.end());
  std::string whole = payload;
  unmask(whole, header->maskKey, 0);
  std::string pieces = payload;
  const std::size_t cut = payload.size() / 3;
  unmask(std::span<char>(pieces).first(cut), header->maskKey, 0);
  unmask(std::span<char>(pieces).subspan(cut), header->maskKey, cut);
  check(pieces == whole);
  unmask(whole, header->maskKey, 0);
  check(whole == payload);
}

void fuzzUrl(std::string_view text) {
  UrlResult r = parseRequestUri(text);
  if (r.err) {
    check(r.err.text().starts_with("parse " + quoted(text) + ": "));
    return;
  }
  // What we print parses again and prints the same.
  const std::string printed = r.url.text();
  UrlResult again = parseRequestUri(printed);
  check(!again.err && again.url.text() == printed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const char> in(reinterpret_cast<const char*>(data), size);
  fuzzFrameHeader(in);
  fuzzUrl(std::string_view(in.data(), in.size()));
  return 0;
}
