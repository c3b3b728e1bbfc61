/*
 * Runs a job's blocks on the calling thread and on helpers that stay alive between jobs. run()
 * publishes the job under the mutex, then it and the helpers claim blocks in drain() by advancing
 * one atomic ticket. Whoever finishes the last block wakes run().
 */
#include "whisper/parallel.h"

#include <algorithm>

namespace whisper {
namespace {

// How long a helper keeps looking for the next job before it sleeps: the
// decoder's products follow each other within microseconds.
constexpr int kSpins = 4000;

inline void pause() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

ThreadPool::ThreadPool(int threads) {
  // The caller counts as a thread, so a pool of 1 starts no helpers.
  const int helpers = std::max(1, threads) - 1;
  helpers_.reserve(static_cast<std::size_t>(helpers));
  for (int i = 0; i < helpers; ++i) helpers_.emplace_back([this, i] { help(i + 1); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that a helper between checking its condition and sleeping cannot
    // miss the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void ThreadPool::drain(std::uint64_t generation, int blocks,
                       const std::function<void(int, int)>& work, int thread) {
  std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
  for (;;) {
    // A helper may arrive after its job has ended and `work` is gone; this check or the next
    // returns before calling it.
    if ((ticket >> 32) != (generation & 0xffffffffu)) return;
    const auto block = static_cast<int>(ticket & 0xffffffffu);
    if (block >= blocks) return;
    // A failed exchange reloads the ticket, so both checks run again on the new value.
    if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel)) continue;
    work(block, thread);
    if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == blocks) {
      // Taking the mutex keeps this notification from falling between run()'s check and its wait.
      std::lock_guard lock(mutex_);
      done_.notify_one();
    }
    ticket = ticket_.load(std::memory_order_acquire);
  }
}

void ThreadPool::help(int thread) {
  std::uint64_t seen = 0;
  for (;;) {
    for (int i = 0; i < kSpins && generation_.load(std::memory_order_acquire) == seen; ++i) pause();
    std::uint64_t generation;
    int blocks;
    const std::function<void(int, int)>* work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock,
                 [&] { return stopping_ || generation_.load(std::memory_order_relaxed) != seen; });
      if (stopping_) return;
      generation = seen = generation_.load(std::memory_order_relaxed);
      blocks = blocks_;
      work = work_;
    }
    drain(generation, blocks, *work, thread);
  }
}

void ThreadPool::run(int blocks, const std::function<void(int, int)>& work) {
  if (blocks <= 0) return;
  if (helpers_.empty() || blocks == 1) {
    for (int b = 0; b < blocks; ++b) work(b, 0);
    return;
  }
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    blocks_ = blocks;
    work_ = &work;
    finished_.store(0, std::memory_order_relaxed);
    generation = generation_.load(std::memory_order_relaxed) + 1;
    // Generation 3 gives 3 << 32: job 3, next block 0.
    ticket_.store((generation & 0xffffffffu) << 32, std::memory_order_release);
    generation_.store(generation, std::memory_order_release);
  }
  wake_.notify_all();
  drain(generation, blocks, work, 0);
  std::unique_lock lock(mutex_);
  // drain() returns once no block is left to claim, but helpers may still be running theirs, and
  // they use the caller's `work`.
  done_.wait(lock, [&] { return finished_.load(std::memory_order_acquire) == blocks; });
}

void forBlocks(ThreadPool* pool, int blocks, std::int64_t cost,
               const std::function<void(int, int)>& work) {
  if (pool && cost >= kParallelCost) {
    pool->run(blocks, work);
    return;
  }
  for (int b = 0; b < blocks; ++b) work(b, 0);
}

}  // namespace whisper
