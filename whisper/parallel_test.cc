// ThreadPool: every block of every job runs once, on a thread it names, and
// run() returns only once all have; jobs follow each other without a block
// of one running in another; its threads run at once; the pool stops.
#include "whisper/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace whisper {
namespace {

TEST(ThreadPool, RunsEveryBlockOnceAndReturnsWhenAllHave) {
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ThreadPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    // Many short jobs in a row, of sizes around the thread count: a helper
    // late for one job must claim nothing of the next.
    for (int job = 0; job < 2000; ++job) {
      const int blocks = job % 11;
      std::vector<std::atomic_int> runs(static_cast<std::size_t>(blocks));
      std::atomic_int badThread{0};
      pool.run(blocks, [&](int block, int thread) {
        if (thread < 0 || thread >= threads) badThread.fetch_add(1);
        runs[static_cast<std::size_t>(block)].fetch_add(1);
      });
      for (int b = 0; b < blocks; ++b) ASSERT_EQ(runs[b].load(), 1) << "job " << job;
      ASSERT_EQ(badThread.load(), 0);
    }
  }
}

TEST(ThreadPool, RunsItsBlocksAtOnceOnAllItsThreads) {
  // Each block waits until every block has started: only four threads at
  // once get past it (a pool that ran them one after another would hang).
  ThreadPool pool(4);
  std::atomic_int started{0};
  std::vector<int> by(4, -1);
  pool.run(4, [&](int block, int thread) {
    started.fetch_add(1);
    while (started.load() < 4) std::this_thread::yield();
    by[static_cast<std::size_t>(block)] = thread;
  });
  EXPECT_EQ(std::set<int>(by.begin(), by.end()).size(), 4u);
}

TEST(ThreadPool, ForBlocksRunsASmallJobOnTheCaller) {
  ThreadPool pool(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic_int elsewhere{0};
  forBlocks(&pool, 16, kParallelCost - 1, [&](int, int thread) {
    if (thread != 0 || std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
  });
  EXPECT_EQ(elsewhere.load(), 0);
  int ran = 0;
  forBlocks(nullptr, 5, kParallelCost * 10, [&](int, int) { ++ran; });
  EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace whisper
