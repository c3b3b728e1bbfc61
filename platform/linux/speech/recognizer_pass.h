// One pass of the recognizer process over the run's audio file: workers
// forked from the loaded decoder claim the stream's utterances between
// them, and the pass sends the tool each utterance's words in order, then
// its end or its failure. How many workers it runs follows the user's
// worker budget (worker_budget.h) while it runs. Internal to the recognizer
// executable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/fd.h"
#include "platform/linux/decoded_audio.h"
#include "platform/linux/speech/decoder.h"
#include "platform/linux/speech/frames.h"
#include "platform/linux/speech/worker_budget.h"

namespace clipwright::linux_platform::speech {

// The tool's requests on descriptor 3, a socket: frames, and the
// descriptors that come with them.
class Requests {
public:
  // Reads what the tool sent; false once it has gone (or sent garbage).
  bool receive();
  // The next whole frame, if one has arrived; sets `garbage` when the bytes
  // cannot be frames.
  std::optional<frames::Frame> next(bool& garbage) { return splitter_.next(garbage); }
  // The oldest descriptor received and not yet taken; none if there is none.
  base::Fd takeDescriptor();

private:
  frames::Splitter splitter_;
  std::deque<base::Fd> descriptors_;
};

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
  RecognizerPass(Decoder& decoder, std::string tag, PassRequest request, WorkerBudget* budget,
                 Requests& requests);
  ~RecognizerPass();
  RecognizerPass(const RecognizerPass&) = delete;
  RecognizerPass& operator=(const RecognizerPass&) = delete;

  // Runs the pass to its end; ends the process when the tool goes away.
  void run();

private:
  struct Worker;
  struct Shared;
  struct Failure {
    std::uint64_t index = 0;
    std::string domain;
    std::int64_t code = 0;
    std::string message;
  };

  void fail(const std::string& cause);
  void failWith(const std::string& domain, std::int64_t code, const std::string& message);
  bool finished() const;

  // Worker counts.
  void startWorkers();
  void startGuaranteed();
  void growAndShrink();
  void promote();
  bool fork(bool guaranteed, std::optional<unsigned> slot);
  [[noreturn]] void runWorker(int pipe, unsigned index, pid_t recognizer);
  void settle(Worker& w);
  void reaped(Worker& w);
  std::size_t running() const;
  Worker* guaranteed();
  void updateMarks();

  // Frames.
  void wait();
  void readRequests();
  void collect(Worker& w);
  void reap(Worker& w);
  bool take(Worker& w, const frames::Frame& frame);
  void deliver();
  void stopWorkers();

  Decoder& decoder_;
  std::string tag_;
  PassRequest request_;
  WorkerBudget* budget_;  // none: the workers are sized at the start, alone
  Requests& requests_;
  Shared* shared_ = nullptr;
  std::vector<Worker> workers_;
  std::map<std::uint64_t, std::vector<RecognizedWord>> results_;
  std::uint64_t next_ = 0;
  std::optional<std::uint64_t> utterances_;
  std::int64_t samples_ = 0;
  std::optional<Failure> failure_;
  bool failed_ = false;
  // Since when the pass's guaranteed worker waits for a slot that others'
  // extra workers are to give back.
  std::optional<std::int64_t> waitingSinceMs_;
};

}  // namespace clipwright::linux_platform::speech
