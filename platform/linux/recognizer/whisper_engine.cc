#include "platform/linux/recognizer/whisper_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/linux/assets/model_check.h"
#include "platform/linux/error_codes.h"
#include "platform/linux/recognizer/load_error.h"
#include "whisper/error.h"
#include "whisper/mel.h"
#include "whisper/model.h"
#include "whisper/tokenizer.h"
#include "whisper/transcribe.h"
#include "whisper/vad.h"

namespace clipwright::linux_platform::speech {

struct WhisperEngine::Loaded {
  InstalledModel installed;  // as loaded, for messages
  std::string tag;           // the pass's
  std::string language;      // the pass's
  std::unique_ptr<whisper::Model> model;
  whisper::Tokenizer tokenizer;
};

namespace {

// Samples read from the stream per call.
constexpr std::size_t kChunkSamples = 4096;

// The samples a worker keeps: the window being cut, which is at most 30 s,
// and what the detector reads past its end before it closes it (at most a
// 3-s pause and its smoothing), bounded here at 10 s. Windows may overlap
// by their padding, so nothing before the last window's end is dropped
// sooner.
constexpr std::int64_t kKeptSamples = 40 * whisper::kSampleRate;

Error decodeError(const std::string& tag, const std::string& cause) {
  return Error(kSpeechDomain, kDecodeFailed,
               "cannot recognize speech with the " + tag + " model: " + cause);
}

// The word without the space that starts it (or any around it); empty for a
// word of spaces alone.
std::string trimmed(const std::string& text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The last samples of the stream, from `start` on: the current window's and
// the detector's look-ahead.
class RecentSamples {
public:
  void append(const std::int16_t* samples, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) kept_.push_back(static_cast<float>(samples[i]) / 32768.0f);
    end_ += static_cast<std::int64_t>(n);
  }
  // [begin, end) of the stream, when it is still kept.
  std::optional<std::span<const float>> span(std::int64_t begin, std::int64_t end) const {
    if (begin < start_ || end > end_ || begin > end) return std::nullopt;
    return std::span<const float>(kept_).subspan(static_cast<std::size_t>(begin - start_),
                                                 static_cast<std::size_t>(end - begin));
  }
  // Lets go of the samples before the last kKeptSamples, a second at a
  // time, so that the copying stays small.
  void forget() {
    const std::int64_t from = end_ - kKeptSamples;
    if (from - start_ < whisper::kSampleRate) return;
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(from - start_));
    start_ = from;
  }
  std::int64_t end() const { return end_; }

private:
  std::vector<float> kept_;
  std::int64_t start_ = 0;  // the stream's sample at kept_[0]
  std::int64_t end_ = 0;    // the samples read
};

#ifdef CLIPWRIGHT_TEST_HOOKS
// Test builds only: each window encoded leaves a line "encode <window>" in
// the log CLIPWRIGHT_SPEECH_TEST_RECOGNIZER_LOG names, so that a test counts
// the encodings a run does.
void logEncodeForTest(std::uint64_t index) {
  if (const char* log = std::getenv("CLIPWRIGHT_SPEECH_TEST_RECOGNIZER_LOG")) {
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = std::to_string(::getpid()) + " encode " + std::to_string(index) + "\n";
    std::ignore = ::write(fd, line.data(), line.size());
    ::close(fd);
  }
}

// Test builds only: every window from CLIPWRIGHT_SPEECH_TEST_DECODE_FAILS_FROM
// on fails as soon as a worker claims it, as an engine failure would; the
// first of them only once the next one has been claimed (or 5 s have gone
// by, as they do for a worker on its own) and a moment later, so that with
// several workers a later window fails first.
void failClaimedForTest(const std::string& tag, std::uint64_t index,
                        const std::atomic<std::uint64_t>& nextUnclaimed) {
  const char* from = std::getenv("CLIPWRIGHT_SPEECH_TEST_DECODE_FAILS_FROM");
  if (from == nullptr) return;
  const std::uint64_t first = std::strtoull(from, nullptr, 10);
  if (index < first) return;
  if (index == first) {
    for (int i = 0; i < 500 && nextUnclaimed.load() <= index + 1; ++i) ::usleep(10 * 1000);
    ::usleep(200 * 1000);
  }
  throw decodeError(tag, "window " + std::to_string(index) + " failed for the test");
}
#endif

}  // namespace

struct WhisperEngine::LanePools {
  // Two per language, in lane order: its attempts' pool, then its ahead pool.
  std::vector<std::unique_ptr<whisper::ThreadPool>> pools;

  // The worker's `threads` shared among `languages` languages, two pools
  // each, when every pool has a thread; none otherwise. A pool's thread
  // count changes no bit of its products (parallel.h).
  LanePools(unsigned threads, std::size_t languages) {
    const std::size_t parts = 2 * languages;
    if (languages < 2 || threads < parts) return;
    for (std::size_t k = 0; k < parts; ++k)
      pools.push_back(std::make_unique<whisper::ThreadPool>(
          static_cast<int>(threads / parts + (k < threads % parts ? 1 : 0))));
  }
};

WhisperEngine::WhisperEngine(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
WhisperEngine::~WhisperEngine() = default;

std::unique_ptr<WhisperEngine> WhisperEngine::load(const InstalledModel& model) {
  if (model.modelDir.empty()) throw modelLoadError(model, "the model's folder is not given");
  // The files are the catalogued ones (hashed again only when their stamp
  // changed) before the library reads a byte of them.
  if (std::optional<Error> damaged = verifyModelFiles(model)) throw std::move(*damaged);
  auto loaded = std::make_unique<Loaded>();
  loaded->installed = model;
  loaded->tag = model.tag;
  try {
    loaded->model = whisper::Model::open(model.modelDir);
    loaded->tokenizer = whisper::Tokenizer::load(model.modelDir);
  } catch (const whisper::Error& error) {
    throw modelLoadError(model, error.what());
  }
  std::unique_ptr<WhisperEngine> engine(new WhisperEngine(std::move(loaded)));
  // A language given with the model is the first pass's.
  if (!model.modelLanguage.empty())
    if (std::optional<Error> unknown = engine->startPass(model.tag, model.modelLanguage))
      throw std::move(*unknown);
  return engine;
}

std::optional<Error> WhisperEngine::startPass(const std::string& tag, const std::string& language) {
  InstalledModel pass = loaded_->installed;
  pass.tag = tag;
  const whisper::GenerationConfig& generation = loaded_->model->generation();
  if (language.empty() ||
      generation.langToId.find("<|" + language + "|>") == generation.langToId.end() ||
      !loaded_->tokenizer.special("<|" + language + "|>"))
    return modelLoadError(pass, "the model does not know the language \"" + language + "\"");
  loaded_->tag = tag;
  loaded_->language = language;
  return std::nullopt;
}

std::optional<std::uint64_t> WhisperEngine::stretchesFor(double seconds) const {
  // The length comes with the decode request: a NaN is none, one past any
  // count (a forged request) is the most stretches.
  const double windows = std::isnan(seconds) ? 0.0 : std::ceil(std::max(0.0, seconds) / 30.0);
  if (!(windows < 0x1p64)) return std::numeric_limits<std::uint64_t>::max();
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(windows));
}

void WhisperEngine::startLanes(std::vector<std::string> languages, LaneFn onLane) {
  lanes_ = std::move(languages);
  onLane_ = std::move(onLane);
}

void WhisperEngine::startWorker(unsigned threads) { threads_ = std::max(1u, threads); }

std::vector<std::vector<RecognizedWord>> WhisperEngine::decodeWindow(
    std::span<const float> samples, std::int64_t begin, std::uint64_t index,
    whisper::ThreadPool* pool, const LanePools& lanePools) const {
  const whisper::Model& model = *loaded_->model;
  if (samples.size() > static_cast<std::size_t>(whisper::kWindowSamples))
    samples = samples.first(static_cast<std::size_t>(whisper::kWindowSamples));
  const std::vector<float> mel =
      whisper::logMelSpectrogram(samples, model.config().numMelBins, pool);
#ifdef CLIPWRIGHT_TEST_HOOKS
  logEncodeForTest(index);
#endif
  // The encoding does not depend on the language: one serves every lane.
  const whisper::EncoderOutput encoded = model.encode(mel, pool);
  const double offset = static_cast<double>(begin) / whisper::kSampleRate;
  const double rate = frameRate();
  const std::size_t count = lanes_.size() + 1;
  std::vector<std::vector<whisper::Segment>> decoded(count);
  const auto decodeLane = [&](std::size_t lane) {
    whisper::Options options;
    options.language = lane == 0 ? loaded_->language : lanes_[lane - 1];
    // The window's own seed: a window sampled at a higher temperature gives
    // the same words whichever worker decodes it, and whichever lane.
    options.seed = index;
    options.pool = pool;
    if (!lanePools.pools.empty()) {
      options.pool = lanePools.pools[2 * lane].get();
      options.aheadPool = lanePools.pools[2 * lane + 1].get();
    }
    decoded[lane] = whisper::transcribeWindow(model, loaded_->tokenizer, encoded,
                                              static_cast<std::int64_t>(samples.size()), options);
  };
  if (lanePools.pools.empty()) {
    for (std::size_t lane = 0; lane < count; ++lane) decodeLane(lane);
  } else {
    // Each later lane on a thread of its own, the first on this one; a
    // failure is the first failing lane's, as in turn.
    std::vector<std::exception_ptr> failed(count);
    std::vector<std::thread> threads;
    try {
      for (std::size_t lane = 1; lane < count; ++lane)
        threads.emplace_back([&, lane] {
          try {
            decodeLane(lane);
          } catch (...) {
            failed[lane] = std::current_exception();
          }
        });
      decodeLane(0);
    } catch (...) {
      failed[0] = std::current_exception();
    }
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : failed)
      if (e) std::rethrow_exception(e);
  }
  std::vector<std::vector<RecognizedWord>> lanes;
  for (const std::vector<whisper::Segment>& segments : decoded) {
    std::vector<RecognizedWord>& words = lanes.emplace_back();
    for (const whisper::Segment& segment : segments)
      for (const whisper::Word& word : segment.words) {
        std::string text = trimmed(word.text);
        if (text.empty()) continue;
        const auto startFrame =
            static_cast<std::int32_t>(std::llround((offset + word.start) * rate));
        const auto endFrame = std::max(
            startFrame, static_cast<std::int32_t>(std::llround((offset + word.end) * rate)) - 1);
        const double confidence =
            std::isfinite(word.probability) ? std::clamp<double>(word.probability, 0.0, 1.0) : 0.0;
        words.push_back(RecognizedWord{std::move(text), startFrame, endFrame, confidence});
      }
  }
  return lanes;
}

std::optional<std::int64_t> WhisperEngine::decodeClaiming(const ReadFn& read,
                                                          std::atomic<std::uint64_t>& nextUnclaimed,
                                                          const ClaimedFn& onClaimed,
                                                          std::uint64_t& windows,
                                                          const std::function<bool()>& retire) {
  // The worker's threads, stopped when it returns.
  whisper::ThreadPool pool(static_cast<int>(threads_));
  // The languages' own threads, while the encoder's pool waits.
  unsigned laneThreads = threads_;
#ifdef CLIPWRIGHT_TEST_HOOKS
  // Test builds only: CLIPWRIGHT_SPEECH_TEST_LANE_THREADS threads for them,
  // whatever the worker was given, so that a test decodes the languages at
  // once on a small machine too.
  if (const char* n = std::getenv("CLIPWRIGHT_SPEECH_TEST_LANE_THREADS"))
    laneThreads = static_cast<unsigned>(std::max(1, std::atoi(n)));
#endif
  const LanePools lanePools(laneThreads, lanes_.size() + 1);
  whisper::WindowCutter cutter;
  RecentSamples recent;
  std::uint64_t index = 0;
  windows = 1;
  // Every worker cuts the same windows; the one whose compare-and-swap
  // finds the counter at a window decodes it. Returns false to retire.
  const auto closed = [&](const std::vector<whisper::Span>& spans) {
    for (const whisper::Span& span : spans) {
      if (index > 0 && retire && retire()) return false;
      std::uint64_t expected = index;
      if (nextUnclaimed.compare_exchange_strong(expected, index + 1)) {
#ifdef CLIPWRIGHT_TEST_HOOKS
        failClaimedForTest(loaded_->tag, index, nextUnclaimed);
#endif
        const std::optional<std::span<const float>> samples = recent.span(span.begin, span.end);
        if (!samples)
          throw decodeError(loaded_->tag, "window " + std::to_string(index) +
                                              " starts before the samples kept for it");
        try {
          std::vector<std::vector<RecognizedWord>> lanes =
              decodeWindow(*samples, span.begin, index, &pool, lanePools);
          for (std::size_t lane = 1; lane < lanes.size(); ++lane)
            onLane_(static_cast<std::uint32_t>(lane), index, std::move(lanes[lane]));
          onClaimed(index, std::move(lanes[0]));
        } catch (const whisper::Error& error) {
          throw decodeError(loaded_->tag, error.what());
        }
      }
      windows = ++index + 1;
    }
    return true;
  };

  std::int16_t chunk[kChunkSamples];
  std::vector<float> floats(kChunkSamples);
  for (;;) {
    const std::size_t n = read(chunk, kChunkSamples);
    if (n == 0) break;
    recent.append(chunk, n);
    for (std::size_t i = 0; i < n; ++i) floats[i] = static_cast<float>(chunk[i]) / 32768.0f;
    if (!closed(cutter.feed(std::span<const float>(floats).first(n)))) return std::nullopt;
    recent.forget();
  }
  if (!closed(cutter.finish())) return std::nullopt;
  windows = index;
  return recent.end();
}

}  // namespace clipwright::linux_platform::speech
