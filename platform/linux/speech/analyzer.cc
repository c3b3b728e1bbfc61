// The transcriber and the analyzer over the run's recognizer processes. The
// analyzer runs on the main executor and never blocks it: it asks the run's
// Recognizers for its pass over the file (run now, or ahead while the pass
// before it ran) and turns each window's words it reads into a result. The
// processes do the decoding in workers of their own (recognizer_main.cc).
#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/base/executable_dir.h"
#include "platform/linux/audio/opened_audio_file.h"
#include "platform/linux/error_codes.h"
#include "platform/linux/frames/recognized_words.h"
#include "platform/linux/frames/recognizer_protocol.h"
#include "platform/linux/frames/worker_count.h"
#include "platform/linux/speech.h"
#include "platform/linux/speech/recognizers.h"

namespace clipwright::linux_platform {

namespace {

// Where the results of one analysis go: a handle on each module's sequence.
struct Destination {
  AsyncSequence<TranscriptionResult> results;
  speech::RunAttributes attributes;
};

// `frames` sample frames at `rate` per second as a media time. An integral
// rate is the timescale itself; otherwise the smallest multiple of the rate
// up to 1000 that is integral, or microseconds.
std::optional<CMTime> mediaTime(std::int64_t frames, double rate) {
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  for (std::int64_t multiple = 1; multiple <= 1000; ++multiple) {
    const double scaled = rate * static_cast<double>(multiple);
    if (scaled > INT32_MAX) break;
    if (scaled == std::floor(scaled))
      return CMTime::make(frames * multiple, static_cast<std::int32_t>(scaled));
  }
  return CMTime::make(std::llround(static_cast<double>(frames) / rate * 1e6), 1000000);
}

Error speechError(std::int64_t code, std::string message) {
  return Error(kSpeechDomain, code, std::move(message));
}

bool sameFiles(const InstalledModel& a, const InstalledModel& b) {
  return a.modelDir == b.modelDir;
}

// The run found `tag`'s model in the store, and `clipwright-speech-models
// remove` took it away before it loaded: not a damaged model, and the next
// run installs it again.
Error removedError(const std::string& tag) {
  return speechError(speech::kModelRemoved,
                     "cannot load the " + tag + " model: it was removed while the run started");
}

class Analyzer final : public SpeechAnalyzer {
public:
  Analyzer(Executor ex, std::vector<Destination> destinations, InstalledModel model,
           ModelInventory& models, std::shared_ptr<Recognizers> recognizers)
      : executor_(ex),
        destinations_(std::move(destinations)),
        model_(std::move(model)),
        models_(models),
        recognizers_(std::move(recognizers)) {}

  // The reader is asked for its file, length and rate here and never again:
  // nothing of it is kept.
  Async<std::optional<CMTime>> analyzeSequence(AudioFile& reader) override {
    const std::int64_t length = reader.length();
    const double rate = reader.sampleRate();
    if (running_)
      throw speechError(speech::kAnalysisBusy,
                        "cannot analyze the audio: an analysis is already running");
    running_ = true;
    std::int64_t samples = 0;
    std::exception_ptr failure;
    try {
      const auto* opened = dynamic_cast<const OpenedAudioFile*>(&reader);
      if (!opened)
        throw speechError(speech::kBadModules,
                          "cannot analyze the audio: the file was not opened by this platform");
      samples = co_await decode(*opened);
    } catch (...) {
      failure = std::current_exception();
    }
    running_ = false;
    if (failure) failAll(failure);

    if (length > 0) {
      if (std::optional<CMTime> end = mediaTime(length, rate)) co_return end;
    }
    // The file did not say how long it is: what was decoded is the answer.
    if (samples > 0) co_return CMTime::make(samples, kRecognizerSampleRate);
    co_return std::nullopt;
  }

  Async<void> finalizeAndFinish(CMTime) override {
    // Every window's words were final when the stream ended.
    finishAll();
    co_return;
  }

  Async<void> cancelAndFinishNow() override {
    finishAll();
    co_return;
  }

private:
  // One pass through the model's recognizer; the samples it decoded. The
  // workers take the file's length from the tool's probe rather than each
  // probing it again.
  Async<std::int64_t> decode(const OpenedAudioFile& file) {
    const std::int64_t length = file.length();
    const double rate = file.sampleRate();
    std::optional<unsigned> workers =
        speech::workersFromEnvironment(std::getenv(speech::kWorkersVariable));
    if (!workers)
      workers =
          speech::workerCount(speech::systemWorkerLimits(),
                              length > 0 && rate > 0 ? static_cast<double>(length) / rate : 0);
    std::shared_ptr<speech::PassFeed> feed;
    try {
      feed = co_await recognizers_->analyze(model_, file, *workers);
    } catch (const Error& error) {
      // A model that fails to load and that the inventory no longer holds
      // there was removed after the run found it.
      if (error.domain() != kSpeechDomain || error.code() != speech::kModelLoadFailed) throw;
      const std::optional<InstalledModel> now = models_.installed(model_.tag);
      if (now && sameFiles(*now, model_)) throw;
      throw removedError(model_.tag);
    }
    for (;;) {
      speech::PassFeed::Item item = co_await feed->next();
      if (item.failure) std::rethrow_exception(item.failure);
      if (item.samples) co_return *item.samples;
      for (Destination& to : destinations_)
        to.results.push(TranscriptionResult{
            speech::attributedText(item.words, feed->frameRate(), to.attributes)});
    }
  }

  // Ends the results with `failure`, so that no reader waits for more, and
  // throws it.
  [[noreturn]] void failAll(std::exception_ptr failure) {
    for (Destination& to : destinations_) to.results.fail(failure);
    std::rethrow_exception(failure);
  }
  void finishAll() {
    for (Destination& to : destinations_) to.results.finish();
  }

  Executor executor_;
  std::vector<Destination> destinations_;
  InstalledModel model_;
  ModelInventory& models_;  // the platform's, which outlives every analyzer
  std::shared_ptr<Recognizers> recognizers_;
  bool running_ = false;
};

}  // namespace

std::shared_ptr<Recognizers> makeRecognizers(Executor ex, std::string executable) {
  return std::make_shared<Recognizers>(ex, std::move(executable));
}

std::string recognizerExecutable() {
  const std::string dir = base::executableDirectory().value_or("");
  const std::string beside = dir + "/" + speech::kRecognizerName;
  if (::access(beside.c_str(), X_OK) == 0) return beside;  // a build tree
  return dir + "/../lib/clipwright-speech/" + speech::kRecognizerName;
}

std::shared_ptr<SpeechTranscriber> makeTranscriber(Executor ex, const Locale& locale,
                                                   TranscriberOptions options) {
  return std::make_shared<SpeechTranscriber>(ex, locale, std::move(options));
}

std::unique_ptr<SpeechAnalyzer> makeAnalyzer(
    Executor ex, std::vector<std::shared_ptr<SpeechTranscriber>> modules, ModelInventory& models,
    std::shared_ptr<Recognizers> recognizers) {
  if (modules.empty())
    throw Error(kSpeechDomain, speech::kBadModules,
                "cannot make a speech analyzer: it has no modules");
  std::vector<Destination> destinations;
  for (const auto& module : modules) {
    if (!module)
      throw Error(kSpeechDomain, speech::kBadModules,
                  "cannot make a speech analyzer: a module is missing");
    if (module->locale() != modules.front()->locale())
      throw Error(kSpeechDomain, speech::kBadModules,
                  "cannot make a speech analyzer: its modules are for different locales (" +
                      modules.front()->locale().identifier + ", " + module->locale().identifier +
                      ")");
    destinations.push_back(
        Destination{module->results(),
                    {module->wants(ResultAttributeOption::audioTimeRange),
                     module->wants(ResultAttributeOption::transcriptionConfidence)}});
  }
  const std::string& tag = modules.front()->locale().identifier;
  std::optional<InstalledModel> model = models.installed(tag);
  if (!model && recognizers->expected(tag)) throw removedError(tag);
  if (!model)
    throw Error(kSpeechDomain, speech::kNoModel,
                "cannot make a speech analyzer for " + tag + ": no model is installed for it");
  return std::make_unique<Analyzer>(ex, std::move(destinations), std::move(*model), models,
                                    std::move(recognizers));
}

}  // namespace clipwright::linux_platform
