// The Whisper engine behind the recognizer's seam, driven through the
// analyzer and the recognizer process the way the tool drives them, with
// whisper-tiny (CLIPWRIGHT_TEST_WHISPER_TINY): words in order, the same
// words whatever the worker count, no words without speech, and damaged
// model files refused with an error that names them.
#include "platform/linux/recognizer/whisper_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/error_codes.h"
#include "platform/linux/speech/recognizer_test_support.h"
#include "platform/linux/speech/recognizers.h"
#include "tests/support/run_binary.h"
#include "tests/support/test_files.h"

namespace clipwright::linux_platform {
namespace {

namespace fs = std::filesystem;
using namespace speech_testing;
using clipwright::testing::readAll;
using clipwright::testing::writeAll;

// --- Fixtures ---------------------------------------------------------------------

std::string tinyModelDir() {
  const char* dir = std::getenv("CLIPWRIGHT_TEST_WHISPER_TINY");
  return dir ? dir : "";
}

InstalledModel whisperModel(const std::string& dir) {
  InstalledModel model;
  model.tag = "en-US";
  model.modelDir = dir;
  model.modelLanguage = "en";
  return model;
}

// A fresh directory for one test, removed with it.
class TempDir {
public:
  TempDir() {
    path_ = fs::path(::testing::TempDir()) /
            ("clipwright_whisper_" + std::to_string(::getpid()) + "_" + std::to_string(count_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

private:
  static inline int count_ = 0;
  fs::path path_;
};

// Runs sox with `args` (16 kHz mono 16-bit output, named last).
void sox(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/sox");
  const testing::RunResult made = testing::runBinary(args);
  ASSERT_EQ(made.exitStatus, 0) << made.err;
}

// Debian's five LibriVox clips, each followed by half a second of silence,
// `times` over: 24.7 s a round.
std::string librivoxRounds(const fs::path& dir, int times) {
  const std::string out = (dir / ("rounds_" + std::to_string(times) + ".wav")).string();
  std::vector<std::string> args;
  for (int i = 0; i < times; ++i)
    for (const char* id : {"0870", "0880", "0890", "0920", "0930"})
      args.push_back(kDataDir + "/sense_and_sensibility_01_austen_64kb-" + id + ".wav");
  args.insert(args.end(), {"-r", "16000", "-c", "1", "-b", "16", out});
  sox(args);
  return out;
}

// --- Running an analysis ----------------------------------------------------------

struct Outcome {
  std::vector<Word> words;
  std::size_t results = 0;
  std::exception_ptr error;  // of the analysis or of the results
};

Async<void> analyzeOn(Executor ex, const std::string& wav, const InstalledModel& model,
                      std::shared_ptr<Recognizers> recognizers, Outcome& outcome) {
  Inventory inventory({model});
  std::vector<std::shared_ptr<SpeechTranscriber>> modules{
      makeTranscriber(ex, Locale{model.tag}, allAttributes())};
  std::unique_ptr<SpeechAnalyzer> analyzer = makeAnalyzer(ex, modules, inventory, recognizers);
  auto read = [&]() -> Async<void> {
    try {
      while (std::optional<TranscriptionResult> result = co_await modules[0]->results().next()) {
        ++outcome.results;
        for (const TextRun& run : result->text.runs) {
          if (!run.timeRange) continue;
          EXPECT_EQ(run.timeRange->start.timescale, 100);
          outcome.words.push_back(Word{run.characters, run.timeRange->start.value,
                                       run.timeRange->start.value + run.timeRange->duration.value,
                                       run.confidence.value_or(-1)});
        }
      }
    } catch (...) {
      if (!outcome.error) outcome.error = std::current_exception();
    }
  };
  Task<void> reader = startTask(ex, read());
  const std::vector<std::int16_t> samples = wavSamples(wav);
  OpenedAudioFile audio = fileAudio(wav, static_cast<std::int64_t>(samples.size()));
  std::optional<CMTime> end;
  try {
    end = co_await analyzer->analyzeSequence(audio);
  } catch (...) {
    outcome.error = std::current_exception();
  }
  if (!outcome.error) {
    if (end)
      co_await analyzer->finalizeAndFinish(*end);
    else
      co_await analyzer->cancelAndFinishNow();
  }
  co_await reader.value();
}

Outcome analyze(const std::string& wav, const InstalledModel& model) {
  MainLoop loop;
  std::shared_ptr<Recognizers> recognizers = makeRecognizers(loop.executor(), kRecognizer);
  Outcome outcome;
  auto run = [&]() -> Async<void> {
    co_await analyzeOn(loop.executor(), wav, model, recognizers, outcome);
    recognizers.reset();
    loop.stop();
  };
  startTask(loop.executor(), run());
  loop.run();
  return outcome;
}

// The same with CLIPWRIGHT_SPEECH_WORKERS set to `workers`.
Outcome analyzeWith(unsigned workers, const std::string& wav, const InstalledModel& model) {
  ::setenv("CLIPWRIGHT_SPEECH_WORKERS", std::to_string(workers).c_str(), 1);
  Outcome outcome = analyze(wav, model);
  ::unsetenv("CLIPWRIGHT_SPEECH_WORKERS");
  return outcome;
}

std::string lowerText(const std::vector<Word>& words) {
  std::string text;
  for (const Word& w : words) {
    for (char c : w.text)
      if (std::isalpha(static_cast<unsigned char>(c)))
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    text += ' ';
  }
  return text;
}

class WhisperEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (tinyModelDir().empty() || !fs::exists(fs::path(tinyModelDir()) / "model.safetensors"))
      GTEST_SKIP() << "CLIPWRIGHT_TEST_WHISPER_TINY names no whisper-tiny folder";
  }
};

// --- Words ------------------------------------------------------------------------

TEST_F(WhisperEngineTest, ClipGivesItsWordsInOrderInsideTheFile) {
  const std::vector<std::int16_t> samples = wavSamples(kClip);
  const Outcome outcome = analyze(kClip, whisperModel(tinyModelDir()));
  if (outcome.error) std::rethrow_exception(outcome.error);
  ASSERT_FALSE(outcome.words.empty());
  // "And Mr. John Dashwood had then leisure to consider ..."
  const std::string text = lowerText(outcome.words);
  for (const char* expected : {"john ", "dashwood ", "leisure "})
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  const std::int64_t clipFrames = static_cast<std::int64_t>(samples.size()) * 100 / 16000 + 1;
  for (std::size_t i = 0; i < outcome.words.size(); ++i) {
    const Word& w = outcome.words[i];
    SCOPED_TRACE(w.text);
    EXPECT_FALSE(w.text.empty());
    EXPECT_NE(w.text.front(), ' ');
    EXPECT_NE(w.text.back(), ' ');
    EXPECT_GE(w.start, i == 0 ? 0 : outcome.words[i - 1].start);
    EXPECT_GT(w.end, w.start);
    EXPECT_LE(w.end, clipFrames);
    EXPECT_GE(w.confidence, 0.0);
    EXPECT_LE(w.confidence, 1.0);
  }
}

TEST_F(WhisperEngineTest, OneWorkerAndSeveralGiveTheSameWordsOnALongFile) {
  TempDir dir;
  const std::string wav = librivoxRounds(dir.path(), 5);  // about two minutes
  const InstalledModel model = whisperModel(tinyModelDir());
  const Outcome one = analyzeWith(1, wav, model);
  if (one.error) std::rethrow_exception(one.error);
  const Outcome several = analyzeWith(4, wav, model);
  if (several.error) std::rethrow_exception(several.error);
  // Several windows, each a result of its own.
  EXPECT_GE(one.results, 4u);
  EXPECT_EQ(one.results, several.results);
  expectIdentical(one.words, several.words);
  for (std::size_t i = 1; i < one.words.size(); ++i)
    EXPECT_GE(one.words[i].start, one.words[i - 1].start) << one.words[i].text;
}

// Passes of several locales through one set of recognizers, one after the
// other, as a run's: each pass decodes in its own language (de-DE's words
// are not en-US's), a language the model does not know fails its pass
// alone with an error that names it, and the next pass gets its words.
TEST_F(WhisperEngineTest, PassesOfSeveralLanguagesShareTheRecognizer) {
  const auto withLanguage = [](const char* tag, const char* language) {
    InstalledModel model = whisperModel(tinyModelDir());
    model.tag = tag;
    model.modelLanguage = language;
    return model;
  };
  const std::vector<InstalledModel> passes = {
      withLanguage("en-US", "en"), withLanguage("tlh", "tlh"), withLanguage("de-DE", "de"),
      withLanguage("en-GB", "en")};
  // Told the plan, the first pass computes the later languages' words from
  // its own encodings (tlh's refused alone); without it, each pass decodes
  // in turn. Both give every pass the same words or the same error.
  std::optional<std::vector<Word>> germanInTurn;
  for (const bool planned : {false, true}) {
    SCOPED_TRACE(planned ? "planned" : "in turn");
    // Planned, the languages decode at once on threads of their own even
    // where the machine gives a worker too few (test builds).
    if (planned) ::setenv("CLIPWRIGHT_SPEECH_TEST_LANE_THREADS", "8", 1);
    MainLoop loop;
    std::shared_ptr<Recognizers> recognizers = makeRecognizers(loop.executor(), kRecognizer);
    if (planned)
      recognizers->expect(std::vector<std::optional<InstalledModel>>(passes.begin(), passes.end()),
                          true);
    Outcome english, unknown, german, englishAgain;
    auto run = [&]() -> Async<void> {
      co_await analyzeOn(loop.executor(), kClip, passes[0], recognizers, english);
      co_await analyzeOn(loop.executor(), kClip, passes[1], recognizers, unknown);
      co_await analyzeOn(loop.executor(), kClip, passes[2], recognizers, german);
      co_await analyzeOn(loop.executor(), kClip, passes[3], recognizers, englishAgain);
      recognizers.reset();
      loop.stop();
    };
    startTask(loop.executor(), run());
    loop.run();
    ::unsetenv("CLIPWRIGHT_SPEECH_TEST_LANE_THREADS");

    if (english.error) std::rethrow_exception(english.error);
    if (german.error) std::rethrow_exception(german.error);
    if (englishAgain.error) std::rethrow_exception(englishAgain.error);
    ASSERT_FALSE(english.words.empty());
    ASSERT_FALSE(german.words.empty());
    EXPECT_NE(describe(english.words), describe(german.words));
    expectIdentical(englishAgain.words, english.words);
    if (germanInTurn)
      expectIdentical(german.words, *germanInTurn);
    else
      germanInTurn = german.words;
    ASSERT_TRUE(unknown.error);
    try {
      std::rethrow_exception(unknown.error);
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), speech::kModelLoadFailed) << error.localizedDescription();
      EXPECT_EQ(error.localizedDescription(),
                "cannot load the tlh model from \"" + tinyModelDir() +
                    "\": the model does not know the language \"tlh\"");
    }
    EXPECT_TRUE(unknown.words.empty());
  }
}

// --- Quiet ------------------------------------------------------------------------

TEST_F(WhisperEngineTest, NoSpeechGivesNoWords) {
  TempDir dir;
  struct Row {
    const char* name;
    std::vector<std::string> synth;  // sox -n ... synth arguments
  };
  const Row rows[] = {
      {"silence", {"trim", "0", "10"}},
      {"pink noise", {"synth", "10", "pinknoise", "vol", "0.3"}},
      {"white noise", {"synth", "10", "whitenoise", "vol", "0.3"}},
      {"tone", {"synth", "10", "sine", "440", "vol", "0.5"}},
      {"chord",
       {"synth", "10", "sine", "262", "sine", "330", "sine", "392", "remix", "-", "vol", "0.5"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string wav = (dir.path() / (std::string(row.name) + ".wav")).string();
    std::vector<std::string> args = {"-n", "-r", "16000", "-c", "1", "-b", "16", wav};
    args.insert(args.end(), row.synth.begin(), row.synth.end());
    sox(args);
    const Outcome outcome = analyze(wav, whisperModel(tinyModelDir()));
    if (outcome.error) std::rethrow_exception(outcome.error);
    EXPECT_TRUE(outcome.words.empty()) << describe(outcome.words);
  }
}

// --- Damaged model files ----------------------------------------------------------

// A copy of the model folder: every file linked, except those a row damages.
fs::path modelCopy(const fs::path& into) {
  fs::create_directories(into);
  for (const fs::directory_entry& e : fs::directory_iterator(tinyModelDir()))
    fs::create_symlink(e.path(), into / e.path().filename());
  return into;
}

// model.safetensors with its JSON header passed through `edit` (and padded
// with spaces to its old length, so the data stays where it was).
void editHeader(const fs::path& dir, const std::function<void(std::string&)>& edit) {
  std::string bytes = readAll(fs::path(tinyModelDir()) / "model.safetensors");
  std::uint64_t length = 0;
  std::memcpy(&length, bytes.data(), 8);
  std::string header = bytes.substr(8, length);
  edit(header);
  ASSERT_LE(header.size(), length);
  header.resize(length, ' ');
  bytes.replace(8, length, header);
  writeAll(dir / "model.safetensors", bytes);
}

// Replaces the first `from` in `text` with `to`.
void replaceFirst(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The length a decode request states is the tool's word, not checked: any
// double gives a count, the most for one no file has.
TEST_F(WhisperEngineTest, AnyStatedLengthGivesItsStretches) {
  const std::unique_ptr<speech::WhisperEngine> engine =
      speech::WhisperEngine::load(whisperModel(tinyModelDir()));
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const struct {
    double seconds;
    std::uint64_t stretches;
  } rows[] = {
      {0, 1},    {-5, 1},     {std::nan(""), 1}, {30, 1},
      {30.5, 2}, {3600, 120}, {1e30, kMost},     {std::numeric_limits<double>::infinity(), kMost}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(engine->stretchesFor(row.seconds), row.stretches);
  }
}

TEST_F(WhisperEngineTest, DamagedModelFilesAreOneErrorNamingTheFile) {
  struct Row {
    const char* name;
    const char* file;  // the file the message names
    std::function<void(const fs::path& dir)> damage;
  };
  const fs::path tiny = tinyModelDir();
  const Row rows[] = {
      {"weights missing", "model.safetensors",
       [](const fs::path& d) { fs::remove(d / "model.safetensors"); }},
      {"weights cut short", "model.safetensors",
       [&](const fs::path& d) {
         const std::string bytes = readAll(tiny / "model.safetensors");
         writeAll(d / "model.safetensors", bytes.substr(0, bytes.size() / 2));
       }},
      {"weights cut inside the header", "model.safetensors",
       [&](const fs::path& d) {
         writeAll(d / "model.safetensors", readAll(tiny / "model.safetensors").substr(0, 100));
       }},
      {"header length past the file", "model.safetensors",
       [&](const fs::path& d) {
         std::string bytes = readAll(tiny / "model.safetensors").substr(0, 4096);
         const std::uint64_t huge = 1ull << 40;
         std::memcpy(bytes.data(), &huge, 8);
         writeAll(d / "model.safetensors", bytes);
       }},
      {"header that is not JSON", "model.safetensors",
       [&](const fs::path& d) { editHeader(d, [](std::string& h) { h[0] = '['; }); }},
      {"header whose dtype lies", "model.safetensors",
       [&](const fs::path& d) {
         editHeader(d, [](std::string& h) { replaceFirst(h, "\"F32\"", "\"I64\""); });
       }},
      {"header whose offsets lie", "model.safetensors",
       [&](const fs::path& d) {
         editHeader(d, [](std::string& h) {
           replaceFirst(h, "\"data_offsets\":[0,", "\"data_offsets\":[9,");
         });
       }},
      {"config that does not match the weights", "config.json",
       [&](const fs::path& d) {
         std::string config = readAll(tiny / "config.json");
         replaceFirst(config, "\"d_model\": 384", "\"d_model\": 512");
         writeAll(d / "config.json", config);
       }},
      {"config that is not JSON", "config.json",
       [](const fs::path& d) { writeAll(d / "config.json", "{\"d_model\": "); }},
      {"generation config missing", "generation_config.json",
       [](const fs::path& d) { fs::remove(d / "generation_config.json"); }},
      {"vocabulary missing", "vocab.json", [](const fs::path& d) { fs::remove(d / "vocab.json"); }},
      {"vocabulary damaged", "vocab.json",
       [&](const fs::path& d) {
         const std::string vocab = readAll(tiny / "vocab.json");
         writeAll(d / "vocab.json", vocab.substr(0, vocab.size() / 3));
       }},
      {"special tokens missing", "added_tokens.json",
       [](const fs::path& d) { fs::remove(d / "added_tokens.json"); }},
      {"special tokens damaged", "added_tokens.json",
       [](const fs::path& d) { writeAll(d / "added_tokens.json", "{\"<|endoftext|>\": \"x\"}"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path model = modelCopy(dir.path() / "model");
    row.damage(model);
    if (::testing::Test::HasFatalFailure()) return;
    const Outcome outcome = analyze(kShortClip, whisperModel(model.string()));
    ASSERT_TRUE(outcome.error);
    try {
      std::rethrow_exception(outcome.error);
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), kSpeechDomain);
      EXPECT_EQ(error.code(), speech::kModelLoadFailed) << error.localizedDescription();
      const std::string message = error.localizedDescription();
      EXPECT_EQ(message.rfind("cannot load the en-US model from \"" + model.string() + "\": ", 0),
                0u)
          << message;
      EXPECT_NE(message.find(row.file), std::string::npos) << message;
      // The recognizer refused the files; it did not die of them.
      EXPECT_EQ(message.find("the recognizer stopped"), std::string::npos) << message;
    }
    EXPECT_TRUE(outcome.words.empty());
  }
}

}  // namespace
}  // namespace clipwright::linux_platform
