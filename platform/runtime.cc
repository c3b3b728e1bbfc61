/*
 * Implements the runtime's cancellation test, its clock and sleep, and the bookkeeping of worker
 * threads. A sleep arms a kernel timer on the same clock that now() reads and awaits it through
 * the executor, so the loop's thread stays free meanwhile. Worker entries sit in one mutex-guarded
 * list: an entry stays there after its job ends, until a later start or the final shutdown joins
 * its thread.
 */
#include "platform/runtime.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error.h"

namespace clipwright {

Async<bool> isCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

ContinuousClock::time_point ContinuousClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(duration(std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

namespace {
Error runtimeError(int code, const std::string& what) {
  return systemError(kRuntimeDomain, code, what);
}
}  // namespace

Async<void> sleepUntil(ContinuousClock::time_point deadline) {
  const int fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) throw runtimeError(errno, "cannot create a timer");
  // Owns fd from here on, so the throws below still close it.
  asio::posix::stream_descriptor timer(co_await asio::this_coro::executor, fd);
  const auto ns = deadline.time_since_epoch().count();
  itimerspec spec{};
  // 2'500'000'000 ns splits into 2 s and 500'000'000 ns.
  spec.it_value.tv_sec = ns / 1'000'000'000;
  spec.it_value.tv_nsec = ns % 1'000'000'000;
  // A zero it_value would disarm the timer; a deadline at the epoch is past.
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  // The deadline is absolute, so one already past fires at once.
  if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0)
    throw runtimeError(errno, "cannot arm a timer");
  std::error_code ec;
  co_await timer.async_wait(asio::posix::descriptor_base::wait_read,
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw runtimeError(ECANCELED, "sleep");
  if (ec) throw runtimeError(ec.value(), "sleep");
}

namespace detail {

std::size_t WorkerThreads::unjoined() {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

std::size_t WorkerThreads::running() {
  std::lock_guard lock(mutex_);
  return std::size_t(std::count_if(workers_.begin(), workers_.end(), [](const Worker& worker) {
    return !worker.finished.load(std::memory_order_acquire);
  }));
}

void WorkerThreads::joinAll() {
  // Swapping lists moves no Worker, so the reference each running thread holds to its entry stays
  // valid. Joining happens after the lock is released, and a second call finds an empty list.
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    workers.swap(workers_);
  }
  for (Worker& worker : workers) worker.thread.join();
}

void WorkerThreads::joinFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // Once the flag is set the job is over, so join() waits only for the thread to exit.
    if (it->finished.load(std::memory_order_acquire)) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerThreads::throwStopped() {
  throw Error(kRuntimeDomain, ECANCELED, "cannot start a worker: the main loop has ended");
}

void WorkerThreads::throwCannotStart(const std::system_error& error) {
  throw runtimeError(error.code().value(), "cannot start a worker thread");
}

}  // namespace detail

Async<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace clipwright
