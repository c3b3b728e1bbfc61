// The pass's worker processes: how many run as the budget allows, forking
// them from the loaded engine, what one does, their retirement, reaping and
// killing them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/process/child_process.h"
#include "platform/linux/recognizer/recognizer_pass.h"
#include "platform/linux/recognizer/replies.h"

namespace clipwright::linux_platform::speech {

namespace {

// How long a pass's guaranteed worker waits for others' extra workers to
// give a slot back before it starts without one. An extra gives its slot
// back at its next window's end, which on a loaded machine can take
// longer: then one worker more than the budget runs until it does.
constexpr std::int64_t kGuaranteedPatienceMs = 5000;

std::int64_t guaranteedPatienceMs() {
#ifdef CLIPWRIGHT_TEST_HOOKS
  // Test builds only: tests that count workers against the budget wait for
  // every retirement, however slow the machine.
  if (const char* ms = std::getenv("CLIPWRIGHT_SPEECH_TEST_PATIENCE_MS")) return std::atoll(ms);
#endif
  return kGuaranteedPatienceMs;
}

// Waits for `pid` to end and reaps it; its wait status.
int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

#ifdef CLIPWRIGHT_TEST_HOOKS
// Test builds only: threadsFor shares CLIPWRIGHT_SPEECH_TEST_CPUS CPUs among
// the stretches, whatever the machine has, and each worker appends its
// thread count as a line to the file CLIPWRIGHT_SPEECH_TEST_THREADS_LOG
// names, so that a test knows the threads it asked for were given.
std::optional<unsigned> cpusForTest() {
  if (const char* cpus = std::getenv("CLIPWRIGHT_SPEECH_TEST_CPUS"))
    return static_cast<unsigned>(std::max(1, std::atoi(cpus)));
  return std::nullopt;
}

void logThreadsForTest(unsigned threads) {
  const char* log = std::getenv("CLIPWRIGHT_SPEECH_TEST_THREADS_LOG");
  if (log == nullptr) return;
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::to_string(threads) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Test builds only: a worker started as an extra sleeps
// CLIPWRIGHT_SPEECH_TEST_SLOW_EXTRAS milliseconds before its last word.
void slowExtraForTest(bool extra) {
  if (const char* slow = std::getenv("CLIPWRIGHT_SPEECH_TEST_SLOW_EXTRAS"); slow && extra)
    ::usleep(static_cast<useconds_t>(std::atoi(slow)) * 1000);
}

// Test builds only, for the workers of every model or of the one tagged
// CLIPWRIGHT_SPEECH_TEST_HOOK_TAG: before each result a worker sleeps
// CLIPWRIGHT_SPEECH_TEST_SLOW_RESULTS milliseconds; at its first it kills
// itself ("1") or sends bytes that are no frame ("garbage") before the
// result, so that the pass fails before it has every result.
void workerHookAtResult(const std::string& tag, bool first) {
  const char* only = std::getenv("CLIPWRIGHT_SPEECH_TEST_HOOK_TAG");
  if (only != nullptr && tag != only) return;
  if (const char* slow = std::getenv("CLIPWRIGHT_SPEECH_TEST_SLOW_RESULTS"))
    ::usleep(static_cast<useconds_t>(std::atoi(slow)) * 1000);
  const char* hook = std::getenv("CLIPWRIGHT_SPEECH_TEST_WORKER_DIES");
  if (hook == nullptr || !first) return;
  if (std::strcmp(hook, "1") == 0) ::raise(SIGKILL);
  if (std::strcmp(hook, "garbage") == 0) send(std::string("\xff\xff\xff\xff\x03garbage", 12));
}
#endif

}  // namespace

// --- How many workers -------------------------------------------------------------

void RecognizerPass::startWorkers() {
  if (!budget_) {
    // Alone: the pass's whole count at once, once the tool analyses it.
    if (!request_.current) return;
    for (std::uint32_t i = 0; i < request_.limit && !failed_; ++i) fork(true, std::nullopt);
    return;
  }
  growAndShrink();
}

void RecognizerPass::startGuaranteed() {
  if (guaranteed()) return;
  if (const std::optional<unsigned> slot = budget_->take()) {
    waitingSinceMs_.reset();
    fork(true, slot);
    return;
  }
  // Every slot is held. Passes with workers beyond their first give one
  // back at their next window once they see a pass waiting; when there
  // are none (every slot is some pass's only worker), or they take too
  // long, the worker starts without a slot and keeps waiting for one.
  budget_->markWaiting(true);
  const std::int64_t now = nowMs();
  if (!waitingSinceMs_) waitingSinceMs_ = now;
  if (!budget_->extrasRun() || now - *waitingSinceMs_ >= guaranteedPatienceMs()) {
    waitingSinceMs_.reset();
    fork(true, std::nullopt);
  }
}

void RecognizerPass::growAndShrink() {
  if (!budget_ || failed_) return;
  // Once a worker has read the whole stream (or one has failed), every
  // window the pass will report is claimed: it needs no worker more, and
  // waits for no slot. A worker started then would only read the stream
  // again.
  const bool unclaimed = !windows_ && !failure_;
  const bool needsWorkers = request_.current && unclaimed;
  if (needsWorkers) startGuaranteed();
  Worker* kept = guaranteed();
  if (kept && !kept->slot) kept->slot = budget_->take();
  budget_->markWaiting(needsWorkers && (!kept || !kept->slot));

  if (budget_->someoneWaits()) {
    // A slot that is free is the waiting pass's to take (this one starts
    // none meanwhile). Only when none is does one more extra worker each
    // time give its slot back, the newest first: others may wait for several.
    if (!budget_->slotFree())
      for (auto w = workers_.rbegin(); w != workers_.rend(); ++w)
        if (!w->reported && !w->guaranteed && !w->retiring) {
          shared_->retire[w->index].store(1, std::memory_order_relaxed);
          w->retiring = true;
          break;
        }
  } else if (unclaimed) {
    while (running() < request_.limit && memoryForAnotherWorker()) {
      const std::optional<unsigned> slot = budget_->take();
      if (!slot || !fork(false, slot)) break;
    }
  }
  updateMarks();
}

void RecognizerPass::promote() {
  if (request_.current) return;
  request_.current = true;
  if (!budget_) return startWorkers();
  // The oldest worker that is not giving its slot back becomes the one the
  // pass keeps; without one, growAndShrink starts it.
  for (Worker& w : workers_)
    if (!w.reported && !w.retiring) {
      w.guaranteed = true;
      break;
    }
  growAndShrink();
}

// How many threads a worker about to start may use: one, unless the stream
// has fewer stretches than the pass may use CPUs; then the CPUs its
// stretches leave, each a slot of the budget taken for the worker while it
// runs (only slots that are free: none is asked back, and none while some
// recognizer waits for one: those are its to take). Without a budget, the
// CPUs the process may use shared among the stretches.
unsigned RecognizerPass::threadsFor(std::vector<unsigned>& threadSlots) {
  const double seconds =
      request_.length.sampleRate > 0
          ? static_cast<double>(request_.length.frames) / request_.length.sampleRate
          : 0.0;
  const std::optional<std::uint64_t> stretches = engine_.stretchesFor(seconds);
  if (!stretches) return 1;
  const std::uint64_t busy =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(*stretches, request_.limit));
  const WorkerLimits limits = systemWorkerLimits();
  unsigned cpus = std::min(limits.cpus, limits.cpuQuota.value_or(limits.cpus));
#ifdef CLIPWRIGHT_TEST_HOOKS
  cpus = cpusForTest().value_or(cpus);
#endif
  const auto wanted = static_cast<unsigned>(std::max<std::uint64_t>(1, cpus / busy));
  if (!budget_) return wanted;
  if (wanted > 1 && budget_->someoneWaits()) return 1;
  while (threadSlots.size() + 1 < wanted) {
    const std::optional<unsigned> more = budget_->take();
    if (!more) break;
    threadSlots.push_back(*more);
  }
  return static_cast<unsigned>(threadSlots.size()) + 1;
}

bool RecognizerPass::fork(bool guaranteed, std::optional<unsigned> slot) {
  bool used[kMaxWorkers] = {};
  for (const Worker& w : workers_)
    if (!w.reported) used[w.index] = true;
  unsigned index = 0;
  while (index < kMaxWorkers && used[index]) ++index;
  std::vector<unsigned> threadSlots;
  const auto giveBack = [&] {
    if (slot) budget_->release(*slot);
    for (unsigned more : threadSlots) budget_->release(more);
  };
  if (index == kMaxWorkers) {
    giveBack();
    return false;
  }
  shared_->retire[index].store(0, std::memory_order_relaxed);
  const unsigned threads = threadsFor(threadSlots);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    giveBack();
    fail(systemCause(errno));
    return false;
  }
  base::Fd readEnd(fds[0]);
  base::Fd writeEnd(fds[1]);
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  const int forkError = errno;
  if (pid == 0) runWorker(writeEnd.get(), index, self, !guaranteed, threads);
  writeEnd.close();
  if (pid < 0) {
    giveBack();
    fail(systemCause(forkError));
    return false;
  }
  Worker w;
  w.pid = pid;
  w.pipe = std::move(readEnd);
  w.index = index;
  w.slot = slot;
  w.threadSlots = std::move(threadSlots);
  w.guaranteed = guaranteed;
  workers_.push_back(std::move(w));
  return true;
}

void RecognizerPass::runWorker(int pipe, unsigned index, pid_t recognizer,
                               [[maybe_unused]] bool extra, unsigned threads) {
  if (!dieWithParent(recognizer)) ::_exit(1);
  // Nothing but /dev/null on 0..2, the worker's own pipe on 3 and the audio
  // file on 4 (both numbers are above 4 in the recognizer).
  if (::dup2(pipe, 3) != 3 || ::dup2(request_.audio.get(), 4) != 4) ::_exit(1);
  ::close_range(5, ~0u, 0);
  sendRepliesTo(3);
  std::uint64_t windows = 1;
  try {
#ifdef CLIPWRIGHT_TEST_HOOKS
    logThreadsForTest(threads);
#endif
    engine_.startWorker(threads);
    std::unique_ptr<DecodedAudioFile> audio =
        openAudioFile(base::Fd(4), request_.path, request_.length);
    bool first = true;
    const std::optional<std::int64_t> samples = engine_.decodeClaiming(
        [&](std::int16_t* to, std::size_t capacity) { return audio->read16kMono(to, capacity); },
        shared_->nextUnclaimed,
        [&](std::uint64_t window, std::vector<RecognizedWord> words) {
#ifdef CLIPWRIGHT_TEST_HOOKS
          workerHookAtResult(tag_, first);
#endif
          frames::Writer frame(frames::Kind::result);
          send(frame.u64(window).words(words).bytes());
          first = false;
        },
        windows, [&] { return shared_->retire[index].load(std::memory_order_relaxed) != 0; });
#ifdef CLIPWRIGHT_TEST_HOOKS
    slowExtraForTest(extra);
#endif
    if (samples) {
      frames::Writer frame(frames::Kind::end);
      send(frame.i64(*samples).u64(windows).bytes());
    } else {
      send(frames::Writer(frames::Kind::retired).bytes());
    }
  } catch (const Error& error) {
    sendFailure(windows - 1, error);
  } catch (const std::bad_alloc&) {
    sendSystemError(ENOMEM);
  } catch (...) {
    ::_exit(kEngineGaveUp);
  }
  ::_exit(0);
}

// A worker has said its last word.
void RecognizerPass::settle(Worker& w) { w.reported = true; }

// A worker that is gone frees its slot: only then, so that no count of the
// machine's workers ever sees it beside the one that takes the slot next.
void RecognizerPass::reaped(Worker& w) {
  w.pid = -1;
  if (w.slot && budget_) budget_->release(*w.slot);
  w.slot.reset();
  if (budget_)
    for (unsigned more : w.threadSlots) budget_->release(more);
  w.threadSlots.clear();
}

std::size_t RecognizerPass::running() const {
  std::size_t n = 0;
  for (const Worker& w : workers_) n += w.reported ? 0 : 1;
  return n;
}

RecognizerPass::Worker* RecognizerPass::guaranteed() {
  for (Worker& w : workers_)
    if (!w.reported && w.guaranteed) return &w;
  return nullptr;
}

void RecognizerPass::updateMarks() {
  bool extras = false;
  for (const Worker& w : workers_) extras = extras || (!w.reported && !w.guaranteed);
  budget_->markExtras(extras);
}

// --- Reaping ----------------------------------------------------------------------

// A worker that ended without its last word: how it ended.
void RecognizerPass::reap(Worker& w) {
  const int status = waitForExit(w.pid);
  settle(w);
  reaped(w);
  fail("the recognizer stopped (" + describeStatus(status) + ")");
}

// A worker whose pipe ended after its last word: it is leaving, and is
// reaped in a moment.
void RecognizerPass::reapAfterLastWord(Worker& w) {
  waitForExit(w.pid);
  reaped(w);
}

// Kills the workers still running and reaps all of them.
void RecognizerPass::stopWorkers() {
  for (Worker& w : workers_)
    if (w.pid > 0 && (failed_ || !w.reported)) ::kill(w.pid, SIGKILL);
  for (Worker& w : workers_) {
    if (w.pid > 0) waitForExit(w.pid);
    w.pipe.close();
    settle(w);
    reaped(w);
  }
}

}  // namespace clipwright::linux_platform::speech
