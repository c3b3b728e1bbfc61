// The recognizer processes of one run and the order of its passes. Told the
// run's passes when the models are asked for, it loads the first models as
// soon as nothing needs installing, and while a pass runs it has the next
// pass's recognizer load and decode ahead, on the budget's free slots. A
// pass's analyzer is served from what was computed ahead; the results it
// reads are those of a pass run on its own, in the same order, so the
// run's events do not change. A model has one recognizer for every locale
// of the run: its passes take turns in it, or are computed as the lanes of
// an earlier pass (one encoding of each window for every language), a pass
// of another language decoding ahead once the one before has ended there.
// Internal to the tool.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/audio/opened_audio_file.h"
#include "platform/linux/model_inventory.h"
#include "platform/linux/speech/recognizer_process.h"
#include "platform/runtime.h"

namespace clipwright::linux_platform {

class Recognizers {
public:
  Recognizers(Executor ex, std::string executable)
      : executor_(ex), executable_(std::move(executable)) {}
  ~Recognizers();

  // The run's passes in order, each with its installed model (none for one
  // still to be installed). With `loadNow` the first two models start
  // loading at once.
  void expect(std::vector<std::optional<InstalledModel>> passes, bool loadNow);

  // The model the run found installed for `tag` when its passes were
  // known, if it found one.
  std::optional<InstalledModel> expected(const std::string& tag) const;

  // The results of the run's next pass, with `model` over `file` and at most
  // `limit` workers. Throws the model's load error.
  Async<std::shared_ptr<speech::PassFeed>> analyze(const InstalledModel& model,
                                                   const OpenedAudioFile& file, unsigned limit);

private:
  struct Loading {
    std::shared_ptr<speech::RecognizerProcess> process;
    std::shared_ptr<speech::Latch> done;
    std::exception_ptr error;
  };
  // A pass's results, kept for a later pass of the same model and
  // language over the same file.
  struct Record {
    std::string words;  // wordsOf
    int file;
    std::shared_ptr<speech::PassFeed> feed;
  };

  // The recognizer that serves a pass, whatever its locale: its model's.
  static std::string keyOf(const InstalledModel& model);
  // What a pass's words depend on besides the audio: its recognizer's model
  // and the language.
  static std::string wordsOf(const InstalledModel& model);
  bool planned(std::size_t pass, const InstalledModel& model) const;
  const Record* recordFor(const std::string& words, int file) const;
  // The model's loaded recognizer, started when there is none that works.
  Async<std::shared_ptr<speech::RecognizerProcess>> processFor(const InstalledModel& model);
  void startLoading(const InstalledModel& model);
  Async<void> load(std::string key, std::shared_ptr<Loading> loading);
  std::size_t processesAlive() const;
  bool roomForAnotherModel(const InstalledModel& model) const;
  void stopUnneeded(std::size_t fromPass);
  void runAhead(std::size_t pass, const OpenedAudioFile& file, unsigned limit);
  // Starts `pass` on `process`, with the later passes of its model in other
  // languages as its lanes: their feeds wait in ahead_.
  std::shared_ptr<speech::PassFeed> decodeWithLanes(speech::RecognizerProcess& process,
                                                    std::size_t pass, const InstalledModel& model,
                                                    const OpenedAudioFile& file, unsigned limit,
                                                    bool current);
  void forget(const std::shared_ptr<speech::PassFeed>& feed);
  Async<void> decodeAhead(std::size_t pass, OpenedAudioFile file, unsigned limit);

  Executor executor_;
  std::string executable_;
  std::map<std::string, std::shared_ptr<Loading>> processes_;  // by keyOf
  std::vector<std::optional<InstalledModel>> plan_;
  std::size_t nextPass_ = 0;
  std::map<std::size_t, std::shared_ptr<speech::PassFeed>> ahead_;  // by pass index
  std::set<std::size_t> lanes_;  // the passes in ahead_ computed as another pass's lanes
  std::vector<Record> records_;
  // False once this is destroyed, for a pass running ahead that still waits.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace clipwright::linux_platform
