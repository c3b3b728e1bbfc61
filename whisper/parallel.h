// Deterministic parallel loops for the network: a job is cut into blocks
// whose boundaries depend on the job's shape alone, never on how many
// threads run it, and each block is computed by single-threaded code. So
// every value is computed by the same arithmetic in the same order whatever
// the thread count, and the outputs are bit-identical with 1 thread or 15.
// (OpenBLAS's own threads do not promise that: its sgemm's low bits change
// with their count; bench/whisper/blas_threads.c. It keeps one thread.)
//
// Threads: a ThreadPool is owned by the model's caller, who starts it in the
// process that computes (a worker process starts it after fork) and stops
// it by destroying it. It runs one job at a time, from one calling thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace whisper {

class ThreadPool {
public:
  // `threads` computing threads in all: the caller of run() and threads - 1
  // started here (at least 1 in all).
  explicit ThreadPool(int threads);
  // Stops and joins the started threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return static_cast<int>(helpers_.size()) + 1; }

  // Calls work(block, thread) once for every block in [0, blocks), on the
  // caller and the started threads, and returns when every call has
  // returned; `thread` in [0, threads()) names the thread (for its
  // scratch). `work` must not throw.
  void run(int blocks, const std::function<void(int block, int thread)>& work);

private:
  void help(int thread);
  // Claims and runs blocks of job `generation` until none is left.
  void drain(std::uint64_t generation, int blocks, const std::function<void(int, int)>& work,
             int thread);

  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool stopping_ = false;  // under mutex_
  // The job, written under mutex_ before generation_ moves on.
  int blocks_ = 0;
  const std::function<void(int, int)>* work_ = nullptr;
  std::atomic<std::uint64_t> generation_{0};
  // The job's generation (high half) and its next unclaimed block (low
  // half): a thread that saw an older job claims nothing of this one.
  std::atomic<std::uint64_t> ticket_{0};
  std::atomic_int finished_{0};  // blocks of the job done
};

// Threads of `pool` (1 without one).
inline int threadCount(const ThreadPool* pool) { return pool ? pool->threads() : 1; }

// Runs work(block, thread) for every block: on `pool` when there is one and
// the job is worth waking it for (`cost`, about its multiply-adds, at least
// kParallelCost), else in order on the calling thread, as thread 0. The
// blocks, and so the results, are the same either way.
inline constexpr std::int64_t kParallelCost = 1 << 18;
void forBlocks(ThreadPool* pool, int blocks, std::int64_t cost,
               const std::function<void(int block, int thread)>& work);

// Blocks of `size` covering [0, total): how many.
inline int blocksOf(std::int64_t total, std::int64_t size) {
  return static_cast<int>((total + size - 1) / size);
}

}  // namespace whisper
