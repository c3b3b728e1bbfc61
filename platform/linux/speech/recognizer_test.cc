// The recognizer on real speech: the decoder loops in process (the
// sequential loop is the reference, the claiming loop must give its words),
// and the analyzer over the recognizer process, driven through the task
// runtime the way the tool drives it, compared with the engine's own command
// line.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "platform/linux/audio/audio_descriptor.h"
#include "platform/linux/audio/opened_audio_file.h"
#include "platform/linux/decoded_audio.h"
#include "platform/linux/speech.h"
#include "platform/linux/speech/decoder.h"
#include "platform/linux/speech/engine_logging.h"
#include "tests/support/processes.h"
#include "tests/support/run_binary.h"

namespace clipwright::linux_platform {
namespace {

const std::string kDataDir = CLIPWRIGHT_SPEECH_TEST_DATA;
const std::string kClip = kDataDir + "/sense_and_sensibility_01_austen_64kb-0870.wav";
const std::string kShortClip = kDataDir + "/sense_and_sensibility_01_austen_64kb-0880.wav";
constexpr const char* kEngineCli = "/usr/bin/pocketsphinx_continuous";
const std::string kRecognizer = CLIPWRIGHT_RECOGNIZER_PATH;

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

  const FileURL& url() const override { return url_; }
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
  FileURL url_{"memory"};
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

// A file as the platform hands it to the analyzer: the descriptor its
// workers read, and the length and rate the tool was told.
OpenedAudioFile fileAudio(const std::string& path, std::int64_t length, double rate = 16000) {
  return OpenedAudioFile(std::make_shared<const OpenedAudio>(
      OpenedAudio{FileURL::fileURLWithPath(path), openAudioDescriptor(path), {length, rate}}));
}

// `samples` as a WAV file in the test's temporary directory.
std::string wavFile(const std::string& name, const std::vector<std::int16_t>& samples) {
  const std::string path =
      ::testing::TempDir() + "clipwright_" + std::to_string(::getpid()) + "_" + name + ".wav";
  writeWav(path, samples);
  return path;
}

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

// --- The decoder loops in process -------------------------------------------

using speech::Decoder;
using speech::RecognizedWord;

// Words of the utterances a loop handed out, frames at 100 per second, end
// exclusive.
std::vector<Word> wordsOfUtterances(const std::vector<std::vector<RecognizedWord>>& utterances) {
  std::vector<Word> words;
  for (const auto& utterance : utterances)
    for (const RecognizedWord& w : utterance)
      words.push_back(Word{w.text, w.startFrame, std::int64_t{w.endFrame} + 1, w.confidence});
  return words;
}

// The reference: the sequential loop of a freshly loaded decoder.
std::vector<std::vector<RecognizedWord>> sequentialLoop(DecodedAudioFile& audio) {
  std::unique_ptr<Decoder> decoder = Decoder::load(*debianEnglishModel());
  std::vector<std::vector<RecognizedWord>> utterances;
  decoder->decode(
      [&](std::int16_t* out, std::size_t n) { return audio.read16kMono(out, n); },
      [&](std::vector<RecognizedWord> words) { utterances.push_back(std::move(words)); });
  return utterances;
}

// The claiming loop on `count` freshly loaded decoders at once, each reading
// its own copy of `samples` in reads of `pattern`; the claimed utterances
// with words, by index. Checks that every utterance went to exactly one.
std::vector<std::vector<RecognizedWord>> claimingLoops(const std::vector<std::int16_t>& samples,
                                                       unsigned count,
                                                       std::vector<std::size_t> pattern = {4096}) {
  std::vector<std::unique_ptr<Decoder>> decoders;
  for (unsigned i = 0; i < count; ++i) decoders.push_back(Decoder::load(*debianEnglishModel()));
  std::atomic<std::uint64_t> next{0};
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<RecognizedWord>> claimed;
  std::vector<std::uint64_t> utterances(count, 0);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      MemoryAudio audio(samples);
      audio.pattern = pattern;
      decoders[i]->decodeClaiming(
          [&](std::int16_t* out, std::size_t n) { return audio.read16kMono(out, n); }, next,
          [&](std::uint64_t index, std::vector<RecognizedWord> words) {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(claimed.emplace(index, std::move(words)).second)
                << "claimed twice: " << index;
          },
          utterances[i]);
    });
  for (std::thread& t : threads) t.join();
  for (std::uint64_t u : utterances) EXPECT_EQ(u, utterances.front()) << "decoders disagree";
  EXPECT_EQ(claimed.size(), utterances.front());
  EXPECT_EQ(next.load(), utterances.front());
  std::vector<std::vector<RecognizedWord>> withWords;
  for (auto& [index, words] : claimed)
    if (!words.empty()) withWords.push_back(std::move(words));
  return withWords;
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

// Makes the transcribers and the analyzer on `ex`, reads every module's
// results in a task of its own while analyzeSequence runs, then finishes the
// way the tool does and returns once every reader ended.
Async<Analysis> analysisOf(Executor ex, AudioFile& audio, std::vector<TranscriberOptions> options,
                           std::optional<InstalledModel> model,
                           std::shared_ptr<Recognizers> recognizers) {
  Inventory inventory(model ? std::vector<InstalledModel>{*model} : std::vector<InstalledModel>{});
  Analysis analysis;
  analysis.modules.resize(options.size());
  bool returned = false;

  std::vector<std::shared_ptr<SpeechTranscriber>> modules;
  for (auto& o : options) modules.push_back(makeTranscriber(ex, Locale{"en-US"}, o));
  std::unique_ptr<SpeechAnalyzer> analyzer = makeAnalyzer(ex, modules, inventory, recognizers);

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
  std::vector<Task<void>> readers;
  for (std::size_t i = 0; i < modules.size(); ++i) readers.push_back(startTask(ex, read(i)));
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
  co_return analysis;
}

// The same on a fresh main loop with recognizers of its own.
Analysis analyze(AudioFile& audio, std::vector<TranscriberOptions> options = {allAttributes()},
                 std::optional<InstalledModel> model = debianEnglishModel(),
                 const std::string& recognizer = kRecognizer) {
  MainLoop loop;
  std::shared_ptr<Recognizers> recognizers = makeRecognizers(loop.executor(), recognizer);
  Analysis analysis;
  auto run = [&]() -> Async<void> {
    analysis = co_await analysisOf(loop.executor(), audio, options, model, recognizers);
    recognizers.reset();  // stops its processes while the loop still exists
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

// Exactly the same words, frames and confidences, to the last bit.
void expectIdentical(const std::vector<Word>& a, const std::vector<Word>& b) {
  SCOPED_TRACE("a: " + describe(a));
  SCOPED_TRACE("b: " + describe(b));
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].text, b[i].text) << i;
    EXPECT_EQ(a[i].start, b[i].start) << i;
    EXPECT_EQ(a[i].end, b[i].end) << i;
    EXPECT_EQ(a[i].confidence, b[i].confidence) << i;
  }
}

// The recognizer processes that are children of this process. Reading /proc
// can end early with an error (ESRCH) while other processes come and go; such
// a scan counts for nothing and is made again.
std::vector<pid_t> recognizerChildren() {
  std::vector<pid_t> pids;
  for (const clipwright::testing::ProcessEntry& p : clipwright::testing::liveProcesses())
    if (p.parent == ::getpid() && p.exe == kRecognizer) pids.push_back(p.pid);
  return pids;
}

class RecognizerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { silenceEngineLogging(); }
  static void TearDownTestSuite() { std::remove(twoSentencesWav().c_str()); }
  void SetUp() override {
    if (!debianEnglishModel()) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  }
};

// --- The decoder loops --------------------------------------------------------

TEST_F(RecognizerTest, BothLoopsGiveTheEngineCommandLineWordsWhateverTheReadSizes) {
  // The engine sees 2048-sample chunks whatever sizes the reader returns;
  // where an utterance ends depends on it, so the fixture has two.
  const std::vector<std::int16_t> samples = twoSentences();
  const std::vector<Word> engine = engineCliWords(twoSentencesWav());
  const std::vector<std::vector<std::size_t>> patterns = {{1, 2047, 5000, 333}, {160}, {100000}};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE("first read size " + std::to_string(pattern.front()));
    MemoryAudio audio(samples);
    audio.pattern = pattern;
    const auto utterances = sequentialLoop(audio);
    EXPECT_GE(utterances.size(), 2u);
    expectSameWords(wordsOfUtterances(utterances), engine);
  }
  const std::vector<Word> reference = [&] {
    MemoryAudio audio(samples);
    return wordsOfUtterances(sequentialLoop(audio));
  }();
  // Three claiming loops at once give the reference's words to the last bit
  // of their confidences. (One alone is what the recognizer runs with one
  // worker, through the tool.)
  expectIdentical(wordsOfUtterances(claimingLoops(samples, 3, {1, 2047, 5000, 333})), reference);
}

TEST_F(RecognizerTest, ClaimingLoopHandsOutEachUtteranceWhenItEnds) {
  // The reader notes, at the end of the stream, what was handed out before:
  // the first sentence must have been.
  std::unique_ptr<Decoder> decoder = Decoder::load(*debianEnglishModel());
  std::atomic<std::uint64_t> next{0};
  MemoryAudio audio(twoSentences());
  std::vector<std::uint64_t> handedOut;
  std::size_t beforeEnd = 0;
  audio.atEnd = [&] { beforeEnd = handedOut.size(); };
  std::uint64_t utterances = 0;
  decoder->decodeClaiming(
      [&](std::int16_t* out, std::size_t n) { return audio.read16kMono(out, n); }, next,
      [&](std::uint64_t index, std::vector<RecognizedWord>) { handedOut.push_back(index); },
      utterances);
  EXPECT_GE(beforeEnd, 1u);
  ASSERT_EQ(handedOut.size(), utterances);
  for (std::uint64_t i = 0; i < utterances; ++i) EXPECT_EQ(handedOut[i], i);
}

TEST_F(RecognizerTest, ReadFailurePassesThroughBothLoopsUnchanged) {
  const std::vector<std::int16_t> samples = twoSentences();
  const std::size_t inSecondSentence = samples.size() - 16000;
  auto expectReadError = [](const std::function<void()>& run) {
    try {
      run();
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), kAudioDomain);
      EXPECT_EQ(error.code(), 77);
      EXPECT_EQ(error.localizedDescription(), "cannot decode audio file \"memory\": corrupt frame");
    }
  };
  {
    SCOPED_TRACE("sequential");
    MemoryAudio audio(samples);
    audio.failAfter = inSecondSentence;
    expectReadError([&] { sequentialLoop(audio); });
  }
  {
    SCOPED_TRACE("claiming");
    std::unique_ptr<Decoder> decoder = Decoder::load(*debianEnglishModel());
    std::atomic<std::uint64_t> next{0};
    MemoryAudio audio(samples);
    audio.failAfter = inSecondSentence;
    std::uint64_t utterances = 0;
    expectReadError([&] {
      decoder->decodeClaiming(
          [&](std::int16_t* out, std::size_t n) { return audio.read16kMono(out, n); }, next,
          [](std::uint64_t, std::vector<RecognizedWord>) {}, utterances);
    });
    // It names the utterance it was in: past the first sentence.
    EXPECT_GE(utterances, 2u);
  }
}

TEST_F(RecognizerTest, LoadWithoutFreeDescriptorsSaysSo) {
  // In a child whose descriptor limit leaves `free` descriptors: the load
  // either works or says that descriptors ran out, never that the model's
  // files were rejected.
  // (Beyond that the load gets past the engine and the sanitizers' own
  // checks are what runs out of descriptors.)
  for (int free : {0, 1}) {
    SCOPED_TRACE(std::to_string(free) + " free descriptors");
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Nothing open but 0..2 and the pipe on 3.
      if (::dup2(pipe[1], 3) != 3) ::_exit(1);
      ::close_range(4, ~0u, 0);
      rlimit before{};
      ::getrlimit(RLIMIT_NOFILE, &before);
      const rlimit r{static_cast<rlim_t>(4 + free), before.rlim_max};
      std::string message = "loaded";
      if (::setrlimit(RLIMIT_NOFILE, &r) != 0) message = "setrlimit failed";
      try {
        Decoder::load(*debianEnglishModel());
        ::setrlimit(RLIMIT_NOFILE, &before);
      } catch (...) {
        // The sanitizers need descriptors to look at the exception.
        ::setrlimit(RLIMIT_NOFILE, &before);
        try {
          throw;
        } catch (const Error& error) {
          message = error.localizedDescription();
        }
      }
      (void)!::write(3, message.data(), message.size());
      ::_exit(0);
    }
    ::close(pipe[1]);
    std::string message;
    char buffer[1024];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
      message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    ::waitpid(pid, nullptr, 0);
    if (message != "loaded")
      EXPECT_EQ(message, "cannot load the en-US model from \"" +
                             debianEnglishModel()->acousticModelDir + "\": Too many open files");
  }
}

// --- The analyzer over the recognizer process ----------------------------------

TEST_F(RecognizerTest, ClipGivesTheWordsOfTheEngineCommandLine) {
  const std::vector<std::int16_t> samples = wavSamples(kClip);
  OpenedAudioFile audio = fileAudio(kClip, static_cast<std::int64_t>(samples.size()));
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
  const std::string file = wavFile("tone", roomTone(4000));
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate));
    OpenedAudioFile audio = fileAudio(file, c.length, c.rate);
    const Analysis analysis = analyze(audio);
    if (analysis.error) std::rethrow_exception(analysis.error);
    ASSERT_TRUE(analysis.end);
    EXPECT_EQ(*analysis.end, c.end);
    EXPECT_DOUBLE_EQ(analysis.end->seconds(), static_cast<double>(c.length) / c.rate);
  }
  std::remove(file.c_str());
}

TEST_F(RecognizerTest, AudioWithoutSamplesHasNoEndAndNoResults) {
  const std::string file = wavFile("empty", {});
  OpenedAudioFile audio = fileAudio(file, 0);
  const Analysis analysis = analyze(audio);
  std::remove(file.c_str());
  if (analysis.error) std::rethrow_exception(analysis.error);
  EXPECT_EQ(analysis.end, std::nullopt);
  EXPECT_TRUE(analysis.modules[0].results.empty());
}

TEST_F(RecognizerTest, RoomToneGivesNoWords) {
  const std::string file = wavFile("room", roomTone(16000 * 3));
  OpenedAudioFile audio = fileAudio(file, 48000);
  const Analysis analysis = analyze(audio);
  std::remove(file.c_str());
  if (analysis.error) std::rethrow_exception(analysis.error);
  ASSERT_TRUE(analysis.end);
  EXPECT_EQ(*analysis.end, CMTime::make(48000, 16000));
  EXPECT_TRUE(wordsOf(analysis.modules[0].results).empty());
}

TEST_F(RecognizerTest, SecondPassOfAModelReusesItsLoadedRecognizer) {
  MainLoop loop;
  std::shared_ptr<Recognizers> recognizers = makeRecognizers(loop.executor(), kRecognizer);
  OpenedAudioFile audio = fileAudio(kClip, static_cast<std::int64_t>(wavSamples(kClip).size()));
  std::vector<pid_t> afterFirst, afterSecond;
  std::vector<Word> first, second;
  auto run = [&]() -> Async<void> {
    Analysis a = co_await analysisOf(loop.executor(), audio, {allAttributes()},
                                     debianEnglishModel(), recognizers);
    afterFirst = recognizerChildren();
    Analysis b = co_await analysisOf(loop.executor(), audio, {allAttributes()},
                                     debianEnglishModel(), recognizers);
    afterSecond = recognizerChildren();
    if (!a.error) first = wordsOf(a.modules[0].results);
    if (!b.error) second = wordsOf(b.modules[0].results);
    recognizers.reset();
    loop.stop();
  };
  startTask(loop.executor(), run());
  loop.run();
  ASSERT_EQ(afterFirst.size(), 1u);
  EXPECT_EQ(afterSecond, afterFirst) << "a second recognizer was started";
  EXPECT_FALSE(first.empty());
  // Workers forked afresh from the loaded model: the same words again.
  expectIdentical(second, first);
  EXPECT_TRUE(recognizerChildren().empty()) << "the recognizer outlived its owner";
}

// Failures: which call fails, and what it says.
TEST_F(RecognizerTest, SetupFailuresAreSpeechOrAudioErrors) {
  auto expectError = [](const Analysis& analysis, const char* domain, const std::string& prefix) {
    ASSERT_TRUE(analysis.error);
    try {
      std::rethrow_exception(analysis.error);
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), domain);
      EXPECT_EQ(error.localizedDescription().rfind(prefix, 0), 0u) << error.localizedDescription();
    }
    // The results reader was not left waiting: it ended with the error.
    EXPECT_TRUE(analysis.modules[0].sequenceError);
  };
  {
    SCOPED_TRACE("a file that is not audio: the workers' error, unchanged");
    const std::string file = ::testing::TempDir() + "clipwright_not_audio.wav";
    std::ofstream(file) << "and mister john dashwood had then leisure\n";
    OpenedAudioFile audio = fileAudio(file, 16000);
    expectError(analyze(audio), kAudioDomain, "cannot open audio file \"" + file + "\": ");
    std::remove(file.c_str());
  }
  OpenedAudioFile audio = fileAudio(kClip, 16000);
  {
    SCOPED_TRACE("model files missing");
    InstalledModel broken = *debianEnglishModel();
    broken.acousticModelDir = ::testing::TempDir() + "no-such-model";
    expectError(analyze(audio, {allAttributes()}, broken), kSpeechDomain,
                "cannot load the en-US model from \"" + broken.acousticModelDir + "\": ");
  }
  {
    SCOPED_TRACE("no recognizer executable");
    expectError(analyze(audio, {allAttributes()}, debianEnglishModel(), "/nonexistent/recognizer"),
                kSpeechDomain,
                "cannot load the en-US model from \"" + debianEnglishModel()->acousticModelDir +
                    "\": cannot start the recognizer \"/nonexistent/recognizer\": ");
  }

  MainLoop loop;
  Inventory englishOnly({*debianEnglishModel()});
  auto recognizers = makeRecognizers(loop.executor(), kRecognizer);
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
      makeAnalyzer(loop.executor(), c.modules, englishOnly, recognizers);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), kSpeechDomain);
      EXPECT_EQ(error.localizedDescription(), c.message);
    }
  }
}

// Loading `model` fails before the engine starts, for `cause`.
void expectLoadFails(const InstalledModel& model, const std::string& cause) {
  try {
    Decoder::load(model);
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), speech::kModelLoadFailed);
    EXPECT_EQ(e.localizedDescription(), "cannot load the " + model.tag + " model from \"" +
                                            model.acousticModelDir + "\": " + cause);
  }
}

// A FIFO among the model's files would make the engine wait for a writer
// for ever: the load refuses it instead, optional files included.
TEST(ModelFilesTest, FileThatIsNoRegularFileIsRefused) {
  const std::optional<InstalledModel> debian = debianEnglishModel();
  if (!debian) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  for (const char* name : {"feat.params", "noisedict", "mdef", "language model", "dictionary"}) {
    SCOPED_TRACE(name);
    char pattern[] = "/tmp/model-files-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    InstalledModel model = *debian;
    model.acousticModelDir = root + "/hmm";
    ASSERT_EQ(::mkdir(model.acousticModelDir.c_str(), 0755), 0);
    DIR* dir = ::opendir(debian->acousticModelDir.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* e = ::readdir(dir)) {
      const std::string entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      ASSERT_EQ(::symlink((debian->acousticModelDir + "/" + entry).c_str(),
                          (model.acousticModelDir + "/" + entry).c_str()),
                0);
    }
    ::closedir(dir);
    std::string fifo = model.acousticModelDir + "/" + name;
    if (std::string(name) == "language model") fifo = model.languageModel = root + "/lm.bin";
    if (std::string(name) == "dictionary") fifo = model.dictionary = root + "/words.dict";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    expectLoadFails(model, "\"" + fifo + "\" is not a regular file");
    for (const std::string& d : {model.acousticModelDir, root}) {
      if (DIR* left = ::opendir(d.c_str())) {
        while (const dirent* e = ::readdir(left)) ::unlink((d + "/" + e->d_name).c_str());
        ::closedir(left);
      }
      ::rmdir(d.c_str());
    }
  }
}

// A file that is not what the install recorded stops the load before the
// engine reads anything, and the error names the file.
TEST(ModelFilesTest, FileUnlikeItsRecordedDigestIsRefused) {
  const std::optional<InstalledModel> debian = debianEnglishModel();
  if (!debian) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  struct stat st {};
  ASSERT_EQ(::stat(debian->dictionary.c_str(), &st), 0);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string fifo = ::testing::TempDir() + "clipwright-digest-fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string gone = ::testing::TempDir() + "clipwright-no-such-file";
  const std::string zeros(64, '0');
  const std::string dict = "\"" + debian->dictionary + "\"";
  struct Row {
    const char* name;
    ModelFileDigest recorded;
    std::string cause;
  };
  const Row rows[] = {
      {"another size",
       {debian->dictionary, size + 1, zeros},
       dict + " is damaged: it holds " + std::to_string(size) + " bytes, not the " +
           std::to_string(size + 1) + " it held when the model was installed"},
      {"the same size, other bytes",
       {debian->dictionary, size, zeros},
       dict + " is damaged: its SHA-256 is not the one recorded when the model was installed"},
      {"gone", {gone, 1, zeros}, "\"" + gone + "\" is missing"},
      {"a FIFO in its place", {fifo, 1, zeros}, "\"" + fifo + "\" is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InstalledModel model = *debian;
    model.digests = {row.recorded};
    expectLoadFails(model, row.cause);
  }
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace clipwright::linux_platform
