#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/io.hpp"

namespace skerrit {

namespace base = corvane::base;

// Every pooled buffer is exactly this long.
inline constexpr std::size_t copyBufferSize = 32768;

// How many idle buffers a pool keeps by default. Each running relay holds one
// buffer; after a burst of relays ends, buffers beyond this many are freed
// instead of being kept for the life of the process (256 x 32 KiB = 8 MiB).
inline constexpr std::size_t defaultMaxIdleBuffers = 256;

// A pool of reusable copy buffers, safe for concurrent use. Its lock is held
// only for one push or pop, never while a buffer is in use. There is no limit
// on how many buffers are lent at once.
class BufferPool {
 public:
  // Zero-filled when made; handed back whole and uncleared, so a buffer lent
  // again may still hold bytes of an earlier copy.
  using Bytes = std::array<char, copyBufferSize>;
  using Buffer = std::unique_ptr<Bytes>;

  // Lends one buffer for the lifetime of the lease and gives it back exactly
  // once when the lease ends, also when the lease's scope is left by an
  // exception or its coroutine frame is destroyed while suspended. The lease
  // shares ownership of the pool, so a lent buffer always has a pool to go to.
  class Lease {
   public:
    explicit Lease(std::shared_ptr<BufferPool> pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    std::span<char, copyBufferSize> bytes() const noexcept { return *buffer_; }

   private:
    std::shared_ptr<BufferPool> pool_;
    Buffer buffer_;
  };

  explicit BufferPool(std::size_t maxIdle = defaultMaxIdleBuffers) : maxIdle_(maxIdle) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An idle buffer (the one given back last), or a new zero-filled one when
  // none is idle.
  Buffer take();
  // Makes the buffer idle again, or frees it when the pool already keeps
  // maxIdle idle buffers.
  void giveBack(Buffer buffer);

  // Counters for tests and diagnostics.
  std::size_t made() const;  // buffers made since the pool was created
  std::size_t lent() const;  // buffers taken and not yet given back
  std::size_t idle() const;  // buffers kept for reuse

 private:
  const std::size_t maxIdle_;
  mutable std::mutex lock_;
  std::vector<Buffer> idle_;
  std::size_t made_ = 0;
  std::size_t lent_ = 0;
};

struct CopyResult {
  std::int64_t written = 0;
  base::Error err;
};

// "short write": a write reported a count other than the bytes it was given,
// and no error.
const base::Error& errShortWrite();

// The copier: moves a whole stream from a reader into a writer through
// buffers lent from its pool. It has no state that changes, so one copier
// serves any number of concurrent copies.
struct Skerrit {
  std::shared_ptr<BufferPool> Pool;

  // Copies src into dst until src's end of stream (no error) or the first
  // failure, on the calling coroutine. A src that offers WriterTo, else a dst
  // that offers ReaderFrom, does the whole transfer itself and its result is
  // returned unchanged; otherwise each read fills a pooled buffer and its
  // bytes go to dst in one write. Never closes either end.
  asio::awaitable<CopyResult> Copy(base::Writer& dst, base::Reader& src);
};

// A new copier with a new, empty pool.
std::shared_ptr<Skerrit> New();

}  // namespace skerrit
