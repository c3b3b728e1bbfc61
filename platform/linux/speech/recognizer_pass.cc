#include "platform/linux/speech/recognizer_pass.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>

#include "platform/linux/process/child_process.h"
#include "platform/linux/speech/recognizer_protocol.h"
#include "platform/linux/speech/replies.h"
#include "platform/linux/speech/worker_count.h"

namespace clipwright::linux_platform::speech {

namespace {

constexpr int kRequests = 3;
// How often a running pass looks at the budget: free slots to fork into,
// others waiting for one.
constexpr std::int64_t kTickMs = 250;
// How long a pass's guaranteed worker waits for others' extra workers to
// give a slot back before it starts without one.
constexpr std::int64_t kGuaranteedPatienceMs = 5000;

std::int64_t nowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

std::string systemCause(int error) {
  return error == ENOMEM ? "the recognizer ran out of memory" : clipwright::systemMessage(error);
}

#ifdef CLIPWRIGHT_TEST_HOOKS
// Test builds only, for the workers of every model or of the one tagged
// CLIPWRIGHT_SPEECH_TEST_HOOK_TAG: after its first result a worker kills
// itself ("1") or sends bytes that are no frame ("garbage"); after each
// result it sleeps CLIPWRIGHT_SPEECH_TEST_SLOW_RESULTS milliseconds.
void workerHookAfterResult(const std::string& tag, bool first) {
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

// --- Requests -------------------------------------------------------------------

bool Requests::receive() {
  char buffer[4096];
  iovec data{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(kRequests, &message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      descriptors_.emplace_back(fd);
    }
  }
  splitter_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

base::Fd Requests::takeDescriptor() {
  if (descriptors_.empty()) return {};
  base::Fd fd = std::move(descriptors_.front());
  descriptors_.pop_front();
  return fd;
}

// --- The pass -------------------------------------------------------------------

// Shared with the workers (MAP_SHARED): the next utterance nobody has
// claimed, and each worker's request to retire.
struct RecognizerPass::Shared {
  std::atomic<std::uint64_t> nextUnclaimed{0};
  std::atomic<std::uint8_t> retire[kMaxWorkers] = {};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

struct RecognizerPass::Worker {
  pid_t pid = -1;  // -1 once reaped
  base::Fd pipe;
  unsigned index = 0;            // its retire flag in Shared
  std::optional<unsigned> slot;  // the budget slot held for it, if any
  bool guaranteed = false;       // the pass's one worker that never retires
  frames::Splitter frames;
  bool reported = false;  // sent its end, its failure or its retirement
  bool open = true;       // its pipe has not ended
  bool retiring = false;  // asked to retire
};

RecognizerPass::RecognizerPass(Decoder& decoder, std::string tag, PassRequest request,
                               WorkerBudget* budget, Requests& requests)
    : decoder_(decoder),
      tag_(std::move(tag)),
      request_(std::move(request)),
      budget_(budget),
      requests_(requests) {
  if (!decoder_.canReplay()) request_.limit = 1;
  request_.limit = std::clamp(request_.limit, 1u, kMaxWorkers);
}

RecognizerPass::~RecognizerPass() {
  if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
}

void RecognizerPass::run() {
  void* mapped =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return fail(systemCause(errno));
  shared_ = new (mapped) Shared;
  startWorkers();
  std::int64_t tick = nowMs() + kTickMs;
  while (!failed_ && !finished()) {
    wait();
    deliver();
    if (nowMs() >= tick) {
      growAndShrink();
      tick = nowMs() + kTickMs;
    }
  }
  stopWorkers();
  if (budget_) {
    budget_->markWaiting(false);
    budget_->markExtras(false);
  }
  if (!failed_) {
    frames::Writer frame(frames::Kind::end);
    send(frame.i64(samples_).u64(*utterances_).bytes());
  }
}

void RecognizerPass::fail(const std::string& cause) {
  failWith(kSpeechDomain, kRecognizerFailed,
           "cannot recognize speech with the " + tag_ + " model: " + cause);
}

void RecognizerPass::failWith(const std::string& domain, std::int64_t code,
                              const std::string& message) {
  if (failed_) return;
  failed_ = true;
  frames::Writer frame(frames::Kind::failed);
  send(frame.u64(next_).str(domain).i64(code).str(message).bytes());
}

bool RecognizerPass::finished() const {
  if (!utterances_ || next_ < *utterances_) return false;
  for (const Worker& w : workers_)
    if (!w.reported) return false;
  return true;
}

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
  // back at their next utterance once they see a pass waiting; when there
  // are none (every slot is some pass's only worker), or they take too
  // long, the worker starts without a slot and keeps waiting for one.
  budget_->markWaiting(true);
  const std::int64_t now = nowMs();
  if (!waitingSinceMs_) waitingSinceMs_ = now;
  if (!budget_->extrasRun() || now - *waitingSinceMs_ >= kGuaranteedPatienceMs) {
    waitingSinceMs_.reset();
    fork(true, std::nullopt);
  }
}

void RecognizerPass::growAndShrink() {
  if (!budget_ || failed_) return;
  if (request_.current) startGuaranteed();
  Worker* kept = guaranteed();
  if (kept && !kept->slot) kept->slot = budget_->take();
  budget_->markWaiting(request_.current && (!kept || !kept->slot));

  if (budget_->someoneWaits()) {
    // One more extra worker each time gives its slot back, the newest first:
    // others may wait for several.
    for (auto w = workers_.rbegin(); w != workers_.rend(); ++w)
      if (!w->reported && !w->guaranteed && !w->retiring) {
        shared_->retire[w->index].store(1, std::memory_order_relaxed);
        w->retiring = true;
        break;
      }
  } else if (!utterances_) {
    // (Once a worker has read the whole stream, every utterance is claimed.)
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

bool RecognizerPass::fork(bool guaranteed, std::optional<unsigned> slot) {
  bool used[kMaxWorkers] = {};
  for (const Worker& w : workers_)
    if (!w.reported) used[w.index] = true;
  unsigned index = 0;
  while (index < kMaxWorkers && used[index]) ++index;
  const auto giveBack = [&] {
    if (slot) budget_->release(*slot);
  };
  if (index == kMaxWorkers) {
    giveBack();
    return false;
  }
  shared_->retire[index].store(0, std::memory_order_relaxed);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    giveBack();
    fail(systemCause(errno));
    return false;
  }
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) runWorker(fds[1], index, self);
  ::close(fds[1]);
  if (pid < 0) {
    const int error = errno;
    ::close(fds[0]);
    giveBack();
    fail(systemCause(error));
    return false;
  }
  Worker w;
  w.pid = pid;
  w.pipe = base::Fd(fds[0]);
  w.index = index;
  w.slot = slot;
  w.guaranteed = guaranteed;
  workers_.push_back(std::move(w));
  return true;
}

void RecognizerPass::runWorker(int pipe, unsigned index, pid_t recognizer) {
  if (!dieWithParent(recognizer)) ::_exit(1);
  // Nothing but /dev/null on 0..2, the worker's own pipe on 3 and the audio
  // file on 4 (both numbers are above 4 in the recognizer).
  if (::dup2(pipe, 3) != 3 || ::dup2(request_.audio.get(), 4) != 4) ::_exit(1);
  ::close_range(5, ~0u, 0);
  sendRepliesTo(3);
  std::uint64_t utterances = 1;
  try {
    std::unique_ptr<DecodedAudioFile> audio =
        openAudioFile(base::Fd(4), request_.path, request_.length);
    bool first = true;
    const std::optional<std::int64_t> samples = decoder_.decodeClaiming(
        [&](std::int16_t* to, std::size_t capacity) { return audio->read16kMono(to, capacity); },
        shared_->nextUnclaimed,
        [&](std::uint64_t utterance, std::vector<RecognizedWord> words) {
          frames::Writer frame(frames::Kind::result);
          send(frame.u64(utterance).words(words).bytes());
#ifdef CLIPWRIGHT_TEST_HOOKS
          workerHookAfterResult(tag_, first);
#endif
          first = false;
        },
        utterances, [&] { return shared_->retire[index].load(std::memory_order_relaxed) != 0; });
    if (samples) {
      frames::Writer frame(frames::Kind::end);
      send(frame.i64(*samples).u64(utterances).bytes());
    } else {
      send(frames::Writer(frames::Kind::retired).bytes());
    }
  } catch (const Error& error) {
    sendFailure(utterances - 1, error);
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

// --- Frames -----------------------------------------------------------------------

// Waits until the tool or a worker has something to say, or the next tick.
void RecognizerPass::wait() {
  std::vector<pollfd> fds{{kRequests, POLLIN, 0}};
  for (const Worker& w : workers_) fds.push_back({w.open ? w.pipe.get() : -1, POLLIN, 0});
  const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kTickMs));
  if (ready < 0) {
    if (errno != EINTR) fail(systemCause(errno));
    return;
  }
  if (fds[0].revents != 0) readRequests();  // may start workers, after those polled
  for (std::size_t i = 0; i + 1 < fds.size() && !failed_; ++i)
    if (fds[i + 1].revents != 0) collect(workers_[i]);
}

void RecognizerPass::readRequests() {
  if (!requests_.receive()) {
    // The tool has gone: so has the reason to decode.
    stopWorkers();
    ::_exit(0);
  }
  bool garbage = false;
  while (std::optional<frames::Frame> frame = requests_.next(garbage)) {
    if (frame->kind != frames::Kind::promote || !frame->payload.empty()) ::_exit(2);
    promote();
  }
  if (garbage) ::_exit(2);
}

void RecognizerPass::collect(Worker& w) {
  char buffer[65536];
  const ssize_t n = ::read(w.pipe.get(), buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    w.open = false;
    if (!w.reported || !w.frames.empty()) return reap(w);
    // It is leaving after its last word: it is reaped in a moment.
    while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped(w);
    return;
  }
  w.frames.append(buffer, static_cast<std::size_t>(n));
  bool garbage = false;
  while (std::optional<frames::Frame> frame = w.frames.next(garbage))
    if (!take(w, *frame)) return fail("a recognizer worker sent an unreadable reply");
  if (garbage) fail("a recognizer worker sent an unreadable reply");
}

// A worker that ended without its last word: how it ended.
void RecognizerPass::reap(Worker& w) {
  int status = 0;
  while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
  }
  settle(w);
  reaped(w);
  fail("the recognizer stopped (" + describeStatus(status) + ")");
}

bool RecognizerPass::take(Worker& w, const frames::Frame& frame) {
  frames::Reader in(frame.payload);
  switch (frame.kind) {
    case frames::Kind::result: {
      std::uint64_t index = 0;
      std::vector<RecognizedWord> words;
      if (!in.u64(index) || !in.words(words) || !in.done() || index < next_ ||
          results_.contains(index) || (utterances_ && index >= *utterances_))
        return false;
      results_.emplace(index, std::move(words));
      return true;
    }
    case frames::Kind::end: {
      std::int64_t samples = 0;
      std::uint64_t utterances = 0;
      if (!in.i64(samples) || !in.u64(utterances) || !in.done() || w.reported) return false;
      if (utterances_ && (*utterances_ != utterances || samples_ != samples)) return false;
      utterances_ = utterances;
      samples_ = samples;
      settle(w);
      return true;
    }
    case frames::Kind::retired: {
      if (!in.done() || w.reported || w.guaranteed) return false;
      settle(w);
      return true;
    }
    case frames::Kind::failed: {
      Failure failure;
      if (!in.u64(failure.index) || !in.str(failure.domain) || !in.i64(failure.code) ||
          !in.str(failure.message) || !in.done() || w.reported)
        return false;
      settle(w);
      if (!failure_ || failure.index < failure_->index) failure_ = std::move(failure);
      return true;
    }
    case frames::Kind::systemError: {
      std::int32_t error = 0;
      if (!in.i32(error) || !in.done()) return false;
      settle(w);
      fail(systemCause(error));
      return true;
    }
    default:
      return false;
  }
}

// Sends the results that are due, in order; a failure once every result
// before it is out.
void RecognizerPass::deliver() {
  while (!failed_) {
    if (failure_ && next_ >= failure_->index)
      return failWith(failure_->domain, failure_->code, failure_->message);
    auto found = results_.find(next_);
    if (found == results_.end()) break;
    if (!found->second.empty()) {
      frames::Writer frame(frames::Kind::result);
      send(frame.u64(next_).words(found->second).bytes());
    }
    results_.erase(found);
    ++next_;
  }
  // Every worker reported and the failure's utterance was never reached.
  if (failure_ && !failed_) {
    bool all = true;
    for (const Worker& w : workers_) all = all && w.reported;
    if (all) failWith(failure_->domain, failure_->code, failure_->message);
  }
}

// Kills the workers still running and reaps all of them.
void RecognizerPass::stopWorkers() {
  for (Worker& w : workers_)
    if (w.pid > 0 && (failed_ || !w.reported)) ::kill(w.pid, SIGKILL);
  for (Worker& w : workers_) {
    if (w.pid > 0)
      while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    w.pipe.close();
    settle(w);
    reaped(w);
  }
}

}  // namespace clipwright::linux_platform::speech
