/*
 * Checks BufferPool's lending rules through its made, lent and idle counters: a take reuses the
 * idle buffer given back last and makes a new zero-filled one only when none is idle, a giveBack
 * keeps at most the pool's idle limit, and a Lease returns its buffer on scope exit. A final test
 * runs take and giveBack from four threads at once and checks that no buffer is lent to two users.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "skerrit/skerrit.hpp"

namespace skerrit {
namespace {

TEST(BufferPool, MakesZeroFilledBuffersOnlyWhenNoneIsIdle) {
  BufferPool pool;
  BufferPool::Buffer a = pool.take();
  BufferPool::Buffer b = pool.take();
  EXPECT_EQ(pool.made(), 2u);
  EXPECT_EQ(pool.lent(), 2u);
  EXPECT_NE(a.get(), b.get());
  for (char c : *a) ASSERT_EQ(c, '\0');

  (*a)[0] = 'x';
  const BufferPool::Bytes* given = a.get();
  pool.giveBack(std::move(a));
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_EQ(pool.lent(), 1u);

  BufferPool::Buffer again = pool.take();
  EXPECT_EQ(again.get(), given);
  // giveBack keeps the contents, so code that takes a buffer must not count on it being zeroed
  // once buffers are reused.
  EXPECT_EQ((*again)[0], 'x') << "buffers come back uncleared";
  EXPECT_EQ(pool.made(), 2u);
  pool.giveBack(std::move(again));
  pool.giveBack(std::move(b));
  EXPECT_EQ(pool.lent(), 0u);
  EXPECT_EQ(pool.idle(), 2u);
}

TEST(BufferPool, LendsTheBufferGivenBackLast) {
  BufferPool pool;
  BufferPool::Buffer a = pool.take();
  BufferPool::Buffer b = pool.take();
  const BufferPool::Bytes* last = b.get();
  pool.giveBack(std::move(a));
  pool.giveBack(std::move(b));
  BufferPool::Buffer next = pool.take();
  EXPECT_EQ(next.get(), last) << "the most recently used buffer is the one still in cache";
  pool.giveBack(std::move(next));
}

TEST(BufferPool, KeepsAtMostMaxIdleBuffers) {
  // With an idle limit of 2: five taken (made 5), five given back but only two kept; then three
  // taken reuse those two and make one more, so made ends at 6.
  BufferPool pool(2);
  std::vector<BufferPool::Buffer> out;
  for (int i = 0; i < 5; ++i) out.push_back(pool.take());
  for (auto& buffer : out) pool.giveBack(std::move(buffer));
  EXPECT_EQ(pool.idle(), 2u);
  EXPECT_EQ(pool.lent(), 0u);
  for (int i = 0; i < 3; ++i) out[i] = pool.take();
  EXPECT_EQ(pool.made(), 6u);
}

TEST(BufferPool, LeaseGivesBackOnScopeExit) {
  auto pool = std::make_shared<BufferPool>();
  {
    // The lease takes a buffer from the shared pool when built and gives it back when destroyed,
    // as the counts after the scope show.
    BufferPool::Lease lease(pool);
    EXPECT_EQ(lease.bytes().size(), copyBufferSize);
    EXPECT_EQ(pool->lent(), 1u);
  }
  EXPECT_EQ(pool->lent(), 0u);
  EXPECT_EQ(pool->idle(), 1u);
}

TEST(BufferPool, NewCopierHasAnEmptyPool) {
  auto copier = New();
  ASSERT_NE(copier->Pool, nullptr);
  EXPECT_EQ(copier->Pool->made(), 0u);
  EXPECT_EQ(copier->Pool->idle(), 0u);
  // Each New() gets a pool of its own rather than sharing one.
  EXPECT_NE(New()->Pool, copier->Pool);
}

TEST(BufferPoolAcrossThreads, TakeAndGiveBackFromManyThreads) {
  BufferPool pool(4);
  constexpr int rounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread stamps its buffer's first and last byte and yields, so a buffer lent to two
    // threads at once would show another thread's stamp.
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < rounds; ++i) {
        BufferPool::Buffer buffer = pool.take();
        // A buffer is held by one user only: what we write stays ours.
        (*buffer)[0] = static_cast<char>(t);
        (*buffer)[copyBufferSize - 1] = static_cast<char>(i);
        std::this_thread::yield();
        ASSERT_EQ((*buffer)[0], static_cast<char>(t));
        ASSERT_EQ((*buffer)[copyBufferSize - 1], static_cast<char>(i));
        pool.giveBack(std::move(buffer));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(pool.lent(), 0u);
  // Four threads hold at most four buffers at a time, so no more than four are made, and the idle
  // limit of 4 keeps them all once every thread is done.
  EXPECT_LE(pool.made(), 4u);
  EXPECT_EQ(pool.idle(), pool.made());
}

}  // namespace
}  // namespace skerrit
