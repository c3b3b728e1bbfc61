#include "platform/linux/speech/recognizers.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/linux/error_codes.h"
#include "platform/linux/frames/recognizer_protocol.h"
#include "platform/linux/frames/worker_count.h"

namespace clipwright::linux_platform {

using speech::PassFeed;
using speech::RecognizerProcess;

namespace {

// About what a loaded model takes in memory: its files, or, where the
// catalog recorded none, its weights (mapped; the rest of the folder is
// small).
std::uint64_t modelBytes(const InstalledModel& model) {
  std::uint64_t bytes = 0;
  for (const ModelFileDigest& d : model.digests) bytes += d.size;
  if (bytes > 0) return bytes;
  struct stat st {};
  if (::stat((model.modelDir + "/model.safetensors").c_str(), &st) == 0)
    bytes += static_cast<std::uint64_t>(st.st_size);
  return bytes + (16ull << 20);
}

}  // namespace

Recognizers::~Recognizers() {
  *alive_ = false;
  for (auto& [key, loading] : processes_) loading->process->stop();
}

std::string Recognizers::keyOf(const InstalledModel& model) {
  // The folder and the files it is checked against, which the recognizer's
  // command line names.
  std::string key = model.modelDir + '\n' + model.stampFile;
  for (const ModelFileDigest& d : model.digests)
    key += '\n' + d.path + ' ' + std::to_string(d.size) + ' ' + d.sha256;
  return key;
}

std::string Recognizers::wordsOf(const InstalledModel& model) {
  return keyOf(model) + "\nlanguage " + model.modelLanguage;
}

bool Recognizers::planned(std::size_t pass, const InstalledModel& model) const {
  return pass < plan_.size() && plan_[pass] && plan_[pass]->tag == model.tag &&
         wordsOf(*plan_[pass]) == wordsOf(model);
}

const Recognizers::Record* Recognizers::recordFor(const std::string& words, int file) const {
  for (const Record& r : records_)
    if (r.words == words && r.file == file) return &r;
  return nullptr;
}

void Recognizers::expect(std::vector<std::optional<InstalledModel>> passes, bool loadNow) {
  plan_ = std::move(passes);
  nextPass_ = 0;
  if (!loadNow) return;
  std::size_t loading = 0;
  for (const std::optional<InstalledModel>& model : plan_) {
    // Only loads started here count. For passes A, A, B with nothing loaded, the second A is
    // already in processes_ and is passed over, so both A and B start.
    if (loading == 2) break;
    if (!model || processes_.contains(keyOf(*model))) continue;
    startLoading(*model);
    ++loading;
  }
}

std::optional<InstalledModel> Recognizers::expected(const std::string& tag) const {
  for (const std::optional<InstalledModel>& model : plan_)
    if (model && model->tag == tag) return model;
  return std::nullopt;
}

void Recognizers::startLoading(const InstalledModel& model) {
  const std::string key = keyOf(model);
  auto found = processes_.find(key);
  // One that loaded and has died since is started anew.
  if (found != processes_.end() && found->second->done->isOpen() && !found->second->error &&
      !found->second->process->usable()) {
    processes_.erase(found);
    found = processes_.end();
  }
  // A load still under way is joined. A failed one keeps its entry and error, so it is not retried
  // and each later processFor for that model throws the same exception.
  if (found != processes_.end()) return;
  auto loading =
      std::make_shared<Loading>(Loading{std::make_shared<RecognizerProcess>(executor_, model),
                                        std::make_shared<speech::Latch>(executor_), nullptr});
  processes_[key] = loading;
  startTask(executor_, load(key, loading));
}

Async<void> Recognizers::load(std::string key, std::shared_ptr<Loading> loading) {
  try {
    co_await loading->process->start(executable_);
  } catch (...) {
    loading->error = std::current_exception();
  }
  // Opened after success and failure alike, and only once the error is stored; otherwise
  // processFor could wait forever or miss the error.
  loading->done->open();
}

Async<std::shared_ptr<RecognizerProcess>> Recognizers::processFor(const InstalledModel& model) {
  startLoading(model);
  // Holding a reference keeps the entry alive if stopUnneeded erases it from the map during the
  // wait.
  const std::shared_ptr<Loading> loading = processes_.at(keyOf(model));
  co_await loading->done->wait();
  if (loading->error) std::rethrow_exception(loading->error);
  co_return loading->process;
}

std::size_t Recognizers::processesAlive() const {
  std::size_t alive = 0;
  // A process still loading counts as alive, since it is already claiming memory.
  for (const auto& [key, loading] : processes_)
    alive += !loading->done->isOpen() || loading->process->usable() ? 1 : 0;
  return alive;
}

bool Recognizers::roomForAnotherModel(const InstalledModel& model) const {
  if (processesAlive() < 2) return true;
  const std::optional<std::uint64_t> available = speech::memAvailable();
  // The model may take at most half of what is available: one of 100 MiB needs 200 MiB. Without a
  // memory reading the answer is no.
  return available && *available / 2 >= modelBytes(model);
}

void Recognizers::stopUnneeded(std::size_t fromPass) {
  for (auto it = processes_.begin(); it != processes_.end();) {
    bool needed = false;
    // With plan A, B, A, starting from pass 1 keeps both models, while starting from pass 2 stops
    // B.
    for (std::size_t pass = fromPass; pass < plan_.size() && !needed; ++pass)
      needed = plan_[pass] && keyOf(*plan_[pass]) == it->first;
    if (needed) {
      ++it;
      continue;
    }
    it->second->process->stop();
    it = processes_.erase(it);
  }
}

Async<std::shared_ptr<PassFeed>> Recognizers::analyze(const InstalledModel& model,
                                                      const OpenedAudioFile& file, unsigned limit) {
  const std::size_t pass = nextPass_++;
  const std::string key = keyOf(model);
  const bool inPlan = planned(pass, model);
  if (inPlan) {
    // Every earlier pass has ended: models no later pass needs go.
    stopUnneeded(pass);
    if (auto found = ahead_.find(pass); found != ahead_.end()) {
      std::shared_ptr<PassFeed> feed = found->second;
      ahead_.erase(found);
      const bool lane = lanes_.erase(pass) > 0;
      if (feed->lostWithLead()) {
        // Its lead failed: this pass decodes on its own below.
        forget(feed);
      } else {
        // A lane's results are all in: nothing of it runs to promote.
        if (auto process = processes_.find(key); !lane && process != processes_.end())
          process->second->process->promote();
        runAhead(pass + 1, file, limit);
        co_return feed;
      }
    }
    const Record* record = recordFor(wordsOf(model), file.descriptor());
    if (record && record->feed->complete() && !record->feed->failed()) {
      // The same model and language over the same file give the same words
      // again (en-US's and en-GB's). A failure, which names its pass's tag,
      // is met anew.
      std::shared_ptr<PassFeed> feed = record->feed->replay(executor_);
      runAhead(pass + 1, file, limit);
      co_return feed;
    }
  }
  std::shared_ptr<RecognizerProcess> process = co_await processFor(model);
  if (process->busy())
    throw Error(kSpeechDomain, speech::kAnalysisBusy,
                "cannot analyze the audio: the " + model.tag + " recognizer is busy");
  std::shared_ptr<PassFeed> feed = inPlan
                                       ? decodeWithLanes(*process, pass, model, file, limit, true)
                                       : process->decode(file, limit, true, model);
  runAhead(pass + 1, file, limit);
  co_return feed;
}

void Recognizers::runAhead(std::size_t pass, const OpenedAudioFile& file, unsigned limit) {
  if (pass >= plan_.size() || !plan_[pass] || ahead_.contains(pass)) return;
  const std::string key = keyOf(*plan_[pass]);
  // A model and language that an earlier pass runs serve this pass from its
  // record.
  if (recordFor(wordsOf(*plan_[pass]), file.descriptor())) return;
  if (!processes_.contains(key) && !roomForAnotherModel(*plan_[pass])) return;
  startTask(executor_, decodeAhead(pass, file, limit));
}

Async<void> Recognizers::decodeAhead(std::size_t pass, OpenedAudioFile file, unsigned limit) {
  const InstalledModel model = *plan_[pass];
  const std::shared_ptr<bool> alive = alive_;
  std::shared_ptr<RecognizerProcess> process;
  try {
    process = co_await processFor(model);
  } catch (...) {
    co_return;  // the pass's own analysis meets the error
  }
  if (!*alive) co_return;
  // The recognizer may run the pass before (in another language): this one
  // starts once that one's workers are done, so that the two never compete
  // for the slots the one before is guaranteed.
  while (pass >= nextPass_ && process->usable() && process->busy()) {
    co_await process->idle();
    if (!*alive) co_return;
  }
  // The pass may have started meanwhile, or its recognizer have died.
  if (pass < nextPass_ || !process->usable() || process->busy() || ahead_.contains(pass)) co_return;
  ahead_[pass] = decodeWithLanes(*process, pass, model, file, limit, false);
}

std::shared_ptr<PassFeed> Recognizers::decodeWithLanes(RecognizerProcess& process, std::size_t pass,
                                                       const InstalledModel& model,
                                                       const OpenedAudioFile& file, unsigned limit,
                                                       bool current) {
  // The later passes of this model in other languages, each language once,
  // that nothing computes yet: the encoder's output of each window serves
  // them all.
  std::vector<std::size_t> later;
  std::vector<InstalledModel> lanes;
  std::set<std::string> words{wordsOf(model)};
  bool share = true;
#ifdef CLIPWRIGHT_TEST_HOOKS
  // Test builds only: the passes run in turn, each with its own encodings,
  // as the reference a shared run's bytes are held against.
  if (std::getenv("CLIPWRIGHT_SPEECH_TEST_PASSES_IN_TURN")) share = false;
#endif
  if (share)
    for (std::size_t q = pass + 1; q < plan_.size() && lanes.size() < speech::kMaxLanes; ++q) {
      if (!plan_[q] || keyOf(*plan_[q]) != keyOf(model) || ahead_.contains(q) ||
          !words.insert(wordsOf(*plan_[q])).second ||
          recordFor(wordsOf(*plan_[q]), file.descriptor()))
        continue;
      later.push_back(q);
      lanes.push_back(*plan_[q]);
    }
  std::shared_ptr<PassFeed> feed = process.decode(file, limit, current, model, lanes);
  records_.push_back(Record{wordsOf(model), file.descriptor(), feed});
  for (std::size_t i = 0; i < later.size(); ++i) {
    const std::shared_ptr<PassFeed>& laneFeed = process.laneFeeds().at(i);
    ahead_[later[i]] = laneFeed;
    lanes_.insert(later[i]);
    records_.push_back(Record{wordsOf(lanes[i]), file.descriptor(), laneFeed});
  }
  return feed;
}

void Recognizers::forget(const std::shared_ptr<PassFeed>& feed) {
  std::erase_if(records_, [&](const Record& r) { return r.feed == feed; });
}

}  // namespace clipwright::linux_platform
