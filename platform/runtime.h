// The task runtime: one main executor (an event loop on the main thread),
// tasks bound to it, cancellation, a sleep on the continuous clock, and
// sequences fed from worker threads. A thin layer over Asio's C++20
// coroutines so that the rest of the tool names none of Asio's types and the
// few places where Asio 1.22 surprises are handled once, here:
//  - co_spawn from inside a coroutine starts the body inline, so a task that
//    must first run "when the executor is next free" begins with a post;
//  - after cancellation Asio makes every further co_await throw; tasks here
//    run with that switched off, test cancellation themselves, and see a
//    cancelled sleep as a thrown Error;
//  - Asio's timers run on CLOCK_MONOTONIC; the continuous clock is
//    CLOCK_BOOTTIME, waited on through a timerfd.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace clipwright {

template <class T = void>
using Async = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// The main executor and the loop that runs it on the calling thread.
class MainLoop {
public:
  MainLoop() : guard_(asio::make_work_guard(context_)) {}
  Executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  // Runs handlers until stop(); the tool itself never stops it and ends the
  // process from inside a handler instead.
  void run() { context_.run(); }
  void stop() { context_.stop(); }

private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

namespace detail {

// A one-shot wake-up for a coroutine on the main executor: wait() suspends
// until notify(); both are called on the main executor only.
class Wakeup {
public:
  explicit Wakeup(Executor ex) : timer_(ex) {}
  Async<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    std::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  void notify() { timer_.cancel(); }

private:
  asio::steady_timer timer_;
};

template <class T>
struct Outcome {
  std::optional<T> value;
  void set(T v) { value = std::move(v); }
  T take() { return std::move(*value); }
};
template <>
struct Outcome<void> {
  void take() {}
};

template <class T>
struct TaskState {
  explicit TaskState(Executor ex) : wakeup(ex) {}
  Outcome<T> outcome;
  std::exception_ptr error;
  bool done = false;
  Wakeup wakeup;
  asio::cancellation_signal signal;
};

}  // namespace detail

// The handle of a started task: await its outcome later, or ask it to stop.
// Dropping the handle neither cancels nor waits for the task.
template <class T = void>
class Task {
public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // The task's value, or its error rethrown. Awaited at most once.
  Async<T> value() {
    auto state = state_;
    while (!state->done) co_await state->wakeup.wait();
    if (state->error) std::rethrow_exception(state->error);
    co_return state->outcome.take();
  }
  // A request to stop, seen by the task at its next cancellation test or as a
  // failed sleep. Call on the main executor.
  void cancel() {
    if (state_) state_->signal.emit(asio::cancellation_type::terminal);
  }
  bool done() const { return state_ && state_->done; }

private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
template <class T>
Async<void> runTask(std::shared_ptr<TaskState<T>> state, Async<T> body) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Start only when the executor is next free, never inline in the creator.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      state->outcome.set(co_await std::move(body));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  state->wakeup.notify();
}
}  // namespace detail

// Creates a task bound to `ex` that first runs when `ex` is next free.
template <class T>
Task<T> startTask(Executor ex, Async<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>(ex);
  asio::co_spawn(ex, detail::runTask<T>(state, std::move(body)),
                 asio::bind_cancellation_slot(state->signal.slot(), asio::detached));
  return Task<T>(state);
}

// True once the current task has been asked to stop.
Async<bool> isCancelled();

// CLOCK_BOOTTIME: monotonic and counting while the machine sleeps.
struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Sleeps until `deadline` on the continuous clock. Throws an Error (domain
// "clipwright.runtime") when the task is cancelled while it sleeps.
Async<void> sleepUntil(ContinuousClock::time_point deadline);

// Gives other work on the executor a turn.
Async<void> yield();

// An ordered asynchronous sequence that keeps every item until it is read.
// Producers may live on any thread: each push/finish/fail is posted to the
// main executor in call order. The consumer reads on the main executor.
template <class T>
class AsyncSequence {
  struct State {
    explicit State(Executor ex) : executor(ex), wakeup(ex) {}
    Executor executor;
    std::deque<T> items;
    bool ended = false;
    std::exception_ptr error;
    detail::Wakeup wakeup;
  };

public:
  explicit AsyncSequence(Executor ex) : state_(std::make_shared<State>(ex)) {}

  void push(T item) {
    asio::post(state_->executor, [s = state_, item = std::move(item)]() mutable {
      if (s->ended) return;
      s->items.push_back(std::move(item));
      s->wakeup.notify();
    });
  }
  // Ends the sequence after the items pushed so far.
  void finish() { end(nullptr); }
  // Ends the sequence with an error, raised once the items before it are read.
  void fail(std::exception_ptr error) { end(std::move(error)); }

  // The next item, or none once the sequence has ended; throws its error.
  Async<std::optional<T>> next() {
    auto s = state_;
    while (s->items.empty() && !s->ended) co_await s->wakeup.wait();
    if (!s->items.empty()) {
      T item = std::move(s->items.front());
      s->items.pop_front();
      co_return std::optional<T>(std::move(item));
    }
    if (s->error) std::rethrow_exception(s->error);
    co_return std::nullopt;
  }

private:
  void end(std::exception_ptr error) {
    asio::post(state_->executor, [s = state_, error = std::move(error)]() mutable {
      if (s->ended) return;
      s->ended = true;
      s->error = std::move(error);
      s->wakeup.notify();
    });
  }
  std::shared_ptr<State> state_;
};

namespace detail {

// The threads that runOnThread starts for one main loop. The loop's
// io_context owns this service: destroying the loop joins every thread
// still running before any handler of the loop is destroyed, so a worker
// never posts to a loop that is gone. Finished threads are joined when the
// next one starts. (The tool itself never destroys its loop: it ends with
// _exit after the last event, once every worker it awaited has handed over.)
class WorkerThreads final : public asio::execution_context::service {
public:
  using key_type = WorkerThreads;
  static inline asio::execution_context::id id;

  explicit WorkerThreads(asio::execution_context& owner) : service(owner) {}
  ~WorkerThreads() override { joinAll(); }

  // Runs `job` on a new thread. Throws an Error when the thread cannot be
  // started or the loop is being destroyed.
  template <class F>
  void start(F job) {
    std::lock_guard lock(mutex_);
    if (stopped_) throwStopped();
    joinFinished();
    Worker& worker = workers_.emplace_back();
    try {
      worker.thread = std::thread([&worker, job = std::move(job)]() mutable {
        job();
        worker.finished.store(true, std::memory_order_release);
      });
    } catch (const std::system_error& error) {
      workers_.pop_back();
      throwCannotStart(error);
    }
  }

  // For tests: the threads started and not yet joined, and those of them
  // whose job has not finished.
  std::size_t unjoined();
  std::size_t running();

private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void shutdown() override { joinAll(); }
  void joinAll();
  void joinFinished();  // with mutex_ held
  [[noreturn]] static void throwStopped();
  [[noreturn]] static void throwCannotStart(const std::system_error& error);

  std::mutex mutex_;
  bool stopped_ = false;
  std::list<Worker> workers_;
};

}  // namespace detail

// Runs `work` on a thread owned by the loop of `ex` and resumes the awaiting
// task on `ex` with its result or its exception. The worker lets go of
// `work` (and all it captured) before it hands the result over, and keeps
// nothing afterwards, so nothing of the main executor's is ever released on
// the worker thread.
template <class F>
auto runOnThread(Executor ex, F work) -> Async<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto state = std::make_shared<detail::TaskState<R>>(ex);
  auto& owner = asio::use_service<detail::WorkerThreads>(asio::query(ex, asio::execution::context));
  owner.start([state, ex, work = std::move(work)]() mutable {
    std::exception_ptr error;
    std::optional<detail::Outcome<R>> outcome;
    {
      F job = std::move(work);
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          outcome.emplace();
        } else {
          outcome.emplace();
          outcome->set(job());
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    asio::post(ex, [state = std::move(state), error, outcome = std::move(outcome)]() mutable {
      if (outcome) state->outcome = std::move(*outcome);
      state->error = error;
      state->done = true;
      state->wakeup.notify();
    });
  });
  while (!state->done) co_await state->wakeup.wait();
  if (state->error) std::rethrow_exception(state->error);
  co_return state->outcome.take();
}

}  // namespace clipwright
