#include "websocket/conn.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/steady_timer.hpp>

#include "net/errors.hpp"

namespace corvane::websocket {

namespace {

// Close frame payloads: the status code, big-endian, and no reason.
constexpr std::array<char, 2> kNormalClosure{0x03, static_cast<char>(0xe8)};  // 1000
constexpr std::array<char, 2> kProtocolError{0x03, static_cast<char>(0xea)};  // 1002

// Only one task reads a connection; a second concurrent read would tear the
// frame state apart, so it is a programming error.
class ReadingFlag {
 public:
  explicit ReadingFlag(bool& flag) : flag_(flag) {
    assert(!flag_ && "concurrent reads on one websocket connection");
    flag_ = true;
  }
  ~ReadingFlag() { flag_ = false; }
  ReadingFlag(const ReadingFlag&) = delete;
  ReadingFlag& operator=(const ReadingFlag&) = delete;

 private:
  bool& flag_;
};

}  // namespace

Conn::Conn(std::shared_ptr<net::TcpConn> tcp, std::string buffered, http::Request request,
           std::string remoteAddr)
    : tcp_(std::move(tcp)),
      request_(std::move(request)),
      remoteAddr_(std::move(remoteAddr)),
      readBuffer_(std::move(buffered)) {
  end_ = readBuffer_.size();
  if (readBuffer_.size() < kReadBufferSize) {
    readBuffer_.resize(kReadBufferSize);
    readBuffer_.shrink_to_fit();
  }
}

asio::awaitable<base::IoResult> Conn::read(std::span<char> buf) {
  ReadingFlag reading(reading_);
  if (tcp_->closed()) {
    co_return base::IoResult{
        0, net::opError("read", tcp_->localAddr(), tcp_->remoteAddr(), net::errClosed())};
  }
  if (ended_) co_return base::IoResult{0, base::eof()};
  if (buf.empty()) co_return base::IoResult{};

  base::IoResult result;
  if (frameLeft_ == 0) result.err = co_await startDataFrame();
  if (!result.err) result = co_await readPayload(buf);
  if (result.err.is(base::eof())) ended_ = true;
  co_return result;
}

asio::awaitable<base::Error> Conn::startDataFrame() {
  for (;;) {
    HeaderResult next = co_await readFrameHeader();
    if (next.err) co_return next.err;
    const FrameHeader& frame = next.header;
    if (!frame.masked) {
      // A viewer must mask every frame. Its failure to take our answer does
      // not matter: the stream ends either way.
      co_await writeFrame(kClose, kProtocolError);
      co_return base::eof();
    }
    switch (frame.opcode) {
      case kClose:
        co_return base::eof();
      case kPing:
        if (base::Error err = co_await answerPing(frame)) co_return err;
        break;
      case kPong:
        if (base::Error err = co_await skipPayload(frame.payloadLength)) co_return err;
        break;
      default:
        frameLeft_ = frame.payloadLength;
        frameOffset_ = 0;
        frameKey_ = frame.maskKey;
        if (frameLeft_ > 0) co_return base::Error{};
        break;
    }
  }
}

asio::awaitable<Conn::HeaderResult> Conn::readFrameHeader() {
  for (;;) {
    if (std::optional<FrameHeader> header = parseFrameHeader(buffered())) {
      consume(header->size);
      co_return HeaderResult{*header, {}};
    }
    if (base::Error err = co_await fillBuffer(frameHeaderSize(buffered()))) {
      co_return HeaderResult{{}, err};
    }
  }
}

asio::awaitable<base::IoResult> Conn::readPayload(std::span<char> buf) {
  const std::span<char> out = buf.first(std::min<std::uint64_t>(frameLeft_, buf.size()));
  std::size_t got = takeBuffered(out);
  if (got == 0 && out.size() >= kReadBufferSize) {
    // Big enough to skip our buffer: the socket fills the caller's directly.
    base::IoResult r = co_await readSocket(out);
    if (r.n <= 0) co_return base::IoResult{0, r.err};
    got = static_cast<std::size_t>(r.n);
  } else if (got == 0) {
    if (base::Error err = co_await fillBuffer(1)) co_return base::IoResult{0, err};
    got = takeBuffered(out);
  }
  // The buffer held only the start of a large frame (the read that brought
  // its header brought as much of it as fitted). Without this the frame
  // would go on in two pieces, costing the copy behind us a second write.
  // Only a socket read that filled all the room it had says that more is
  // likely waiting; only then is a top-up worth its system call.
  if (got < out.size() && tcp_->lastReadFilled()) got += topUp(out.subspan(got));
  unmask(out.first(got), frameKey_, frameOffset_);
  frameOffset_ += got;
  frameLeft_ -= got;
  co_return base::IoResult{static_cast<std::int64_t>(got), {}};
}

std::size_t Conn::topUp(std::span<char> rest) {
  // Only called once the buffer is used up (the caller's room was left over),
  // so whatever follows the frame lands in the empty buffer, in order: one
  // system call brings the rest of this frame and the next one's header.
  assert(begin_ == end_ && begin_ == 0);
  const std::array<asio::mutable_buffer, 2> room{
      asio::buffer(rest.data(), rest.size()), asio::buffer(readBuffer_.data(), readBuffer_.size())};
  const base::IoResult r = tcp_->tryRead(room);
  const std::size_t n = r.n > 0 ? static_cast<std::size_t>(r.n) : 0;
  // The bytes in hand go out first; the end or failure waits for the next
  // read, which would otherwise ask the socket again and (after a reset)
  // could be told a plain end of stream instead.
  if (r.err) deferred_ = r.err;
  const std::size_t forCaller = std::min(n, rest.size());
  end_ = n - forCaller;
  return forCaller;
}

asio::awaitable<base::Error> Conn::answerPing(FrameHeader frame) {
  std::array<char, kMaxControlPayload> payload;
  const std::size_t keep = std::min<std::uint64_t>(frame.payloadLength, payload.size());
  std::size_t have = 0;
  while (have < keep) {
    if (begin_ == end_) {
      if (base::Error err = co_await fillBuffer(1)) co_return err;
    }
    have += takeBuffered(std::span<char>(payload).subspan(have, keep - have));
  }
  unmask(std::span<char>(payload.data(), keep), frame.maskKey, 0);
  if (base::Error err = co_await skipPayload(frame.payloadLength - keep)) co_return err;
  base::IoResult sent = co_await writeFrame(kPong, std::span<const char>(payload.data(), keep));
  co_return sent.err;
}

asio::awaitable<base::Error> Conn::skipPayload(std::uint64_t length) {
  while (length > 0) {
    if (begin_ == end_) {
      if (base::Error err = co_await fillBuffer(1)) co_return err;
    }
    const std::size_t n = std::min<std::uint64_t>(length, end_ - begin_);
    consume(n);
    length -= n;
  }
  co_return base::Error{};
}

asio::awaitable<base::Error> Conn::fillBuffer(std::size_t need) {
  if (readBuffer_.size() - begin_ < need) {
    std::memmove(readBuffer_.data(), readBuffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  base::IoResult r =
      co_await readSocket(std::span<char>(readBuffer_.data() + end_, readBuffer_.size() - end_));
  if (r.n > 0) {
    end_ += static_cast<std::size_t>(r.n);
    co_return base::Error{};
  }
  co_return r.err;
}

asio::awaitable<base::IoResult> Conn::readSocket(std::span<char> buf) {
  if (deferred_) co_return base::IoResult{0, std::exchange(deferred_, base::Error{})};
  co_return co_await tcp_->read(buf);
}

std::span<const char> Conn::buffered() const {
  return std::span<const char>(readBuffer_.data() + begin_, end_ - begin_);
}

std::size_t Conn::takeBuffered(std::span<char> out) {
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), readBuffer_.data() + begin_, n);
  consume(n);
  return n;
}

void Conn::consume(std::size_t n) {
  begin_ += n;
  if (begin_ != end_) return;
  begin_ = end_ = 0;
  if (readBuffer_.size() > kReadBufferSize) {
    // The handshake's leftovers are used up; keep the connection small.
    readBuffer_.resize(kReadBufferSize);
    readBuffer_.shrink_to_fit();
  }
}

asio::awaitable<base::IoResult> Conn::write(std::span<const char> data) {
  base::IoResult sent = co_await writeFrame(static_cast<std::uint8_t>(payloadType_), data);
  co_return base::IoResult{static_cast<std::int64_t>(data.size()), sent.err};
}

asio::awaitable<base::IoResult> Conn::writeFrame(std::uint8_t opcode,
                                                 std::span<const char> payload) {
  co_await writeLock_.lock();
  WriteLockHold hold(writeLock_);
  const EncodedHeader header = encodeFrameHeader(opcode, payload.size());
  const std::array<asio::const_buffer, 2> frame{asio::buffer(header.bytes.data(), header.size),
                                                asio::buffer(payload.data(), payload.size())};
  co_return co_await tcp_->write(std::span<const asio::const_buffer>(frame));
}

asio::awaitable<base::Error> Conn::close() {
  if (closing_) co_return base::Error{};
  closing_ = true;
  // A viewer that stopped reading can hold the write lock forever inside a
  // frame write. Past the close wait the socket is closed from here, which
  // fails that write, frees the lock and fails our close frame at once.
  asio::steady_timer deadline(tcp_->executor(), closeWait_);
  deadline.async_wait([tcp = tcp_](const asio::error_code& ec) {
    if (!ec && !tcp->closed()) (void)tcp->close();
  });
  base::IoResult sent = co_await writeFrame(kClose, kNormalClosure);
  deadline.cancel();
  base::Error closed = tcp_->closed() ? base::Error{} : tcp_->close();
  co_return sent.err ? sent.err : closed;
}

void Conn::abort() {
  if (!tcp_->closed()) (void)tcp_->close();
}

}  // namespace corvane::websocket
