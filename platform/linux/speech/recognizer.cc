// The transcriber and the analyzer over one PocketSphinx decoder.
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "platform/linux/decoded_audio.h"
#include "platform/linux/speech.h"
#include "platform/linux/speech/decoder.h"

namespace clipwright::linux_platform {

namespace {

using speech::Decoder;

// Where the results of one analysis go: a handle on each module's sequence,
// which stays valid on the worker thread whatever happens to the modules.
struct Destination {
  AsyncSequence<TranscriptionResult> results;
  speech::RunAttributes attributes;
};

// What the worker thread shares with the analyzer. The decoder is made on
// the worker (loading a model takes a while) and lives until the analyzer
// goes away.
struct DecodeJob {
  InstalledModel model;
  std::unique_ptr<Decoder> decoder;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable idle;
  bool running = false;  // guarded by mutex

  void finished() {
    std::lock_guard lock(mutex);
    running = false;
    idle.notify_all();
  }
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

class Analyzer final : public SpeechAnalyzer {
public:
  Analyzer(Executor ex, std::vector<Destination> destinations, InstalledModel model)
      : executor_(ex), destinations_(std::move(destinations)), job_(std::make_shared<DecodeJob>()) {
    job_->model = std::move(model);
  }

  // A running decode is told to stop and waited for (it ends within one
  // chunk), so that the reader it uses is never touched after this and the
  // decoder is freed here.
  ~Analyzer() override {
    job_->stop = true;
    std::unique_lock lock(job_->mutex);
    job_->idle.wait(lock, [&] { return !job_->running; });
    job_->decoder.reset();
  }

  Async<std::optional<CMTime>> analyzeSequence(AudioFile& reader) override {
    auto* decoded = dynamic_cast<DecodedAudioFile*>(&reader);
    if (decoded == nullptr) {
      failAll(std::make_exception_ptr(
          Error(kSpeechDomain, speech::kNotDecodable,
                "cannot analyze the audio: the reader does not deliver decoded samples")));
    }
    {
      std::lock_guard lock(job_->mutex);
      if (job_->running)
        throw Error(kSpeechDomain, speech::kAnalysisBusy,
                    "cannot analyze the audio: an analysis is already running");
      job_->running = true;
    }

    // Marks the job idle when the work is done, or when the work is dropped
    // without having run.
    std::shared_ptr<void> busy(nullptr, [job = job_](void*) { job->finished(); });

    std::int64_t samples = 0;
    std::exception_ptr failure;
    try {
      samples = co_await runOnThread(executor_, [job = job_, decoded, destinations = destinations_,
                                                 busy = std::move(busy)]() mutable {
        struct Release {
          std::shared_ptr<void>& busy;
          ~Release() { busy.reset(); }
        } release{busy};
        if (!job->decoder) job->decoder = Decoder::load(job->model);
        Decoder& decoder = *job->decoder;
        return decoder.decode(
            [decoded](std::int16_t* out, std::size_t capacity) {
              return decoded->read16kMono(out, capacity);
            },
            [&](std::vector<speech::RecognizedWord> words) {
              for (const Destination& to : destinations) {
                AsyncSequence<TranscriptionResult> results = to.results;
                results.push(TranscriptionResult{
                    speech::attributedText(words, decoder.frameRate(), to.attributes)});
              }
            },
            job->stop);
      });
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) failAll(failure);

    const std::int64_t length = reader.length();
    if (length > 0) {
      if (std::optional<CMTime> end = mediaTime(length, reader.sampleRate())) co_return end;
    }
    // The file did not say how long it is: what was decoded is the answer.
    if (samples > 0) co_return CMTime::make(samples, kRecognizerSampleRate);
    co_return std::nullopt;
  }

  Async<void> finalizeAndFinish(CMTime) override {
    // Every utterance was finalized when the stream ended.
    finishAll();
    co_return;
  }

  Async<void> cancelAndFinishNow() override {
    job_->stop = true;
    finishAll();
    co_return;
  }

private:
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
  std::shared_ptr<DecodeJob> job_;
};

}  // namespace

std::shared_ptr<SpeechTranscriber> makeTranscriber(Executor ex, const Locale& locale,
                                                   TranscriberOptions options) {
  return std::make_shared<SpeechTranscriber>(ex, locale, std::move(options));
}

std::unique_ptr<SpeechAnalyzer> makeAnalyzer(
    Executor ex, std::vector<std::shared_ptr<SpeechTranscriber>> modules, ModelInventory& models) {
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
  if (!model)
    throw Error(kSpeechDomain, speech::kNoModel,
                "cannot make a speech analyzer for " + tag + ": no model is installed for it");
  return std::make_unique<Analyzer>(ex, std::move(destinations), std::move(*model));
}

}  // namespace clipwright::linux_platform
