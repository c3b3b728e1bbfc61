#include "platform/linux/recognizer/recognizer_pass.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/linux/error_codes.h"
#include "platform/linux/recognizer/replies.h"

namespace clipwright::linux_platform::speech {

namespace {

// How often a running pass looks at the budget: free slots to fork into,
// others waiting for one.
constexpr std::int64_t kTickMs = 250;

}  // namespace

std::int64_t RecognizerPass::nowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

std::string RecognizerPass::systemCause(int error) {
  return error == ENOMEM ? "the recognizer ran out of memory" : clipwright::systemMessage(error);
}

// --- The pass -------------------------------------------------------------------

RecognizerPass::RecognizerPass(Engine& engine, std::string tag, PassRequest request,
                               WorkerBudget* budget, Requests& requests)
    : engine_(engine),
      tag_(std::move(tag)),
      request_(std::move(request)),
      budget_(budget),
      requests_(requests) {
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
    send(frame.i64(samples_).u64(*windows_).bytes());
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

bool RecognizerPass::finished() {
  if (!windows_ || next_ < *windows_) return false;
  for (const Worker& w : workers_)
    if (!w.reported) return mayStopTheRest();
  return true;
}

// Every window's words are out, and some workers have not said their
// last word: they are still reading (having joined late), with nothing left
// to claim, and are stopped rather than waited for. Those that have already
// ended are heard out first, so that one that died before its last word
// fails the pass as it always has. A pending failure waits for every worker.
bool RecognizerPass::mayStopTheRest() {
  if (failure_) return false;
  // WNOWAIT: an ended worker stays to be reaped once its pipe has ended.
  const auto ended = [](pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };
  for (Worker& w : workers_)
    if (!w.reported && w.pid > 0 && ended(w.pid))
      while (!failed_ && w.open) collect(w);
  return !failure_;
}

// --- Frames -----------------------------------------------------------------------

// Waits until the tool or a worker has something to say, or the next tick.
void RecognizerPass::wait() {
  std::vector<pollfd> fds{{Requests::fd(), POLLIN, 0}};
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
  while (std::optional<frames::Frame> frame = requests_.next()) {
    if (frame->kind != frames::Kind::promote || !frame->payload.empty()) ::_exit(2);
    promote();
  }
  if (requests_.garbage()) ::_exit(2);
}

void RecognizerPass::collect(Worker& w) {
  char buffer[65536];
  const ssize_t n = ::read(w.pipe.get(), buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    w.open = false;
    if (!w.reported || !w.frames.empty()) return reap(w);
    return reapAfterLastWord(w);
  }
  w.frames.append(buffer, static_cast<std::size_t>(n));
  while (std::optional<frames::Frame> frame = w.frames.next())
    if (!take(w, *frame)) return fail("a recognizer worker sent an unreadable reply");
  if (w.frames.garbage()) fail("a recognizer worker sent an unreadable reply");
}

bool RecognizerPass::take(Worker& w, const frames::Frame& frame) {
  frames::Reader in(frame.payload);
  switch (frame.kind) {
    case frames::Kind::result: {
      std::uint64_t index = 0;
      std::vector<RecognizedWord> words;
      if (!in.u64(index) || !in.words(words) || !in.done() || index < next_ ||
          results_.contains(index) || (windows_ && index >= *windows_))
        return false;
      results_.emplace(index, std::move(words));
      return true;
    }
    case frames::Kind::laneResult: {
      std::uint32_t lane = 0;
      std::uint64_t index = 0;
      std::vector<RecognizedWord> words;
      if (!in.u32(lane) || !in.u64(index) || !in.words(words) || !in.done() || lane == 0 ||
          index < next_ || results_.contains(index) || laneResults_.contains({index, lane}) ||
          (windows_ && index >= *windows_))
        return false;
      laneResults_.emplace(std::make_pair(index, lane), std::move(words));
      return true;
    }
    case frames::Kind::end: {
      std::int64_t samples = 0;
      std::uint64_t windows = 0;
      if (!in.i64(samples) || !in.u64(windows) || !in.done() || w.reported) return false;
      if (windows_ && (*windows_ != windows || samples_ != samples)) return false;
      windows_ = windows;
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
    for (auto lane = laneResults_.lower_bound({next_, 0});
         lane != laneResults_.end() && lane->first.first == next_; lane = laneResults_.erase(lane))
      if (!lane->second.empty()) {
        frames::Writer frame(frames::Kind::laneResult);
        send(frame.u32(lane->first.second).u64(next_).words(lane->second).bytes());
      }
    if (!found->second.empty()) {
      frames::Writer frame(frames::Kind::result);
      send(frame.u64(next_).words(found->second).bytes());
    }
    results_.erase(found);
    ++next_;
  }
  // Every worker reported and the failure's window was never reached.
  if (failure_ && !failed_) {
    bool all = true;
    for (const Worker& w : workers_) all = all && w.reported;
    if (all) failWith(failure_->domain, failure_->code, failure_->message);
  }
}

}  // namespace clipwright::linux_platform::speech
