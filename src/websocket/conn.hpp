#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "http/request.hpp"
#include "net/tcp_conn.hpp"
#include "websocket/frame.hpp"
#include "websocket/write_lock.hpp"

namespace corvane::websocket {

// The opcode of every data frame a connection writes.
enum class PayloadType : std::uint8_t { Text = kText, Binary = kBinary };

// The server side of an accepted WebSocket connection.
//
// Reads deliver the payloads of the viewer's data frames (every opcode but
// close, ping and pong) as one byte stream, frame boundaries and FIN bits
// ignored; pings are answered from inside the read. The stream ends (eof(),
// and stays ended) at a close frame, at a frame without a mask (answered
// with a close frame of status 1002), and at the end of the TCP stream.
//
// Each write sends one frame. One reader, one writer and a closer may use
// the connection at once from coroutines on the TCP connection's executor;
// the write lock keeps data frames, pongs and close frames from interleaving.
class Conn final : public base::Reader, public base::Writer {
 public:
  static constexpr base::Duration kDefaultCloseWait = std::chrono::seconds(5);
  // Holds frame headers and the small payloads that arrive with them; large
  // payloads go straight into the caller's buffer.
  static constexpr std::size_t kReadBufferSize = 2048;

  // `buffered`: bytes that arrived behind the handshake request, the start
  // of the WebSocket data. `remoteAddr`: the printed Origin URL.
  Conn(std::shared_ptr<net::TcpConn> tcp, std::string buffered, http::Request request,
       std::string remoteAddr);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // At most what is left of the current frame's payload and at most
  // buf.size() bytes. Socket failures come back as TcpConn reports them.
  asio::awaitable<base::IoResult> read(std::span<char> buf) override;
  // Sends data as one frame of the payload type and reports all of it as
  // written, beside the socket's failure if there was one.
  asio::awaitable<base::IoResult> write(std::span<const char> data) override;
  // Writes a close frame of status 1000 (waiting for a frame write in
  // progress, but no longer than the close wait) and closes the socket at
  // once, whether or not the frame went out. Returns the close frame's write
  // failure, else the socket close's. A second call does nothing.
  asio::awaitable<base::Error> close();
  // Closes the socket at once, without a close frame, for a teardown that
  // cannot wait (a destructor). Operations waiting on the connection, and
  // every later one, fail as on a closed connection; a close() after it
  // reports its close frame's failure. Does nothing on a closed socket.
  void abort();

  void setPayloadType(PayloadType type) { payloadType_ = type; }
  PayloadType payloadType() const { return payloadType_; }
  // How long close() waits for the write lock and its close frame before it
  // closes the socket anyway; a stalled frame write then fails.
  void setCloseWait(base::Duration wait) { closeWait_ = wait; }

  // The HTTP request of the upgrade.
  const http::Request& request() const { return request_; }
  // The viewer's Origin URL in its printed form.
  const std::string& remoteAddr() const { return remoteAddr_; }

 private:
  struct HeaderResult {
    FrameHeader header;
    base::Error err;
  };

  asio::awaitable<base::Error> startDataFrame();
  asio::awaitable<HeaderResult> readFrameHeader();
  asio::awaitable<base::IoResult> readPayload(std::span<char> buf);
  asio::awaitable<base::Error> answerPing(FrameHeader frame);
  asio::awaitable<base::Error> skipPayload(std::uint64_t length);
  asio::awaitable<base::Error> fillBuffer(std::size_t need);
  asio::awaitable<base::IoResult> readSocket(std::span<char> buf);
  std::size_t topUp(std::span<char> rest);
  asio::awaitable<base::IoResult> writeFrame(std::uint8_t opcode, std::span<const char> payload);

  std::span<const char> buffered() const;
  std::size_t takeBuffered(std::span<char> out);
  void consume(std::size_t n);

  std::shared_ptr<net::TcpConn> tcp_;
  http::Request request_;
  std::string remoteAddr_;

  // Unread bytes are readBuffer_[begin_, end_). It starts as the bytes
  // buffered behind the handshake (whatever their size) and shrinks back to
  // kReadBufferSize once they are used up.
  std::string readBuffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;

  // A failure or eof() that a top-up met after bytes it could still hand
  // out; the next socket read reports it instead of reading.
  base::Error deferred_;

  // The data frame being delivered.
  std::uint64_t frameLeft_ = 0;
  std::uint64_t frameOffset_ = 0;
  MaskKey frameKey_{};

  WriteLock writeLock_;
  base::Duration closeWait_ = kDefaultCloseWait;
  PayloadType payloadType_ = PayloadType::Text;
  bool reading_ = false;
  bool ended_ = false;
  bool closing_ = false;
};

}  // namespace corvane::websocket
