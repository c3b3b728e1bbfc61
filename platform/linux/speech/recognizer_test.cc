// The recognizer on real speech, driven through the task runtime the way the
// tool drives it, and compared with the engine's own command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "platform/linux/decoded_audio.h"
#include "platform/linux/speech.h"
#include "tests/support/run_binary.h"

namespace clipwright::linux_platform {
namespace {

const std::string kDataDir = CLIPWRIGHT_SPEECH_TEST_DATA;
const std::string kClip = kDataDir + "/sense_and_sensibility_01_austen_64kb-0870.wav";
const std::string kShortClip = kDataDir + "/sense_and_sensibility_01_austen_64kb-0880.wav";
constexpr const char* kEngineCli = "/usr/bin/pocketsphinx_continuous";

// --- Fixtures -------------------------------------------------------------

// The PCM of a canonical 44-byte-header WAV file, s16le 16 kHz mono.
std::vector<std::int16_t> wavSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), 44u) << path;
  EXPECT_EQ(bytes.compare(0, 4, "RIFF"), 0) << path;
  std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

void writeWav(const std::string& path, const std::vector<std::int16_t>& samples) {
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff),
                       char(v >> 24)};
  };
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string header = "RIFF" + le32(36 + dataBytes) + "WAVEfmt " + le32(16) +
                       std::string("\x01\x00\x01\x00", 4) + le32(16000) + le32(32000) +
                       std::string("\x02\x00\x10\x00", 4) + "data" + le32(dataBytes);
  std::ofstream out(path, std::ios::binary);
  out << header;
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(dataBytes));
}

// Quiet, deterministic noise: room tone rather than digital silence.
std::vector<std::int16_t> roomTone(std::size_t count) {
  std::vector<std::int16_t> samples(count);
  std::uint32_t state = 12345;
  for (auto& s : samples) {
    state = state * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>(static_cast<int>(state >> 29) - 4);
  }
  return samples;
}

// Samples from memory, handed out in sizes that follow `pattern` (cycled),
// with an optional failure after `failAfter` samples and a hook run once the
// samples are used up.
class MemoryAudio final : public DecodedAudioFile {
public:
  explicit MemoryAudio(std::vector<std::int16_t> samples, double rate = 16000)
      : samples_(std::move(samples)),
        length_(static_cast<std::int64_t>(samples_.size())),
        rate_(rate) {}

  std::vector<std::size_t> pattern{4096};
  std::optional<std::size_t> failAfter;
  std::function<void()> atEnd;
  std::int64_t declaredLength = -1;  // as length() reports it, when set

  std::int64_t length() const override { return declaredLength >= 0 ? declaredLength : length_; }
  double sampleRate() const override { return rate_; }
  std::size_t read16kMono(std::int16_t* out, std::size_t capacity) override {
    if (failAfter && position_ >= *failAfter)
      throw Error(kAudioDomain, 77, "cannot decode audio file \"memory\": corrupt frame");
    std::size_t n =
        std::min({capacity, pattern[calls_++ % pattern.size()], samples_.size() - position_});
    if (failAfter) n = std::min(n, *failAfter - position_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(position_), n, out);
    position_ += n;
    if (n == 0 && atEnd) std::exchange(atEnd, nullptr)();
    return n;
  }

private:
  std::vector<std::int16_t> samples_;
  std::int64_t length_;
  double rate_;
  std::size_t position_ = 0;
  std::size_t calls_ = 0;
};

// Two sentences with a pause of room tone between them: two utterances.
std::vector<std::int16_t> twoSentences() {
  std::vector<std::int16_t> samples = wavSamples(kClip);
  const std::vector<std::int16_t> pause = roomTone(16000 * 3 / 2);
  const std::vector<std::int16_t> second = wavSamples(kShortClip);
  samples.insert(samples.end(), pause.begin(), pause.end());
  samples.insert(samples.end(), second.begin(), second.end());
  return samples;
}

// The same as a WAV file for the engine's command line.
const std::string& twoSentencesWav() {
  static const std::string path = [] {
    const std::string p =
        ::testing::TempDir() + "clipwright_two_sentences_" + std::to_string(::getpid()) + ".wav";
    writeWav(p, twoSentences());
    return p;
  }();
  return path;
}

class NotDecodableAudio final : public AudioFile {
public:
  std::int64_t length() const override { return 16000; }
  double sampleRate() const override { return 16000; }
};

class Inventory final : public ModelInventory {
public:
  explicit Inventory(std::vector<InstalledModel> models) : models_(std::move(models)) {}
  std::vector<std::string> knownTags() override {
    std::vector<std::string> tags;
    for (const auto& m : models_) tags.push_back(m.tag);
    return tags;
  }
  std::optional<InstalledModel> installed(const std::string& tag) override {
    for (const auto& m : models_)
      if (m.tag == tag) return m;
    return std::nullopt;
  }
  std::shared_ptr<AssetInstallationRequest> requestFor(const std::vector<std::string>&) override {
    return nullptr;
  }

private:
  std::vector<InstalledModel> models_;
};

TranscriberOptions allAttributes() {
  return {{},
          {},
          {ResultAttributeOption::audioTimeRange, ResultAttributeOption::transcriptionConfidence}};
}

// A word as the tests compare it: frames at 100 per second, end exclusive.
struct Word {
  std::string text;
  std::int64_t start = 0, end = 0;
  double confidence = 0;
};

std::string describe(const std::vector<Word>& words) {
  std::string all;
  for (const Word& w : words)
    all += w.text + "[" + std::to_string(w.start) + "," + std::to_string(w.end) + ") ";
  return all;
}

bool isFiller(const std::string& word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+';
}

// The words pocketsphinx_continuous prints with -time yes: "word start end
// confidence" lines, fillers dropped and pronunciation suffixes removed; its
// end is the last frame's start.
std::vector<Word> engineCliWords(const std::string& wav) {
  const testing::RunResult run =
      testing::runBinary({kEngineCli, "-infile", wav, "-time", "yes", "-logfn", "/dev/null"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::vector<Word> words;
  for (const testing::Line& line : run.lines) {
    std::istringstream fields(line.text);
    std::string text, start, end, confidence, extra;
    if (!(fields >> text >> start >> end >> confidence) || (fields >> extra)) continue;
    auto number = [](const std::string& s, double& out) {
      char* stop = nullptr;
      out = std::strtod(s.c_str(), &stop);
      return !s.empty() && *stop == '\0';
    };
    double s = 0, e = 0, c = 0;
    if (!number(start, s) || !number(end, e) || !number(confidence, c))
      continue;  // a hypothesis line
    if (isFiller(text)) continue;
    if (const auto open = text.find('('); open != std::string::npos) text.erase(open);
    words.push_back(Word{text, std::llround(s * 100), std::llround(e * 100) + 1, c});
  }
  return words;
}

const std::unordered_set<std::string>& dictionaryWords() {
  static const std::unordered_set<std::string> words = [] {
    std::unordered_set<std::string> all;
    std::ifstream in(debianEnglishModel()->dictionary);
    std::string line;
    while (std::getline(in, line)) all.insert(line.substr(0, line.find_first_of(" \t(")));
    return all;
  }();
  return words;
}

// --- Running an analysis through the runtime --------------------------------

struct ModuleRecord {
  std::vector<TranscriptionResult> results;
  std::vector<bool> beforeAnalysisReturned;  // per result
  std::exception_ptr sequenceError;
};

struct Analysis {
  std::optional<CMTime> end;
  std::exception_ptr error;  // from analyzeSequence
  std::vector<ModuleRecord> modules;
};

// Makes the transcribers and the analyzer on a fresh main loop, reads every
// module's results in a task of its own while analyzeSequence runs, then
// finishes the way the tool does and stops the loop once every reader ended.
Analysis analyze(AudioFile& audio, std::vector<TranscriberOptions> options = {allAttributes()},
                 std::optional<InstalledModel> model = debianEnglishModel()) {
  MainLoop loop;
  Inventory inventory(model ? std::vector<InstalledModel>{*model} : std::vector<InstalledModel>{});
  Analysis analysis;
  analysis.modules.resize(options.size());
  bool returned = false;

  std::vector<std::shared_ptr<SpeechTranscriber>> modules;
  for (auto& o : options) modules.push_back(makeTranscriber(loop.executor(), Locale{"en-US"}, o));
  std::unique_ptr<SpeechAnalyzer> analyzer = makeAnalyzer(loop.executor(), modules, inventory);

  auto read = [&](std::size_t i) -> Async<void> {
    ModuleRecord& record = analysis.modules[i];
    try {
      while (std::optional<TranscriptionResult> result = co_await modules[i]->results().next()) {
        record.results.push_back(std::move(*result));
        record.beforeAnalysisReturned.push_back(!returned);
      }
    } catch (...) {
      record.sequenceError = std::current_exception();
    }
  };
  auto run = [&]() -> Async<void> {
    std::vector<Task<void>> readers;
    for (std::size_t i = 0; i < modules.size(); ++i)
      readers.push_back(startTask(loop.executor(), read(i)));
    try {
      analysis.end = co_await analyzer->analyzeSequence(audio);
    } catch (...) {
      analysis.error = std::current_exception();
    }
    returned = true;
    if (!analysis.error) {
      if (analysis.end)
        co_await analyzer->finalizeAndFinish(*analysis.end);
      else
        co_await analyzer->cancelAndFinishNow();
    }
    for (Task<void>& reader : readers) co_await reader.value();
    loop.stop();
  };
  startTask(loop.executor(), run());
  loop.run();
  return analysis;
}

std::vector<Word> wordsOf(const std::vector<TranscriptionResult>& results) {
  std::vector<Word> words;
  for (const TranscriptionResult& result : results)
    for (const TextRun& run : result.text.runs) {
      if (!run.timeRange) continue;
      // Frames at the model's frame rate.
      const CMTime start = run.timeRange->start, duration = run.timeRange->duration;
      EXPECT_EQ(start.timescale, 100) << run.characters;
      EXPECT_EQ(duration.timescale, 100) << run.characters;
      EXPECT_EQ(run.timeRange->end(), CMTime::make(start.value + duration.value, 100));
      words.push_back(Word{run.characters, start.value, start.value + duration.value,
                           run.confidence.value_or(-1)});
    }
  return words;
}

void expectSameWords(const std::vector<Word>& ours, const std::vector<Word>& engine) {
  SCOPED_TRACE("ours:   " + describe(ours));
  SCOPED_TRACE("engine: " + describe(engine));
  ASSERT_EQ(ours.size(), engine.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE("word " + std::to_string(i));
    EXPECT_EQ(ours[i].text, engine[i].text);
    EXPECT_EQ(ours[i].start, engine[i].start);
    EXPECT_EQ(ours[i].end, engine[i].end);
    // The command line prints a float with six decimals, and the posterior
    // unclamped (a hair above 1 at times); ours is kept within 0..1.
    EXPECT_NEAR(ours[i].confidence, std::min(engine[i].confidence, 1.0), 1e-6);
  }
}

// Words are runs with a time range and a confidence, separated by untimed
// single spaces: "w", " ", "w", " ", ..., "w".
void expectWordRunsBetweenSpaces(const TranscriptionResult& result) {
  const auto& runs = result.text.runs;
  ASSERT_FALSE(runs.empty());
  ASSERT_EQ(runs.size() % 2, 1u) << result.text.characters();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i) + " \"" + runs[i].characters + "\"");
    if (i % 2 == 1) {
      EXPECT_EQ(runs[i].characters, " ");
      EXPECT_FALSE(runs[i].timeRange);
      EXPECT_FALSE(runs[i].confidence);
    } else {
      EXPECT_TRUE(runs[i].timeRange);
      ASSERT_TRUE(runs[i].confidence);
      EXPECT_GE(*runs[i].confidence, 0.0);
      EXPECT_LE(*runs[i].confidence, 1.0);
    }
  }
}

void expectDictionaryWords(const std::vector<Word>& words) {
  for (const Word& w : words) {
    SCOPED_TRACE(w.text);
    EXPECT_FALSE(isFiller(w.text));
    EXPECT_EQ(w.text.find('('), std::string::npos);
    EXPECT_TRUE(std::none_of(w.text.begin(), w.text.end(),
                             [](unsigned char c) { return std::isupper(c); }));
    EXPECT_TRUE(dictionaryWords().contains(w.text));
  }
}

class RecognizerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { silenceLibraryLogging(); }
  static void TearDownTestSuite() { std::remove(twoSentencesWav().c_str()); }
  void SetUp() override {
    if (!debianEnglishModel()) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  }
};

// --- Tests -------------------------------------------------------------------

TEST_F(RecognizerTest, ClipGivesTheWordsOfTheEngineCommandLine) {
  const std::vector<std::int16_t> samples = wavSamples(kClip);
  MemoryAudio audio(samples);
  // A second module without attributes gets the same text, bare.
  const Analysis analysis = analyze(audio, {allAttributes(), TranscriberOptions{}});
  if (analysis.error) std::rethrow_exception(analysis.error);

  ASSERT_TRUE(analysis.end);
  EXPECT_EQ(*analysis.end, CMTime::make(static_cast<std::int64_t>(samples.size()), 16000));
  const ModuleRecord& timed = analysis.modules[0];
  ASSERT_FALSE(timed.results.empty());
  for (const TranscriptionResult& result : timed.results) expectWordRunsBetweenSpaces(result);
  for (bool early : timed.beforeAnalysisReturned) EXPECT_TRUE(early);

  const std::vector<Word> words = wordsOf(timed.results);
  expectSameWords(words, engineCliWords(kClip));
  expectDictionaryWords(words);
  const std::int64_t clipFrames = static_cast<std::int64_t>(samples.size()) * 100 / 16000 + 1;
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i].text);
    EXPECT_GE(words[i].start, i == 0 ? 0 : words[i - 1].end);
    EXPECT_GT(words[i].end, words[i].start);
    EXPECT_LE(words[i].end, clipFrames);
  }

  const ModuleRecord& bare = analysis.modules[1];
  ASSERT_EQ(bare.results.size(), timed.results.size());
  for (std::size_t i = 0; i < bare.results.size(); ++i) {
    EXPECT_EQ(bare.results[i].text.characters(), timed.results[i].text.characters());
    for (const TextRun& run : bare.results[i].text.runs) {
      EXPECT_FALSE(run.timeRange);
      EXPECT_FALSE(run.confidence);
    }
  }
}

TEST_F(RecognizerTest, ReadSizesDoNotChangeTheWords) {
  // The engine sees 2048-sample chunks whatever sizes the reader returns;
  // where an utterance ends depends on it, so the fixture has two.
  const std::vector<std::int16_t> samples = twoSentences();
  const std::vector<Word> engine = engineCliWords(twoSentencesWav());
  const std::vector<std::vector<std::size_t>> patterns = {{1, 2047, 5000, 333}, {160}, {100000}};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE("first read size " + std::to_string(pattern.front()));
    MemoryAudio audio(samples);
    audio.pattern = pattern;
    const Analysis analysis = analyze(audio);
    if (analysis.error) std::rethrow_exception(analysis.error);
    EXPECT_GE(analysis.modules[0].results.size(), 2u);
    expectSameWords(wordsOf(analysis.modules[0].results), engine);
  }
}

TEST_F(RecognizerTest, EachUtteranceIsDeliveredWhenItEnds) {
  // Two sentences with a pause between them; the reader holds back the end of
  // the stream until the first sentence's result has reached the reader of
  // the results, which can only happen if it was sent before the end.
  const std::vector<std::int16_t> samples = twoSentences();

  std::mutex mutex;
  std::condition_variable seen;
  std::size_t resultsSeen = 0;
  bool firstResultBeforeEnd = false;
  MemoryAudio audio(samples);
  audio.atEnd = [&] {
    std::unique_lock lock(mutex);
    // A deadlock guard, not a speed requirement.
    firstResultBeforeEnd =
        seen.wait_for(lock, std::chrono::minutes(2), [&] { return resultsSeen > 0; });
  };

  MainLoop loop;
  Inventory inventory({*debianEnglishModel()});
  auto module = makeTranscriber(loop.executor(), Locale{"en-US"}, allAttributes());
  auto analyzer = makeAnalyzer(loop.executor(), {module}, inventory);
  std::vector<TranscriptionResult> results;
  auto read = [&]() -> Async<void> {
    while (std::optional<TranscriptionResult> result = co_await module->results().next()) {
      results.push_back(std::move(*result));
      std::lock_guard lock(mutex);
      ++resultsSeen;
      seen.notify_all();
    }
  };
  std::exception_ptr error;
  auto run = [&]() -> Async<void> {
    Task<void> reader = startTask(loop.executor(), read());
    try {
      const std::optional<CMTime> end = co_await analyzer->analyzeSequence(audio);
      co_await analyzer->finalizeAndFinish(end.value());
      co_await reader.value();
    } catch (...) {
      error = std::current_exception();
    }
    loop.stop();
  };
  startTask(loop.executor(), run());
  loop.run();
  if (error) std::rethrow_exception(error);

  EXPECT_TRUE(firstResultBeforeEnd);
  EXPECT_GE(results.size(), 2u);
  for (std::size_t i = 1; i < results.size(); ++i)
    EXPECT_LT(results[i - 1].text.runs.back().timeRange->end().seconds(),
              results[i].text.runs.front().timeRange->start.seconds() + 1e-9);
  expectSameWords(wordsOf(results), engineCliWords(twoSentencesWav()));
}

TEST_F(RecognizerTest, ReadFailureEndsTheAnalysisAndTheResults) {
  MemoryAudio audio(wavSamples(kClip));
  audio.failAfter = 16000 * 4;  // inside the sentence
  const Analysis analysis = analyze(audio);
  ASSERT_TRUE(analysis.error);
  try {
    std::rethrow_exception(analysis.error);
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), kAudioDomain);
    EXPECT_EQ(error.code(), 77);
    EXPECT_EQ(error.localizedDescription(), "cannot decode audio file \"memory\": corrupt frame");
  }
  // The results reader was not left waiting: it ended with the same error.
  ASSERT_TRUE(analysis.modules[0].sequenceError);
  EXPECT_THROW(std::rethrow_exception(analysis.modules[0].sequenceError), Error);
}

TEST_F(RecognizerTest, EndIsTheLengthOverTheOnDiskRate) {
  struct Case {
    double rate;
    std::int64_t length;
    CMTime end;
  };
  const Case cases[] = {
      {16000, 8000, CMTime::make(8000, 16000)},
      {44100, 44100 * 3, CMTime::make(44100 * 3, 44100)},
      {8000, 12345, CMTime::make(12345, 8000)},
      {22050.5, 44101, CMTime::make(88202, 44101)},  // exactly 2 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate));
    MemoryAudio audio(roomTone(4000), c.rate);
    audio.declaredLength = c.length;
    const Analysis analysis = analyze(audio);
    if (analysis.error) std::rethrow_exception(analysis.error);
    ASSERT_TRUE(analysis.end);
    EXPECT_EQ(*analysis.end, c.end);
    EXPECT_DOUBLE_EQ(analysis.end->seconds(), static_cast<double>(c.length) / c.rate);
  }
}

TEST_F(RecognizerTest, AudioWithoutSamplesHasNoEndAndNoResults) {
  MemoryAudio audio({});
  const Analysis analysis = analyze(audio);
  if (analysis.error) std::rethrow_exception(analysis.error);
  EXPECT_EQ(analysis.end, std::nullopt);
  EXPECT_TRUE(analysis.modules[0].results.empty());
}

TEST_F(RecognizerTest, RoomToneGivesNoWords) {
  MemoryAudio audio(roomTone(16000 * 3));
  const Analysis analysis = analyze(audio);
  if (analysis.error) std::rethrow_exception(analysis.error);
  ASSERT_TRUE(analysis.end);
  EXPECT_EQ(*analysis.end, CMTime::make(48000, 16000));
  EXPECT_TRUE(wordsOf(analysis.modules[0].results).empty());
}

// Failures before any decoding: which call fails, and what it says.
TEST_F(RecognizerTest, SetupFailuresAreSpeechErrors) {
  {
    SCOPED_TRACE("reader without samples");
    NotDecodableAudio audio;
    const Analysis analysis = analyze(audio);
    ASSERT_TRUE(analysis.error);
    try {
      std::rethrow_exception(analysis.error);
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), kSpeechDomain);
      EXPECT_NE(error.localizedDescription().find("cannot analyze the audio: "), std::string::npos);
    }
  }
  {
    SCOPED_TRACE("model files missing");
    InstalledModel broken = *debianEnglishModel();
    broken.acousticModelDir = ::testing::TempDir() + "no-such-model";
    MemoryAudio audio(roomTone(1600));
    const Analysis analysis = analyze(audio, {allAttributes()}, broken);
    ASSERT_TRUE(analysis.error);
    try {
      std::rethrow_exception(analysis.error);
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), kSpeechDomain);
      EXPECT_EQ(error.localizedDescription().rfind(
                    "cannot load the en-US model from \"" + broken.acousticModelDir + "\": ", 0),
                0u)
          << error.localizedDescription();
    }
    ASSERT_TRUE(analysis.modules[0].sequenceError);
  }

  MainLoop loop;
  Inventory englishOnly({*debianEnglishModel()});
  auto english = makeTranscriber(loop.executor(), Locale{"en-US"}, allAttributes());
  auto german = makeTranscriber(loop.executor(), Locale{"de-DE"}, allAttributes());
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<SpeechTranscriber>> modules;
    const char* message;
  };
  const Case cases[] = {
      {"no model for the locale",
       {german},
       "cannot make a speech analyzer for de-DE: no model is installed for it"},
      {"no modules", {}, "cannot make a speech analyzer: it has no modules"},
      {"mixed locales",
       {english, german},
       "cannot make a speech analyzer: its modules are for different locales (en-US, de-DE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      makeAnalyzer(loop.executor(), c.modules, englishOnly);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), kSpeechDomain);
      EXPECT_EQ(error.localizedDescription(), c.message);
    }
  }
}

}  // namespace
}  // namespace clipwright::linux_platform
