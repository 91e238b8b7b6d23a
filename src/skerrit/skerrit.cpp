#include "skerrit/skerrit.hpp"

#include <stdexcept>
#include <utility>

namespace skerrit {

BufferPool::Lease::Lease(std::shared_ptr<BufferPool> pool)
    : pool_(std::move(pool)), buffer_(pool_->take()) {}

BufferPool::Lease::~Lease() {
  pool_->giveBack(std::move(buffer_));
}

BufferPool::Buffer BufferPool::take() {
  {
    std::lock_guard guard(lock_);
    if (!idle_.empty()) {
      Buffer buffer = std::move(idle_.back());
      idle_.pop_back();
      ++lent_;
      return buffer;
    }
  }
  // Value-initialised, so zero-filled; allocated outside the lock and counted
  // only once it exists.
  auto buffer = std::make_unique<Bytes>();
  std::lock_guard guard(lock_);
  ++made_;
  ++lent_;
  return buffer;
}

void BufferPool::giveBack(Buffer buffer) {
  std::unique_lock guard(lock_);
  --lent_;
  if (idle_.size() < maxIdle_) {
    idle_.push_back(std::move(buffer));
    return;
  }
  guard.unlock();
  // buffer is freed here, outside the lock.
}

std::size_t BufferPool::made() const {
  std::lock_guard guard(lock_);
  return made_;
}

std::size_t BufferPool::lent() const {
  std::lock_guard guard(lock_);
  return lent_;
}

std::size_t BufferPool::idle() const {
  std::lock_guard guard(lock_);
  return idle_.size();
}

const base::Error& errShortWrite() {
  static const base::Error value("short write");
  return value;
}

std::shared_ptr<Skerrit> New() {
  auto copier = std::make_shared<Skerrit>();
  copier->Pool = std::make_shared<BufferPool>();
  return copier;
}

namespace {

// The pooled path: one read into the whole buffer, then one write of exactly
// the bytes that read delivered, until the end of stream or a failure.
asio::awaitable<CopyResult> copyThrough(std::span<char> buf, base::Writer& dst, base::Reader& src) {
  CopyResult result;
  for (;;) {
    base::IoResult read = co_await src.read(buf);
    if (read.n > 0) {
      // A count beyond the buffer is a broken reader; writing it would send
      // bytes from outside the buffer.
      if (static_cast<std::uint64_t>(read.n) > buf.size()) {
        throw std::length_error("skerrit: read reported more bytes than the buffer holds");
      }
      base::IoResult wrote = co_await dst.write(buf.first(static_cast<std::size_t>(read.n)));
      if (wrote.n > 0) result.written += wrote.n;
      if (wrote.err) {
        result.err = wrote.err;
        break;
      }
      if (wrote.n != read.n) {
        result.err = errShortWrite();
        break;
      }
    }
    if (read.err.is(base::eof())) break;
    if (read.err) {
      result.err = read.err;
      break;
    }
  }
  co_return result;
}

}  // namespace

asio::awaitable<CopyResult> Skerrit::Copy(base::Writer& dst, base::Reader& src) {
  if (auto* writerTo = dynamic_cast<base::WriterTo*>(&src)) {
    base::IoResult r = co_await writerTo->writeTo(dst);
    co_return CopyResult{r.n, r.err};
  }
  if (auto* readerFrom = dynamic_cast<base::ReaderFrom*>(&dst)) {
    base::IoResult r = co_await readerFrom->readFrom(src);
    co_return CopyResult{r.n, r.err};
  }
  // The lease gives the buffer back on every way out of this frame. The
  // pool's type holds only byte buffers, so there is nothing else to check.
  BufferPool::Lease buf(Pool);
  co_return co_await copyThrough(buf.bytes(), dst, src);
}

}  // namespace skerrit
