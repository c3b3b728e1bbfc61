// One pass of the recognizer process over the run's audio file: workers
// forked from the loaded engine claim the stream's windows between
// them, and the pass sends the tool each window's words in order, then
// its end or its failure. How many workers it runs follows the user's
// worker budget (worker_budget.h) while it runs. Internal to the recognizer
// executable.
//
// recognizer_pass.cc holds the pass itself: its loop, the workers' frames
// and their delivery to the tool in order. pass_workers.cc holds the worker
// processes: how many run, forking them, what one does, their retirement,
// reaping and killing them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/fd.h"
#include "platform/linux/decoded_audio.h"
#include "platform/linux/frames/frames.h"
#include "platform/linux/frames/worker_count.h"
#include "platform/linux/recognizer/engine.h"
#include "platform/linux/recognizer/requests.h"
#include "platform/linux/recognizer/worker_budget.h"

namespace clipwright::linux_platform::speech {

// What a `decode` request asks for.
struct PassRequest {
  base::Fd audio;
  std::string path;  // for messages
  ProbedLength length;
  std::uint32_t limit = 1;  // the most workers the pass may run
  bool current = true;      // the tool analyses it now; otherwise it runs ahead
};

class RecognizerPass {
public:
  RecognizerPass(Engine& engine, std::string tag, PassRequest request, WorkerBudget* budget,
                 Requests& requests);
  ~RecognizerPass();
  RecognizerPass(const RecognizerPass&) = delete;
  RecognizerPass& operator=(const RecognizerPass&) = delete;

  // Runs the pass to its end; ends the process when the tool goes away.
  void run();

private:
  // One worker process of the pass, as the pass sees it.
  struct Worker {
    pid_t pid = -1;  // -1 once reaped
    base::Fd pipe;
    unsigned index = 0;                 // its retire flag in Shared
    std::optional<unsigned> slot;       // the budget slot held for it, if any
    std::vector<unsigned> threadSlots;  // more slots, for its threads beyond the first
    bool guaranteed = false;            // the pass's one worker that never retires
    frames::Splitter frames;
    bool reported = false;  // sent its end, its failure or its retirement
    bool open = true;       // its pipe has not ended
    bool retiring = false;  // asked to retire
  };
  // Shared with the workers (MAP_SHARED): the next window nobody has
  // claimed, and each worker's request to retire.
  struct Shared {
    std::atomic<std::uint64_t> nextUnclaimed{0};
    std::atomic<std::uint8_t> retire[kMaxWorkers] = {};
  };
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  static_assert(std::atomic<std::uint8_t>::is_always_lock_free);
  struct Failure {
    std::uint64_t index = 0;
    std::string domain;
    std::int64_t code = 0;
    std::string message;
  };

  static std::int64_t nowMs();
  // The words for a system failure in the recognizer, out of memory above all.
  static std::string systemCause(int error);
  void fail(const std::string& cause);
  void failWith(const std::string& domain, std::int64_t code, const std::string& message);
  bool finished();
  bool mayStopTheRest();

  // The worker processes (pass_workers.cc).
  void startWorkers();
  void startGuaranteed();
  void growAndShrink();
  void promote();
  bool fork(bool guaranteed, std::optional<unsigned> slot);
  unsigned threadsFor(std::vector<unsigned>& threadSlots);
  [[noreturn]] void runWorker(int pipe, unsigned index, pid_t recognizer, bool extra,
                              unsigned threads);
  void settle(Worker& w);
  void reaped(Worker& w);
  void reap(Worker& w);
  void reapAfterLastWord(Worker& w);
  void stopWorkers();
  std::size_t running() const;
  Worker* guaranteed();
  void updateMarks();

  // Frames (recognizer_pass.cc).
  void wait();
  void readRequests();
  void collect(Worker& w);
  bool take(Worker& w, const frames::Frame& frame);
  void deliver();

  Engine& engine_;
  std::string tag_;
  PassRequest request_;
  WorkerBudget* budget_;  // none: the workers are sized at the start, alone
  Requests& requests_;
  Shared* shared_ = nullptr;
  std::vector<Worker> workers_;
  std::map<std::uint64_t, std::vector<RecognizedWord>> results_;
  // The lanes' words, by window and lane: a worker sends them before the
  // window's own result, and they go out just before it.
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::vector<RecognizedWord>> laneResults_;
  std::uint64_t next_ = 0;
  std::optional<std::uint64_t> windows_;
  std::int64_t samples_ = 0;
  std::optional<Failure> failure_;
  bool failed_ = false;
  // Since when the pass's guaranteed worker waits for a slot that others'
  // extra workers are to give back.
  std::optional<std::int64_t> waitingSinceMs_;
};

}  // namespace clipwright::linux_platform::speech
