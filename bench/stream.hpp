#pragma once

#include "options.hpp"
#include "wire.hpp"

#include <asio.hpp>

#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// One viewer connection, either straight to the backend over TCP (the
// baseline) or through a WebSocket gateway. The tests speak in payload bytes;
// the stream adds and strips the WebSocket framing.
namespace corvane::bench {

struct Link {
  bool ws = false;
  HostPort connect;     // where the TCP connection goes
  std::string request;  // the upgrade request, ws only

  // --connect, and for ws the link path: --path, or built from --target,
  // --key and --suffix.
  static Link from(bool ws, const Options& options);

  asio::ip::tcp::endpoint endpoint() const;
  // What goes on the wire for one message: the bytes themselves over TCP,
  // one masked binary frame over WebSocket.
  std::string framed(std::string_view payload) const;
  // How the viewer says goodbye over WebSocket: a close frame of status 1000.
  std::string closeFrame() const;
};

// Bytes the stream has read and not yet handed on, and the frame decoder.
class Inbound {
 public:
  explicit Inbound(const Link& link) : link_(link) {}

  // Keeps what the handshake read past the response head.
  void keep(std::string_view early) { early_.assign(early); }
  bool hasEarly() const { return !early_.empty(); }

  template <class OnPayload>
  void deliver(std::span<const char> in, OnPayload&& onPayload) {
    if (!link_.ws) return onPayload(in);
    decoder_.feed(in, onPayload);
    if (decoder_.failed()) throw std::runtime_error("masked frame from the gateway");
  }

  template <class OnPayload>
  void deliverEarly(OnPayload&& onPayload) {
    const std::string early = std::move(early_);
    early_.clear();
    deliver(std::span<const char>(early.data(), early.size()), onPayload);
  }

  bool closed() const { return decoder_.closed(); }

 private:
  const Link& link_;
  FrameDecoder decoder_;
  std::string early_;
};

// Blocking stream for the one-connection tests, where a thread per viewer is
// the cheapest viewer there is.
class SyncStream {
 public:
  SyncStream(asio::io_context& context, const Link& link, std::size_t bufferSize);

  void open();
  void send(std::string_view wire) { asio::write(socket_, asio::buffer(wire)); }

  // One read's worth of payload to `onPayload`; false once the stream ended.
  template <class OnPayload>
  bool receive(OnPayload&& onPayload) {
    if (inbound_.hasEarly()) {
      inbound_.deliverEarly(onPayload);
      return true;
    }
    asio::error_code error;
    const std::size_t n = socket_.read_some(asio::buffer(buffer_), error);
    if (error) return false;
    inbound_.deliver(std::span<const char>(buffer_.data(), n), onPayload);
    return !inbound_.closed();
  }

  // Reads until `count` payload bytes have come; throws if the stream ends first.
  std::string receiveExactly(std::size_t count);

 private:
  const Link& link_;
  asio::ip::tcp::socket socket_;
  std::vector<char> buffer_;
  Inbound inbound_;
};

// Coroutine stream for the many-connection tests.
class AsyncStream {
 public:
  AsyncStream(const asio::any_io_executor& executor, const Link& link);

  asio::awaitable<void> open();
  asio::awaitable<void> send(std::string_view wire);
  asio::awaitable<std::string> receiveExactly(std::size_t count);
  // Says goodbye and waits for the other side to end the connection, so the
  // gateway's teardown is part of every cycle.
  asio::awaitable<void> close();

 private:
  const Link& link_;
  asio::ip::tcp::socket socket_;
  std::array<char, 4096> buffer_;
  Inbound inbound_;
};

}  // namespace corvane::bench
