// The tool's side of one recognizer process: started on the main executor,
// its model loaded once, then one pass at a time over the run's audio file
// (passes of any of the model's languages), whose replies it reads on the
// main executor without blocking it and keeps in the pass's feed until the
// pass's analyzer reads them. Internal to the tool.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/fd.h"
#include "platform/linux/audio/opened_audio_file.h"
#include "platform/linux/frames/recognized_words.h"
#include "platform/linux/model_inventory.h"
#include "platform/linux/process/child_process.h"
#include "platform/linux/speech/frame_channel.h"
#include "platform/runtime.h"

namespace clipwright::linux_platform::speech {

// Opens once, for any number of waiters on the main executor.
class Latch {
public:
  explicit Latch(Executor ex) : executor_(ex) {}
  void open();
  bool isOpen() const { return open_; }
  Async<void> wait();

private:
  Executor executor_;
  bool open_ = false;
  std::vector<detail::Wakeup*> waiters_;
};

// One pass's results in the order the recognizer sent them, then its end or
// its failure; kept from the start so that a later pass of the same model
// over the same file can be served from them. Read by one reader at a time.
class PassFeed {
public:
  struct Item {
    std::vector<RecognizedWord> words;    // a result, unless one of these:
    std::optional<std::int64_t> samples;  // the end: the samples decoded
    std::exception_ptr failure;           // the pass failed
  };

  PassFeed(Executor ex, std::int32_t frameRate) : frameRate_(frameRate), wakeup_(ex) {}

  std::int32_t frameRate() const { return frameRate_; }
  // Nothing is taken after the end or a failure.
  void push(Item item);
  bool complete() const { return complete_; }
  // Computed alongside a pass that failed or whose recognizer stopped: its
  // own pass is to be decoded on its own instead.
  bool lostWithLead() const { return lostWithLead_; }
  void loseWithLead(std::exception_ptr failure) {
    if (complete_) return;
    lostWithLead_ = true;
    push({{}, {}, std::move(failure)});
  }
  bool failed() const { return complete_ && items_.back().failure != nullptr; }
  // The next item, once it has come.
  Async<Item> next();
  // A reader of the same items from the first.
  std::shared_ptr<PassFeed> replay(Executor ex) const;

private:
  std::int32_t frameRate_;
  std::vector<Item> items_;
  std::size_t read_ = 0;
  bool complete_ = false;
  bool lostWithLead_ = false;
  detail::Wakeup wakeup_;
};

class RecognizerProcess : public std::enable_shared_from_this<RecognizerProcess> {
public:
  RecognizerProcess(Executor ex, InstalledModel model);
  ~RecognizerProcess() { stop(); }

  const InstalledModel& model() const { return model_; }
  // Loaded and alive.
  bool usable() const { return usable_; }
  // A pass is running.
  bool busy() const { return feed_ != nullptr; }

  // Starts the process and waits, without blocking, until the model is
  // loaded; from then on its replies are read as they come. Throws the
  // load's error.
  Async<void> start(const std::string& executable);

  // Starts a pass over `file` with at most `limit` workers, for `pass`'s
  // tag and language (modelLanguage). `current`: the tool analyses this pass
  // now; otherwise it runs ahead, on the budget's free slots only, until
  // promote().
  // `lanes`: later passes of the model in other languages, whose results
  // the same workers compute from the same encodings; their feeds come from
  // laneFeeds() until the next decode. Each
  // holds what that pass run on its own would give, unless this pass fails
  // first (lostWithLead).
  std::shared_ptr<PassFeed> decode(const OpenedAudioFile& file, unsigned limit, bool current,
                                   const InstalledModel& pass,
                                   const std::vector<InstalledModel>& lanes = {});
  const std::vector<std::shared_ptr<PassFeed>>& laneFeeds() const { return laneFeeds_; }
  void promote();
  // Once no pass runs (at once when none does).
  Async<void> idle();

  // Kills the process (if it still runs) and reaps it; its workers die with
  // it. Waits only for a process already killed.
  void stop();

private:
  Async<void> readReplies();
  void send(const std::string& bytes, int descriptor = -1);
  void endPass(PassFeed::Item last);
  std::string context() const;

  Executor executor_;
  InstalledModel model_;
  ChildProcess process_;
  base::Fd requests_;
  FrameChannel replies_;
  std::int32_t frameRate_ = 0;
  bool usable_ = false;
  std::shared_ptr<PassFeed> feed_;                      // the running pass's, none between passes
  std::vector<std::shared_ptr<PassFeed>> laneFeeds_;    // its lanes', from lane 1
  std::vector<std::optional<std::uint64_t>> laneLast_;  // each lane's last window so far
  std::string passTag_;                                 // its tag
  std::shared_ptr<Latch> passEnded_;                    // opened when it ends
  std::optional<std::uint64_t> lastResult_;             // its last window so far
};

}  // namespace clipwright::linux_platform::speech
