/*
 * Turns options into a Link and gives the viewer tests two connections over it, one blocking and
 * one coroutine-based, both speaking in payload bytes. Over TCP, bytes pass straight through. Over
 * WebSocket, open first sends the upgrade request, reads until the response head is complete,
 * rejects a refusal, and stores in Inbound any bytes read past the head. Each receive hands those
 * stored bytes on first, then passes fresh reads through Inbound, which strips frames and reports
 * a close. Sending takes bytes already framed by Link::framed.
 */
#include "stream.hpp"

#include <asio/experimental/as_tuple.hpp>

namespace corvane::bench {

namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

// Any fixed key will do: the gateway unmasks every byte whatever the key.
constexpr MaskKey kMask{0x3a, 0x91, 0x5c, 0xe7};

// The response head must answer 101; anything it read past the head is
// already frame data.
void acceptHead(std::string& received, std::size_t headLength, Inbound& inbound) {
  // refusal returns an empty string for an accepted head; any other text becomes the error.
  const std::string refused = refusal(std::string_view(received).substr(0, headLength));
  if (!refused.empty()) throw std::runtime_error("handshake refused: " + refused);
  // These bytes would otherwise be lost, since the next read only sees what arrives after them.
  inbound.keep(std::string_view(received).substr(headLength));
}

void growPayload(std::string& into, std::span<const char> piece) {
  into.append(piece.data(), piece.size());
}

}  // namespace

Link Link::from(bool ws, const Options& options) {
  Link link;
  link.ws = ws;
  link.connect = HostPort::parse(options.required("connect"));
  // A TCP link needs only --connect; request stays empty.
  if (!ws) return link;
  std::string path = options.text("path", "");
  // --path takes precedence; --target, --key and --suffix are required only when it is absent.
  if (path.empty()) {
    const HostPort target = HostPort::parse(options.required("target"));
    path = linkPath(target.host, target.port, options.required("key"), options.required("suffix"));
  }
  link.request = upgradeRequest(link.connect.text(), path);
  return link;
}

tcp::endpoint Link::endpoint() const {
  // make_address takes a numeric address, not a host name, and std::stoul throws on a non-numeric
  // port.
  return {asio::ip::make_address(connect.host),
          static_cast<unsigned short>(std::stoul(connect.port))};
}

std::string Link::framed(std::string_view payload) const {
  return ws ? maskedFrame(kBinary, payload, kMask) : std::string(payload);
}

std::string Link::closeFrame() const {
  return maskedFrame(kClose, "\x03\xe8", kMask);
}

SyncStream::SyncStream(asio::io_context& context, const Link& link, std::size_t bufferSize)
    : link_(link), socket_(context), buffer_(bufferSize), inbound_(link) {}

void SyncStream::open() {
  socket_.connect(link_.endpoint());
  socket_.set_option(tcp::no_delay(true));
  if (!link_.ws) return;
  asio::write(socket_, asio::buffer(link_.request));
  std::string received;
  std::size_t headLength = 0;
  // A head may arrive split over several reads, so the loop keeps appending until
  // responseHeadLength finds its end. A peer that closes first makes read_some throw.
  while (headLength == 0) {
    const std::size_t n = socket_.read_some(asio::buffer(buffer_));
    received.append(buffer_.data(), n);
    headLength = responseHeadLength(received);
  }
  acceptHead(received, headLength, inbound_);
}

std::string SyncStream::receiveExactly(std::size_t count) {
  std::string payload;
  while (payload.size() < count) {
    // Whole pieces are appended, so the result holds at least count bytes.
    if (!receive([&](std::span<const char> piece) { growPayload(payload, piece); })) {
      throw std::runtime_error("stream ended after " + std::to_string(payload.size()) + " of " +
                               std::to_string(count) + " bytes");
    }
  }
  return payload;
}

AsyncStream::AsyncStream(const asio::any_io_executor& executor, const Link& link)
    : link_(link), socket_(executor), buffer_{}, inbound_(link) {}

awaitable<void> AsyncStream::open() {
  co_await socket_.async_connect(link_.endpoint(), use_awaitable);
  socket_.set_option(tcp::no_delay(true));
  if (!link_.ws) co_return;
  co_await asio::async_write(socket_, asio::buffer(link_.request), use_awaitable);
  std::string received;
  std::size_t headLength = 0;
  while (headLength == 0) {
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer_), use_awaitable);
    received.append(buffer_.data(), n);
    headLength = responseHeadLength(received);
  }
  acceptHead(received, headLength, inbound_);
}

awaitable<void> AsyncStream::send(std::string_view wire) {
  co_await asio::async_write(socket_, asio::buffer(wire), use_awaitable);
}

awaitable<std::string> AsyncStream::receiveExactly(std::size_t count) {
  std::string payload;
  const auto grow = [&](std::span<const char> piece) { growPayload(payload, piece); };
  // Bytes left over from the handshake are delivered before any new read.
  if (inbound_.hasEarly()) inbound_.deliverEarly(grow);
  while (payload.size() < count) {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer_),
                                                       asio::experimental::as_tuple(use_awaitable));
    // closed() reflects a close frame decoded in an earlier delivery, so a gateway close ends the
    // wait and reports the bytes counted so far.
    if (error || inbound_.closed()) {
      throw std::runtime_error("stream ended after " + std::to_string(payload.size()) + " of " +
                               std::to_string(count) + " bytes" +
                               (error ? ": " + error.message() : ""));
    }
    inbound_.deliver(std::span<const char>(buffer_.data(), n), grow);
  }
  co_return payload;
}

awaitable<void> AsyncStream::close() {
  if (link_.ws) {
    co_await send(link_.closeFrame());
  } else {
    socket_.shutdown(tcp::socket::shutdown_send);
  }
  // Reads and discards until the peer ends the connection; the first error of any kind ends the
  // wait.
  for (;;) {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer_),
                                                       asio::experimental::as_tuple(use_awaitable));
    if (error) break;
  }
  socket_.close();
}

}  // namespace corvane::bench
