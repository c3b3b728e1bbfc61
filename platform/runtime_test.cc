/*
 * Exercises the coroutine runtime on real loops and threads: tasks, cancellation, sleeps,
 * sequences and worker threads. A typical test makes a MainLoop, hands a coroutine to
 * runToCompletion, and checks the locals that coroutine filled once the loop has returned. The
 * coroutines take those locals as reference parameters rather than lambda captures, because a
 * capture lives in the closure object, which is gone by the time the coroutine resumes. The last
 * test also starts a task directly, so that it can destroy a loop while a worker is still busy.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace clipwright {
namespace {

using namespace std::chrono_literals;

// Runs `body` as a task on a fresh loop until it finishes (or 10 s pass).
void runToCompletion(MainLoop& loop, Async<void> body) {
  auto task = startTask(loop.executor(), std::move(body));
  asio::steady_timer watchdog(loop.executor(), 10s);
  // Cancelling the timer calls this handler with an error set, so only a real expiry stops the
  // loop here.
  watchdog.async_wait([&](std::error_code ec) {
    if (!ec) loop.stop();
  });
  // A second task waits for the first. It holds the loop and the timer by reference, which is
  // sound because loop.run() below keeps this frame alive while the task runs.
  startTask(loop.executor(), [](Task<void> t, MainLoop& l, asio::steady_timer& w) -> Async<void> {
    try {
      // An exception that leaves the body is dropped, so the lines below still stop the loop
      // instead of leaving that to the watchdog.
      co_await t.value();
    } catch (...) {
    }
    w.cancel();
    l.stop();
  }(task, loop, watchdog));
  loop.run();
}

TEST(Runtime, StartedTaskFirstRunsWhenTheCreatorWaits) {
  MainLoop loop;
  std::vector<std::string> order;
  runToCompletion(loop, [](std::vector<std::string>& order) -> Async<void> {
    auto ex = co_await asio::this_coro::executor;
    // Starting the child only queues it. Its first line has to wait until the creator gives up the
    // thread.
    auto child = startTask(ex, [](std::vector<std::string>& order) -> Async<int> {
      order.push_back("child runs");
      co_return 7;
    }(order));
    order.push_back("creator goes on");
    // This one turn is enough for the child to run to its end, so "child runs" lands between the
    // creator's two entries.
    co_await yield();
    order.push_back("creator resumed");
    // The child has already returned 7 by now, so this await reads a stored result.
    int value = co_await child.value();
    order.push_back("value " + std::to_string(value));
  }(order));
  EXPECT_EQ(order, (std::vector<std::string>{"creator goes on", "child runs", "creator resumed",
                                             "value 7"}));
}

TEST(Runtime, OutcomeAwaitedLaterKeepsValueOrError) {
  struct Row {
    const char* name;
    bool fails;
    bool finishesBeforeAwait;
  };
  // The rows cross both outcomes with both moments of awaiting, since a result that is already
  // stored and one still to come may take different paths.
  for (const Row& row : {Row{"value, awaited while running", false, false},
                         Row{"value, awaited after the end", false, true},
                         Row{"error, awaited while running", true, false},
                         Row{"error, awaited after the end", true, true}}) {
    SCOPED_TRACE(row.name);
    MainLoop loop;
    std::string seen;
    runToCompletion(loop, [](Row row, std::string& seen) -> Async<void> {
      auto ex = co_await asio::this_coro::executor;
      auto task = startTask(ex, [](bool fails) -> Async<std::string> {
        co_await yield();
        if (fails) throw Error("test", 5, "it failed");
        co_return std::string("it worked");
      }(row.fails));
      // The child needs one turn to start and another after its own yield, so five are ample.
      // Without them it has not even begun, and done() must be false.
      if (row.finishesBeforeAwait)
        for (int i = 0; i < 5; ++i) co_await yield();
      EXPECT_EQ(task.done(), row.finishesBeforeAwait);
      try {
        seen = co_await task.value();
      } catch (const Error& e) {
        // Domain and code are included to show that the whole error survives the trip: "it
        // failed", "test" and 5 give "it failed (test 5)".
        seen = e.localizedDescription() + " (" + e.domain() + " " + std::to_string(e.code()) + ")";
      }
    }(row, seen));
    EXPECT_EQ(seen, row.fails ? "it failed (test 5)" : "it worked");
  }
}

// A task that tests for cancellation at the top of each cycle and sleeps in
// between, like the asset poller.
Async<void> cyclingTask(std::vector<std::string>& log, std::chrono::milliseconds sleep) {
  for (int cycle = 0;; ++cycle) {
    // Testing before logging means that a cancelled task adds "ended" and no further cycle.
    if (co_await isCancelled()) {
      log.push_back("ended");
      co_return;
    }
    log.push_back("cycle " + std::to_string(cycle));
    // Cancelling cuts the sleep short with an Error. Catching it sends control back to the test
    // above, which ends the task, hence "sleep failed" followed by "ended".
    try {
      co_await sleepUntil(ContinuousClock::now() + sleep);
    } catch (const Error& e) {
      log.push_back("sleep failed");
    }
  }
}

TEST(Runtime, CancellationEndsTheTaskAtItsNextTest) {
  struct Row {
    const char* name;
    std::chrono::milliseconds sleep;
    std::chrono::milliseconds cancelAfter;
    std::vector<std::string> expected;
    bool exact;  // short sleeps may run a few more cycles before the cancel
  };
  const std::vector<Row> rows = {
      {"cancel while sleeping", 2000ms, 50ms, {"cycle 0", "sleep failed", "ended"}, true},
      // Sleeps of 0 ms end at once, so the cancel lands between awaits.
      {"cancel between awaits", 0ms, 0ms, {"cycle 0", "ended"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MainLoop loop;
    std::vector<std::string> log;
    const auto started = ContinuousClock::now();
    runToCompletion(loop, [](const Row& row, std::vector<std::string>& log) -> Async<void> {
      auto ex = co_await asio::this_coro::executor;
      auto task = startTask(ex, cyclingTask(log, row.sleep));
      co_await yield();  // cycle 0 runs
      // With a delay of 0 the creator goes straight to the cancel, so the only turn the task has
      // had is the one from the yield.
      if (row.cancelAfter.count() > 0)
        co_await sleepUntil(ContinuousClock::now() + row.cancelAfter);
      task.cancel();
      // The cycling task writes to the log by reference, so it must be over before the test reads
      // the log.
      co_await task.value();
    }(row, log));
    // The number of cycles depends on timing here, so only the first and last entries are fixed
    // and row.expected is not compared.
    if (!row.exact) {
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log.front(), "cycle 0");
      EXPECT_EQ(log.back(), "ended");
    } else {
      EXPECT_EQ(log, row.expected);
      // The cancel comes after about 50 ms, while an uncut sleep would take 2000 ms. The limit of
      // 1500 ms tells them apart with room for a slow machine.
      EXPECT_LT(ContinuousClock::now() - started, 1500ms) << "the sleep was not cut short";
    }
  }
}

TEST(Runtime, SleepLastsUntilTheDeadline) {
  MainLoop loop;
  ContinuousClock::duration slept{};
  runToCompletion(loop, [](ContinuousClock::duration& slept) -> Async<void> {
    const auto start = ContinuousClock::now();
    co_await sleepUntil(start + 120ms);
    slept = ContinuousClock::now() - start;
  }(slept));
  // Only the lower bound is checked, because a busy machine may wake the task late but the sleep
  // must not end early.
  EXPECT_GE(slept, 120ms);
}

TEST(Runtime, SequenceFedFromAnotherThreadKeepsEveryItemInOrder) {
  struct Row {
    const char* name;
    bool fails;
    bool consumerStartsLate;
  };
  for (const Row& row : {Row{"ends, consumer already waiting", false, false},
                         Row{"ends, consumer starts after everything arrived", false, true},
                         Row{"fails after its items", true, false},
                         Row{"fails, consumer starts late", true, true}}) {
    SCOPED_TRACE(row.name);
    MainLoop loop;
    std::vector<std::string> seen;
    runToCompletion(loop, [](Row row, std::vector<std::string>& seen) -> Async<void> {
      auto ex = co_await asio::this_coro::executor;
      AsyncSequence<int> sequence(ex);
      // The thread uses the sequence by reference, so it has to be joined before the sequence goes
      // out of scope.
      std::thread producer([&sequence, fails = row.fails] {
        for (int i = 0; i < 100; ++i) sequence.push(i);
        if (fails)
          sequence.fail(std::make_exception_ptr(Error("test", 1, "results broke")));
        else
          sequence.finish();
      });
      // Joining first guarantees that all 100 items and the ending were handed over before the
      // first next().
      if (row.consumerStartsLate) {
        producer.join();
        for (int i = 0; i < 10; ++i) co_await yield();
      }
      int expected = 0;
      try {
        // The loop tests the optional and not the number, so item 0 does not end it. Items 0 to 99
        // leave expected at 100.
        while (auto item = co_await sequence.next()) {
          // A misplaced item adds an entry of its own, which breaks the comparison with a
          // single-entry vector below.
          if (*item != expected) seen.push_back("out of order at " + std::to_string(expected));
          ++expected;
        }
        seen.push_back("ended after " + std::to_string(expected));
      } catch (const Error& e) {
        seen.push_back(e.localizedDescription() + " after " + std::to_string(expected));
      }
      // The late rows have joined already. In the others this is needed, as destroying a joinable
      // std::thread terminates the process.
      if (producer.joinable()) producer.join();
    }(row, seen));
    EXPECT_EQ(seen,
              std::vector<std::string>{row.fails ? "results broke after 100" : "ended after 100"});
  }
}

TEST(Runtime, WorkOnAThreadResumesOnTheMainExecutor) {
  MainLoop loop;
  // runToCompletion runs the loop on the calling thread, so this id is also that of the main
  // executor.
  std::thread::id mainThread = std::this_thread::get_id(), workerThread, resumedOn;
  std::string error;
  runToCompletion(
      loop,
      [](std::thread::id& worker, std::thread::id& resumed, std::string& error) -> Async<void> {
        auto ex = co_await asio::this_coro::executor;
        int v = co_await runOnThread(ex, [&worker] {
          worker = std::this_thread::get_id();
          return 41;
        });
        EXPECT_EQ(v, 41);
        resumed = std::this_thread::get_id();
        try {
          // The exception is thrown on the worker but must surface at this co_await, on the loop's
          // thread.
          co_await runOnThread(ex, []() -> void { throw Error("test", 2, "worker failed"); });
        } catch (const Error& e) {
          error = e.localizedDescription();
        }
      }(workerThread, resumedOn, error));
  EXPECT_NE(workerThread, mainThread);
  EXPECT_EQ(resumedOn, mainThread);
  EXPECT_EQ(error, "worker failed");
}

TEST(Runtime, TheLoopOwnsItsWorkersAndJoinsThemWhenItGoesAway) {
  // Finished workers are joined as the next one starts: their number does
  // not grow with the jobs run. A worker counts as finished a moment after
  // it hands its result over, so each job waits for that before the next
  // starts; the one left unjoined is then the last job's own.
  {
    MainLoop loop;
    // use_service returns the context's single instance of the service, so its counters cover the
    // workers of this loop.
    auto& workers = asio::use_service<detail::WorkerThreads>(loop.context());
    std::size_t most = 0;
    bool allFinished = true;
    runToCompletion(
        loop,
        [](detail::WorkerThreads& workers, std::size_t& most, bool& allFinished) -> Async<void> {
          auto ex = co_await asio::this_coro::executor;
          for (int i = 0; i < 100 && allFinished; ++i) {
            co_await runOnThread(ex, [] {});
            // The wait below blocks the loop's own thread, so the watchdog cannot fire meanwhile
            // and this deadline is what bounds it.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (workers.running() > 0 && std::chrono::steady_clock::now() < deadline)
              std::this_thread::sleep_for(1ms);
            allFinished = workers.running() == 0;
            most = std::max(most, workers.unjoined());
          }
        }(workers, most, allFinished));
    EXPECT_TRUE(allFinished) << "a worker never finished after handing its result over";
    EXPECT_EQ(most, 1u) << "of 100 jobs run one after another";
  }
  // A worker still running when its loop is destroyed is waited for; its
  // result, posted to the dying loop, is dropped there without harm.
  std::atomic<bool> started{false}, finished{false};
  {
    MainLoop loop;
    // runToCompletion would wait for the worker to finish. Starting the task directly lets the
    // loop stop in the middle of the job.
    startTask(
        loop.executor(),
        [](std::atomic<bool>& started, std::atomic<bool>& finished, MainLoop& loop) -> Async<void> {
          co_await runOnThread(co_await asio::this_coro::executor, [&] {
            started = true;
            std::this_thread::sleep_for(200ms);
            finished = true;
            return 1;
          });
          ADD_FAILURE() << "a task of a destroyed loop resumed";
          loop.stop();
        }(started, finished, loop));
    asio::steady_timer poll(loop.executor());
    // Re-arms itself every millisecond until the worker has set the flag, then stops the loop with
    // the task still suspended.
    std::function<void(std::error_code)> check = [&](std::error_code) {
      if (started) return loop.stop();
      poll.expires_after(1ms);
      poll.async_wait(check);
    };
    check({});
    loop.run();
    ASSERT_TRUE(started);
  }
  // The worker sets this after sleeping 200 ms, so it is reliably true here only if destroying the
  // loop waited for the thread.
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace clipwright
