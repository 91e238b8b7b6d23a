/*
 * Tests skerrit's Copy on a copier from New(). Copy moves bytes from a base::Reader to a
 * base::Writer through a buffer it borrows from the copier's shared BufferPool. A table of
 * scripted cases fixes, for each script, the result (bytes written, plus the error compared by
 * identity), the writes made, the number of reads and the pool's counts. This includes the
 * shortcuts where the source offers write-to or the destination offers read-from. Further tests
 * cover exceptions, a copy destroyed mid-way, a reused buffer that is not cleared, long streams,
 * and copies sharing one pool on one loop and across two threads. The fakes from fake_ends.hpp
 * script both ends, and runToEnd drives a copy to completion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "skerrit/fake_ends.hpp"
#include "skerrit/skerrit.hpp"

namespace skerrit {
namespace {

using fakes::claim;
using fakes::deliver;
using fakes::ReaderFromWriter;
using fakes::ReadStep;
using fakes::report;
using fakes::runToEnd;
using fakes::ScriptedReader;
using fakes::ScriptedWriter;
using fakes::throwOnRead;
using fakes::throwOnWrite;
using fakes::WriterToReader;
using fakes::WriteStep;

// Each error is a separate object; cases compare by identity, so they can tell which error Copy
// returned.
const base::Error readFailed("read failed");
const base::Error writeFailed("write failed");
const base::Error movedItself("moved by the end itself");
const base::Error readFromFailed("readfrom failed");
// This error has eof as its cause but is not eof itself, so Copy must report it as a read failure.
const base::Error wrapsEof("read frame", base::eof());
// The text matches "EOF" but the object is not base::eof(); only identity counts.
const base::Error lookalikeEof("EOF");

struct CopyCase {
  const char* name;
  // When set, the source is a WriterToReader that returns this result instead of playing back
  // reads.
  std::optional<base::IoResult> srcWriteTo{};   // src offers write-to with this result
  std::optional<base::IoResult> dstReadFrom{};  // dst offers read-from with this result
  std::vector<ReadStep> reads{};
  std::vector<WriteStep> writes{};
  std::int64_t wantWritten = 0;
  base::Error wantErr{};  // compared by identity
  std::vector<std::string> wantWrites{};
  int wantReads = 0;
  // Expected as 1 when the copy goes through the pool and 0 when a shortcut needs no buffer.
  std::size_t wantBuffersMade = 0;
};

// Makes gtest print the case's name rather than its bytes.
void PrintTo(const CopyCase& c, std::ostream* os) {
  *os << c.name;
}

// clang-format off
const CopyCase copyCases[] = {
    {.name = "write-to shortcut, dst not asked",
     .srcWriteTo = base::IoResult{42, movedItself}, .dstReadFrom = base::IoResult{7, readFromFailed},
     .wantWritten = 42, .wantErr = movedItself},
    {.name = "write-to shortcut, plain dst",
     .srcWriteTo = base::IoResult{42, {}},
     .wantWritten = 42},
    {.name = "read-from shortcut",
     .dstReadFrom = base::IoResult{9, readFromFailed}, .reads = {deliver("abc")},
     .wantWritten = 9, .wantErr = readFromFailed},
    {.name = "read-from shortcut, no error",
     .dstReadFrom = base::IoResult{9, {}},
     .wantWritten = 9},
    {.name = "empty source",
     .reads = {deliver("", base::eof())},
     .wantReads = 1, .wantBuffersMade = 1},
    {.name = "5 bytes with eof",
     .reads = {deliver("hello", base::eof())},
     .wantWritten = 5, .wantWrites = {"hello"}, .wantReads = 1, .wantBuffersMade = 1},
    {.name = "5 bytes with an error",
     .reads = {deliver("hello", readFailed)},
     .wantWritten = 5, .wantErr = readFailed, .wantWrites = {"hello"}, .wantReads = 1,
     .wantBuffersMade = 1},
    {.name = "reads keep their order",
     .reads = {deliver("ab"), deliver("cde"), deliver("f", base::eof())},
     .wantWritten = 6, .wantWrites = {"ab", "cde", "f"}, .wantReads = 3, .wantBuffersMade = 1},
    {.name = "error wrapping eof is a read error",
     .reads = {deliver("ab", wrapsEof)},
     .wantWritten = 2, .wantErr = wrapsEof, .wantWrites = {"ab"}, .wantReads = 1,
     .wantBuffersMade = 1},
    {.name = "error with the text EOF is a read error",
     .reads = {deliver("ab", lookalikeEof)},
     .wantWritten = 2, .wantErr = lookalikeEof, .wantWrites = {"ab"}, .wantReads = 1,
     .wantBuffersMade = 1},
    {.name = "write 3 of 5 with an error",
     .reads = {deliver("hello")}, .writes = {report(3, writeFailed)},
     .wantWritten = 3, .wantErr = writeFailed, .wantWrites = {"hello"}, .wantReads = 1,
     .wantBuffersMade = 1},
    {.name = "write error beats the read's error",
     .reads = {deliver("hello", readFailed)}, .writes = {report(5, writeFailed)},
     .wantWritten = 5, .wantErr = writeFailed, .wantWrites = {"hello"}, .wantReads = 1,
     .wantBuffersMade = 1},
    {.name = "negative write count with an error adds nothing",
     .reads = {deliver("hello")}, .writes = {report(-1, writeFailed)},
     .wantWritten = 0, .wantErr = writeFailed, .wantWrites = {"hello"}, .wantReads = 1,
     .wantBuffersMade = 1},
    {.name = "write 3 of 5, no error",
     .reads = {deliver("hello")}, .writes = {report(3)},
     .wantWritten = 3, .wantErr = errShortWrite(), .wantWrites = {"hello"}, .wantReads = 1,
     .wantBuffersMade = 1},
    {.name = "short write beats the read's eof",
     .reads = {deliver("hello", base::eof())}, .writes = {report(3)},
     .wantWritten = 3, .wantErr = errShortWrite(), .wantWrites = {"hello"}, .wantReads = 1,
     .wantBuffersMade = 1},
    {.name = "write 6 of 5, no error",
     .reads = {deliver("hello")}, .writes = {report(6)},
     .wantWritten = 6, .wantErr = errShortWrite(), .wantWrites = {"hello"}, .wantReads = 1,
     .wantBuffersMade = 1},
    {.name = "write 0 of 5, no error",
     .reads = {deliver("hello")}, .writes = {report(0)},
     .wantWritten = 0, .wantErr = errShortWrite(), .wantWrites = {"hello"}, .wantReads = 1,
     .wantBuffersMade = 1},
    {.name = "short write after good writes",
     .reads = {deliver("ab"), deliver("cd")}, .writes = {report(2), report(1)},
     .wantWritten = 3, .wantErr = errShortWrite(), .wantWrites = {"ab", "cd"}, .wantReads = 2,
     .wantBuffersMade = 1},
    {.name = "zero-byte reads, then data",
     .reads = {deliver(""), deliver(""), deliver("xy", base::eof())},
     .wantWritten = 2, .wantWrites = {"xy"}, .wantReads = 3, .wantBuffersMade = 1},
    {.name = "negative read count is not written",
     .reads = {claim("", -1), deliver("z", base::eof())},
     .wantWritten = 1, .wantWrites = {"z"}, .wantReads = 2, .wantBuffersMade = 1},
};
// clang-format on

class CopyTable : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyTable, ResultWritesAndPoolUse) {
  const CopyCase& c = GetParam();
  auto copier = New();
  // A shortcut fake replaces the scripted reads or writes entirely; the case's reads or writes are
  // then unused.
  std::unique_ptr<ScriptedReader> src = c.srcWriteTo
                                            ? std::make_unique<WriterToReader>(*c.srcWriteTo)
                                            : std::make_unique<ScriptedReader>(c.reads);
  std::unique_ptr<ScriptedWriter> dst = c.dstReadFrom
                                            ? std::make_unique<ReaderFromWriter>(*c.dstReadFrom)
                                            : std::make_unique<ScriptedWriter>(c.writes);

  CopyResult got = runToEnd(copier->Copy(*dst, *src));

  EXPECT_EQ(got.written, c.wantWritten);
  // Compared with is(), so an error that only has the same text would not pass.
  EXPECT_TRUE(got.err.is(c.wantErr))
      << "got \"" << got.err.text() << "\", want \"" << c.wantErr.text() << "\"";
  EXPECT_EQ(dst->writes, c.wantWrites);
  EXPECT_EQ(src->reads, c.wantReads);
  // Every buffer offered to the reader is the full copyBufferSize.
  for (std::size_t size : src->bufferSizes) EXPECT_EQ(size, copyBufferSize);
  EXPECT_EQ(copier->Pool->made(), c.wantBuffersMade);
  // Nothing is still lent and idle equals made, so every buffer that was made went back to the
  // pool.
  EXPECT_EQ(copier->Pool->lent(), 0u);
  EXPECT_EQ(copier->Pool->idle(), c.wantBuffersMade);

  // dynamic_cast returns non-null only for the shortcut fakes.
  if (auto* writerTo = dynamic_cast<WriterToReader*>(src.get())) {
    EXPECT_EQ(writerTo->calls, 1);
    EXPECT_EQ(writerTo->target, dst.get());
  }
  if (auto* readerFrom = dynamic_cast<ReaderFromWriter*>(dst.get())) {
    // When the source offers write-to, the destination's read-from is never asked; otherwise it is
    // asked once, with src.
    EXPECT_EQ(readerFrom->calls, c.srcWriteTo ? 0 : 1);
    if (!c.srcWriteTo) {
      EXPECT_EQ(readerFrom->source, src.get());
    }
  }
}

// gtest accepts only letters, digits and underscores in names, so every other character becomes
// '_' (for example "5 bytes with eof" becomes "5_bytes_with_eof").
INSTANTIATE_TEST_SUITE_P(Scripts, CopyTable, ::testing::ValuesIn(copyCases),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(Copy, PooledBufferIsLentWhileTheCopyRuns) {
  auto copier = New();
  // Watches the pool from inside a write.
  struct WatchingWriter : ScriptedWriter {
    std::shared_ptr<BufferPool> pool;
    std::size_t lentDuringWrite = 0;
    asio::awaitable<base::IoResult> write(std::span<const char> data) override {
      // Sampled inside the write, while the copy still holds its buffer.
      lentDuringWrite = pool->lent();
      co_return co_await ScriptedWriter::write(data);
    }
  } dst;
  dst.pool = copier->Pool;
  ScriptedReader src({deliver("abc", base::eof())});
  runToEnd(copier->Copy(dst, src));
  // One buffer is lent during the write and none after the copy.
  EXPECT_EQ(dst.lentDuringWrite, 1u);
  EXPECT_EQ(copier->Pool->lent(), 0u);
}

struct ThrowCase {
  const char* name;
  std::vector<ReadStep> reads;
  std::vector<WriteStep> writes;
  std::string wantWhat;  // of the exception that ends the copy
  std::vector<std::string> wantWrites{};
};

void PrintTo(const ThrowCase& c, std::ostream* os) {
  *os << c.name;
}

class CopyThrows : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(CopyThrows, ExceptionEndsTheCopyAndTheBufferGoesBackExactlyOnce) {
  const ThrowCase& c = GetParam();
  auto copier = New();
  ScriptedReader src(c.reads);
  ScriptedWriter dst(c.writes);
  std::string what = "(nothing thrown)";
  // If nothing is thrown, what keeps "(nothing thrown)", so a missing exception shows as a
  // mismatch.
  try {
    runToEnd(copier->Copy(dst, src));
  } catch (const std::exception& e) {
    what = e.what();
  }
  EXPECT_EQ(what, c.wantWhat);
  EXPECT_EQ(dst.writes, c.wantWrites);
  // One buffer was made, none is lent and one is idle: the buffer went back despite the exception.
  EXPECT_EQ(copier->Pool->lent(), 0u);
  EXPECT_EQ(copier->Pool->idle(), 1u);
  EXPECT_EQ(copier->Pool->made(), 1u);
}

const ThrowCase throwCases[] = {
    {"FirstRead", {throwOnRead()}, {}, "read blew up"},
    {"LaterRead", {deliver("ab"), throwOnRead()}, {}, "read blew up", {"ab"}},
    {"Write", {deliver("ab")}, {throwOnWrite()}, "write blew up", {"ab"}},
    // A reader that claims more than the buffer holds is a broken reader; no
    // bytes from beyond the buffer may be written.
    {"ReadCountBeyondTheBuffer",
     {claim("ab", copyBufferSize + 1)},
     {},
     "skerrit: read reported more bytes than the buffer holds"},
};

INSTANTIATE_TEST_SUITE_P(Ends, CopyThrows, ::testing::ValuesIn(throwCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Copy, CopyDestroyedWhileWaitingGivesTheBufferBack) {
  auto copier = New();
  std::shared_ptr<BufferPool> pool = copier->Pool;
  // A reader that waits for good; only the end of its io_context ends it.
  struct StuckReader : base::Reader {
    // A timer at time_point::max never fires, so the coroutine stays suspended until its
    // io_context is destroyed.
    asio::awaitable<base::IoResult> read(std::span<char>) override {
      asio::steady_timer never(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
      co_return base::IoResult{};
    }
  } src;
  ScriptedWriter dst;
  {
    asio::io_context ctx;
    // poll runs only handlers that are ready, then returns without blocking, leaving the copy
    // suspended in read with its buffer lent.
    asio::co_spawn(ctx, copier->Copy(dst, src), asio::detached);
    ctx.poll();
    EXPECT_EQ(pool->lent(), 1u);
    // The copier is dropped while the buffer is out; the test's own pool pointer keeps the pool
    // alive.
    copier.reset();  // the pool must outlive the copier while a buffer is out
  }
  // Destroying ctx at the end of the block destroys the suspended copy, and with it the buffer
  // goes back to the pool.
  EXPECT_EQ(pool->lent(), 0u);
  EXPECT_EQ(pool->idle(), 1u);
}

TEST(Copy, RelentBufferHoldsOldBytesButOnlyReadBytesAreWritten) {
  auto copier = New();
  // Fills the whole buffer with 'X' so the second copy can see what is left over.
  ScriptedReader first({deliver(std::string(copyBufferSize, 'X'), base::eof())});
  ScriptedWriter firstDst;
  runToEnd(copier->Copy(firstDst, first));

  ScriptedReader second({deliver("abc"), deliver("de", base::eof())});
  // Snapshots record the buffer's contents after each read.
  second.keepSnapshots = true;
  ScriptedWriter secondDst;
  CopyResult got = runToEnd(copier->Copy(secondDst, second));

  EXPECT_EQ(copier->Pool->made(), 1u);
  ASSERT_EQ(second.bufferAddresses.size(), 2u);
  // The same address shows that the pool lent out the first copy's buffer again.
  EXPECT_EQ(second.bufferAddresses[0], first.bufferAddresses[0]);
  // The buffer came back uncleared: past the new bytes it still holds the old.
  ASSERT_EQ(second.snapshots.size(), 2u);
  // "abc" covers only the first three bytes, so bytes 3 and 4 still hold 'X'.
  EXPECT_EQ(second.snapshots[0].substr(0, 5), "abcXX");
  // "de" overwrites "ab" of "abc", leaving "dec" followed by the old 'X's.
  EXPECT_EQ(second.snapshots[1].substr(0, 5), "decXX");
  // Only the reported counts are written: 3 + 2 = 5 bytes, not the leftovers.
  EXPECT_EQ(secondDst.writes, (std::vector<std::string>{"abc", "de"}));
  EXPECT_EQ(got.written, 5);
  EXPECT_FALSE(got.err);
}

TEST(Copy, NewBuffersAreZeroFilled) {
  auto copier = New();
  ScriptedReader src({deliver("", base::eof())});
  src.keepSnapshots = true;
  ScriptedWriter dst;
  runToEnd(copier->Copy(dst, src));
  ASSERT_EQ(src.snapshots.size(), 1u);
  // A freshly made buffer holds copyBufferSize zero bytes.
  EXPECT_EQ(src.snapshots[0], std::string(copyBufferSize, '\0'));
}

// A stream of a fixed length whose byte at offset i is (i % 251), delivered
// in chunks of changing size.
class PatternReader : public base::Reader {
 public:
  explicit PatternReader(std::int64_t length) : left_(length) {}
  asio::awaitable<base::IoResult> read(std::span<char> buf) override {
    if (left_ == 0) co_return base::IoResult{0, base::eof()};
    // The sizes cycle through a full buffer, 1 byte, 4096 bytes, one less than a buffer and 1000
    // bytes.
    static constexpr std::size_t chunks[] = {copyBufferSize, 1, 4096, copyBufferSize - 1, 1000};
    std::size_t n =
        std::min<std::size_t>({buf.size(), chunks[reads_++ % 5], static_cast<std::size_t>(left_)});
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((offset_ + i) % 251);
    // offset_ carries across reads, so the pattern continues unbroken over chunk boundaries.
    offset_ += n;
    left_ -= static_cast<std::int64_t>(n);
    co_return base::IoResult{static_cast<std::int64_t>(n), {}};
  }

 private:
  std::int64_t left_;
  std::uint64_t offset_ = 0;
  std::uint64_t reads_ = 0;
};

// Checks every byte against the pattern as it arrives.
class PatternWriter : public base::Writer {
 public:
  asio::awaitable<base::IoResult> write(std::span<const char> data) override {
    ++writes;
    largestWrite = std::max(largestWrite, data.size());
    for (char c : data) {
      // received counts bytes across all writes, so each byte is compared with the value expected
      // at its stream offset.
      if (c != static_cast<char>(received % 251)) ++mismatches;
      ++received;
    }
    co_return base::IoResult{static_cast<std::int64_t>(data.size()), {}};
  }
  std::uint64_t received = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t writes = 0;
  std::size_t largestWrite = 0;
};

TEST(Copy, LargeStreamsReuseOneBuffer) {
  // 100 << 20 = 104857600 bytes.
  constexpr std::int64_t length = 100 << 20;
  auto copier = New();
  // The second round must reuse the first round's buffer, so made stays 1.
  for (int round = 0; round < 2; ++round) {
    PatternReader src(length);
    PatternWriter dst;
    CopyResult got = runToEnd(copier->Copy(dst, src));
    EXPECT_EQ(got.written, length);
    EXPECT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(dst.received, static_cast<std::uint64_t>(length));
    EXPECT_EQ(dst.mismatches, 0u);
    // No write may be larger than the buffer Copy reads into.
    EXPECT_LE(dst.largestWrite, copyBufferSize);
    EXPECT_EQ(copier->Pool->made(), 1u) << "round " << round;
    EXPECT_EQ(copier->Pool->lent(), 0u);
  }
}

TEST(CopiesSharingAPool, InterleavedCopiesHoldDifferentBuffers) {
  auto copier = New();
  auto makeReader = [](char c) {
    auto reader = std::make_unique<ScriptedReader>(
        std::vector<ReadStep>{deliver(std::string(3, c)), deliver(std::string(2, c)),
                              deliver(std::string(1, c), base::eof())});
    // With yields set, the two copies interleave on the one loop, as the test relies on.
    reader->yields = true;
    return reader;
  };
  auto srcA = makeReader('a');
  auto srcB = makeReader('b');
  ScriptedWriter dstA, dstB;
  std::size_t mostLent = 0;
  // Records how many buffers are out at every write of either copy.
  struct Watch : base::Writer {
    ScriptedWriter& inner;
    BufferPool& pool;
    std::size_t& mostLent;
    Watch(ScriptedWriter& w, BufferPool& p, std::size_t& m) : inner(w), pool(p), mostLent(m) {}
    asio::awaitable<base::IoResult> write(std::span<const char> data) override {
      // mostLent is shared by reference between both watches, so it records the peak across both
      // copies.
      mostLent = std::max(mostLent, pool.lent());
      co_return co_await inner.write(data);
    }
  } watchA(dstA, *copier->Pool, mostLent), watchB(dstB, *copier->Pool, mostLent);

  asio::io_context ctx;
  std::optional<CopyResult> gotA, gotB;
  asio::co_spawn(ctx, copier->Copy(watchA, *srcA),
                 [&](std::exception_ptr, CopyResult r) { gotA = r; });
  asio::co_spawn(ctx, copier->Copy(watchB, *srcB),
                 [&](std::exception_ptr, CopyResult r) { gotB = r; });
  // Runs the single-threaded loop until both copies have finished.
  ctx.run();

  ASSERT_TRUE(gotA && gotB);
  EXPECT_EQ(dstA.received(), "aaaaaa");
  EXPECT_EQ(dstB.received(), "bbbbbb");
  // A peak of 2 means both copies held a buffer at the same time.
  EXPECT_EQ(mostLent, 2u);
  std::set<const char*> buffersA(srcA->bufferAddresses.begin(), srcA->bufferAddresses.end());
  std::set<const char*> buffersB(srcB->bufferAddresses.begin(), srcB->bufferAddresses.end());
  // Each copy kept a single buffer for all its reads.
  ASSERT_EQ(buffersA.size(), 1u);
  ASSERT_EQ(buffersB.size(), 1u);
  EXPECT_NE(*buffersA.begin(), *buffersB.begin());

  // Both buffers are idle again and can both be lent.
  EXPECT_EQ(copier->Pool->lent(), 0u);
  EXPECT_EQ(copier->Pool->idle(), 2u);
  // Two new leases are served from the two idle buffers, so made stays at 2.
  BufferPool::Lease one(copier->Pool), two(copier->Pool);
  EXPECT_EQ(copier->Pool->made(), 2u);
  std::set<const char*> relent{one.bytes().data(), two.bytes().data()};
  EXPECT_EQ(relent, (std::set<const char*>{*buffersA.begin(), *buffersB.begin()}));
}

TEST(CopiesSharingAPool, CopiesOnTwoThreadsShareOnePool) {
  auto copier = New();
  constexpr int copiesPerThread = 300;
  // Each thread has its own io_context and fakes; only the copier's pool is shared.
  auto copyMany = [&](char fill, bool& allGood) {
    asio::io_context ctx;
    allGood = true;
    for (int i = 0; i < copiesPerThread; ++i) {
      // The chunk length grows with i, from 100 to 399 bytes.
      std::string chunk(100 + i, fill);
      ScriptedReader src({deliver(chunk), deliver(chunk, base::eof())});
      src.yields = true;
      ScriptedWriter dst;
      std::optional<CopyResult> got;
      asio::co_spawn(ctx, copier->Copy(dst, src),
                     [&](std::exception_ptr, CopyResult r) { got = r; });
      ctx.run();
      // run leaves the context stopped, so restart is needed before the next copy's run.
      ctx.restart();
      allGood = allGood && got && !got->err && dst.received() == chunk + chunk &&
                got->written == static_cast<std::int64_t>(2 * chunk.size());
    }
  };
  bool goodA = false, goodB = false;
  std::thread a(copyMany, 'a', std::ref(goodA));
  std::thread b(copyMany, 'b', std::ref(goodB));
  a.join();
  b.join();
  EXPECT_TRUE(goodA);
  EXPECT_TRUE(goodB);
  EXPECT_EQ(copier->Pool->lent(), 0u);
  // At most one copy per thread runs at a time, so no more than two buffers can be out at once.
  EXPECT_LE(copier->Pool->made(), 2u);
  // Every buffer that was made is idle again after both threads finish.
  EXPECT_EQ(copier->Pool->idle(), copier->Pool->made());
}

}  // namespace
}  // namespace skerrit
