/*
 * Builds what a benchmark viewer sends to a WebSocket gateway and reads what it sends back.
 * linkPath puts a lowercase hex MD5 of server, port, key and suffix into the path, and
 * upgradeRequest wraps that path in the opening handshake. responseHeadLength and refusal judge
 * the gateway's answer. maskedFrame encodes outgoing frames, and FrameDecoder::feed uses
 * headerSize and finishHeader to parse incoming frame headers one byte at a time.
 */
#include "wire.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace corvane::bench {

namespace {

constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;

// Counts the extended length bytes after the 7-bit length: 126 means two follow, 127 means eight,
// and any other value such as 125 means none.
std::size_t extendedLengthSize(std::uint8_t length7) {
  if (length7 == kLength16) return 2;
  if (length7 == kLength64) return 8;
  return 0;
}

}  // namespace

std::string requestHash(std::string_view server, std::string_view port, std::string_view key,
                        std::string_view suffix) {
  std::string input;
  input.append(server).append(port).append(key).append(suffix);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("md5 failed");
  }
  // Each digest byte becomes two lowercase hex digits, high nibble first, so 0xa7 gives "a7".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < digestLength; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

std::string linkPath(std::string_view server, std::string_view port, std::string_view key,
                     std::string_view suffix) {
  std::string path = "/wendle/";
  path.append(server).append("/").append(port).append("/");
  return path + requestHash(server, port, key, suffix);
}

std::string upgradeRequest(std::string_view hostPort, std::string_view path) {
  std::string request = "GET ";
  request.append(path).append(" HTTP/1.1\r\nHost: ").append(hostPort);
  request.append(
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: http://127.0.0.1\r\n\r\n");
  return request;
}

std::size_t responseHeadLength(std::string_view buffered) {
  const std::size_t end = buffered.find("\r\n\r\n");
  // Adds 4 so the result includes the blank line: a CR LF CR LF found at offset 10 gives 14.
  return end == std::string_view::npos ? 0 : end + 4;
}

std::string refusal(std::string_view head) {
  const std::string_view statusLine = head.substr(0, head.find("\r\n"));
  // Only a 101 status counts as accepted. Any other status line is returned as the reason, and a
  // head with nothing before its first CR LF reports "empty response".
  if (statusLine.starts_with("HTTP/1.1 101 ")) return {};
  return std::string(statusLine.empty() ? "empty response" : statusLine);
}

std::string maskedFrame(std::uint8_t opcode, std::string_view payload, const MaskKey& key) {
  std::string frame;
  frame.push_back(static_cast<char>(kFinBit | opcode));
  const std::uint64_t length = payload.size();
  std::size_t extended = 0;
  // A 300-byte payload is at least 126 and at most 0xffff, so the second byte is 0xfe and the
  // big-endian bytes 0x01 0x2c follow.
  if (length < kLength16) {
    frame.push_back(static_cast<char>(kMaskBit | length));
  } else if (length <= 0xffff) {
    frame.push_back(static_cast<char>(kMaskBit | kLength16));
    extended = 2;
  } else {
    frame.push_back(static_cast<char>(kMaskBit | kLength64));
    extended = 8;
  }
  for (std::size_t i = 0; i < extended; ++i) {
    frame.push_back(static_cast<char>(length >> (8 * (extended - 1 - i))));
  }
  for (const std::uint8_t b : key) frame.push_back(static_cast<char>(b));
  const std::size_t start = frame.size();
  frame.append(payload);
  // Payload byte i is XORed with key byte i mod 4, after the four key bytes themselves have been
  // written ahead of it.
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame[start + i] ^= static_cast<char>(key[i % 4]);
  return frame;
}

std::size_t FrameDecoder::headerSize() const {
  // The size stays 2 until the second byte arrives. feed compares it after every byte, so the
  // header only finishes once its extended length and mask bytes are all in.
  if (headerHave_ < 2) return 2;
  const std::size_t maskSize = (header_[1] & kMaskBit) ? 4 : 0;
  return 2 + extendedLengthSize(header_[1] & 0x7f) + maskSize;
}

void FrameDecoder::finishHeader() {
  opcode_ = header_[0] & 0x0f;
  // Any mask bit from the gateway sets failed_, and feed stops consuming from then on.
  failed_ = (header_[1] & kMaskBit) != 0;
  const std::uint8_t length7 = header_[1] & 0x7f;
  const std::size_t extended = extendedLengthSize(length7);
  std::uint64_t length = length7;
  if (extended > 0) {
    length = 0;
    for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | header_[2 + i];
  }
  if (opcode_ == kClose) closed_ = true;
  payloadLeft_ = length;
  // Clearing headerHave_ lets the next header fill from header_[0]. A zero-length frame leaves
  // payloadLeft_ at 0, so feed goes straight on to the next header.
  headerHave_ = 0;
}

}  // namespace corvane::bench
