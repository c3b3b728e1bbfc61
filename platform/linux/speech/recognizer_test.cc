// The analyzer over the recognizer process, driven through the task runtime
// the way the tool drives it, with whisper-tiny: what reaches the modules,
// the end of an analysis, a recognizer kept for the next pass, and the
// failures of its setup.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/error_codes.h"
#include "platform/linux/speech/recognizer_test_support.h"
#include "tests/support/processes.h"

namespace clipwright::linux_platform {
namespace {

using namespace speech_testing;

// --- Running an analysis through the runtime --------------------------------

struct ModuleRecord {
  std::vector<TranscriptionResult> results;
  std::vector<bool> beforeAnalysisReturned;  // per result
  std::exception_ptr sequenceError;
};

struct Analysis {
  // Empty after a failure, and also after a success on audio without samples, so error has to be
  // looked at first.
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
  // Sized before any reader starts: each reader keeps a reference to its element across
  // suspensions, and a later resize would leave it dangling.
  analysis.modules.resize(options.size());
  bool returned = false;

  std::vector<std::shared_ptr<SpeechTranscriber>> modules;
  for (auto& o : options) modules.push_back(makeTranscriber(ex, Locale{"en-US"}, o));
  std::unique_ptr<SpeechAnalyzer> analyzer = makeAnalyzer(ex, modules, inventory, recognizers);

  // A coroutine lambda reaches its captures through the closure object, so read and the locals it
  // names must outlive each reader; awaiting them all before co_return sees to that. The index is
  // a parameter because parameters are copied into the coroutine's frame, while the loop variable
  // moves on.
  auto read = [&](std::size_t i) -> Async<void> {
    ModuleRecord& record = analysis.modules[i];
    try {
      while (std::optional<TranscriptionResult> result = co_await modules[i]->results().next()) {
        record.results.push_back(std::move(*result));
        record.beforeAnalysisReturned.push_back(!returned);
      }
    } catch (...) {
      // Kept as data rather than let out, so that awaiting this reader below does not throw and
      // the remaining readers are still awaited.
      record.sequenceError = std::current_exception();
    }
  };
  std::vector<Task<void>> readers;
  // Started ahead of analyzeSequence, so that results can be taken while it runs;
  // beforeAnalysisReturned depends on this order.
  for (std::size_t i = 0; i < modules.size(); ++i) readers.push_back(startTask(ex, read(i)));
  try {
    analysis.end = co_await analyzer->analyzeSequence(audio);
  } catch (...) {
    analysis.error = std::current_exception();
  }
  // Set on success and failure alike, and before the finishing call, so a result first delivered
  // by finalizeAndFinish counts as late.
  returned = true;
  // After a failure neither finishing call is made: the analyzer itself has to end each module's
  // results, or the awaits on the readers would not complete.
  if (!analysis.error) {
    // No end means there was no audio to finalize through, so the analysis is closed by cancelling
    // instead.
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
                 std::optional<InstalledModel> model = tinyModel(),
                 const std::string& recognizer = kRecognizer) {
  // Declared first and so destroyed last, after the recognizers and the coroutine closure that use
  // its executor.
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

// Flattens the results into one list in their order, with times as whole frames: a run starting at
// 120/100 and lasting 35/100 becomes [120, 155). Runs without a time range, such as the spaces
// between words, are left out, so a module without the time attribute yields no words.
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
      // A missing confidence becomes -1, outside the 0 to 1 range of a real one, so a comparison
      // shows it.
      words.push_back(Word{run.characters, start.value, start.value + duration.value,
                           run.confidence.value_or(-1)});
    }
  return words;
}

// Words are runs with a time range and a confidence, separated by untimed
// single spaces: "w", " ", "w", " ", ..., "w".
void expectWordRunsBetweenSpaces(const TranscriptionResult& result) {
  const auto& runs = result.text.runs;
  ASSERT_FALSE(runs.empty());
  // n words give n runs and n - 1 spaces, an odd total: three words make five runs, with the words
  // at 0, 2 and 4. A failed ASSERT leaves only this helper; the calling test goes on.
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

// The recognizer processes that are children of this process. Reading /proc
// can end early with an error (ESRCH) while other processes come and go; such
// a scan counts for nothing and is made again.
std::vector<pid_t> recognizerChildren() {
  // Both conditions are needed: the parent keeps out recognizers started by other test processes
  // running at the same time, and the executable keeps out other children of this one.
  std::vector<pid_t> pids;
  for (const clipwright::testing::ProcessEntry& p : clipwright::testing::liveProcesses())
    if (p.parent == ::getpid() && p.exe == kRecognizer) pids.push_back(p.pid);
  return pids;
}

// --- The analyzer over the recognizer process ----------------------------------

TEST_F(RecognizerTest, ClipGivesTimedWordRunsToEveryModuleBeforeTheEnd) {
  const std::vector<std::int16_t> samples = wavSamples(kClip);
  OpenedAudioFile audio = fileAudio(kClip, static_cast<std::int64_t>(samples.size()));
  // A second module without attributes gets the same text, bare.
  const Analysis analysis = analyze(audio, {allAttributes(), TranscriberOptions{}});
  // Rethrown so that the test fails with the analysis's own error; gtest reports an exception that
  // leaves a test body as a failure.
  if (analysis.error) std::rethrow_exception(analysis.error);

  ASSERT_TRUE(analysis.end);
  EXPECT_EQ(*analysis.end, CMTime::make(static_cast<std::int64_t>(samples.size()), 16000));
  const ModuleRecord& timed = analysis.modules[0];
  ASSERT_FALSE(timed.results.empty());
  for (const TranscriptionResult& result : timed.results) expectWordRunsBetweenSpaces(result);
  for (bool early : timed.beforeAnalysisReturned) EXPECT_TRUE(early);

  const std::vector<Word> words = wordsOf(timed.results);
  ASSERT_FALSE(words.empty());
  // One frame is 160 samples; the division rounds down and the 1 covers a started frame: 16100
  // samples are 100.6 frames, so the limit is 101.
  const std::int64_t clipFrames = static_cast<std::int64_t>(samples.size()) * 100 / 16000 + 1;
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i].text);
    // Starts may repeat but not go back. A word's end is not held against the next word's start,
    // so overlaps pass.
    EXPECT_GE(words[i].start, i == 0 ? 0 : words[i - 1].start);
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
  // A CMTime needs an integer timescale, so the fractional rate is doubled along with its length:
  // 44101 samples at 22050.5 become 88202/44101.
  const Case cases[] = {
      {16000, 8000, CMTime::make(8000, 16000)},
      {44100, 44100 * 3, CMTime::make(44100 * 3, 44100)},
      {8000, 12345, CMTime::make(12345, 8000)},
      {22050.5, 44101, CMTime::make(88202, 44101)},  // exactly 2 s
  };
  // The same 4000 samples serve each case, whatever length and rate it declares, so the expected
  // end can come only from the declared values, not from what the workers decode.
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
  // No error and no end together: analysisOf then took its cancelling branch, and the reader still
  // ended.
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
  // One Recognizers object spans both analyses; analyze() would make a fresh one each time and
  // could not show reuse.
  std::shared_ptr<Recognizers> recognizers = makeRecognizers(loop.executor(), kRecognizer);
  OpenedAudioFile audio = fileAudio(kClip, static_cast<std::int64_t>(wavSamples(kClip).size()));
  std::vector<pid_t> afterFirst, afterSecond;
  std::vector<Word> first, second;
  auto run = [&]() -> Async<void> {
    // Nothing is asserted inside the coroutine: gtest's ASSERT macros expand to a plain return,
    // which a coroutine cannot contain. Pids and words are carried out and checked after the loop.
    Analysis a =
        co_await analysisOf(loop.executor(), audio, {allAttributes()}, tinyModel(), recognizers);
    afterFirst = recognizerChildren();
    Analysis b =
        co_await analysisOf(loop.executor(), audio, {allAttributes()}, tinyModel(), recognizers);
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
      // Searching backwards from position 0 can match only at 0, which makes this a starts-with
      // test; the text after the prefix is left open.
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
    InstalledModel broken = tinyModel();
    broken.modelDir = ::testing::TempDir() + "no-such-model";
    expectError(analyze(audio, {allAttributes()}, broken), kSpeechDomain,
                "cannot load the en-US model from \"" + broken.modelDir + "\": ");
  }
  {
    SCOPED_TRACE("no recognizer executable");
    expectError(analyze(audio, {allAttributes()}, tinyModel(), "/nonexistent/recognizer"),
                kSpeechDomain,
                "cannot load the en-US model from \"" + tinyModelDir() +
                    "\": cannot start the recognizer \"/nonexistent/recognizer\": ");
  }

  // From here on the errors come from makeAnalyzer itself, thrown straight to the caller, so the
  // loop is made for its executor and never run.
  MainLoop loop;
  Inventory englishOnly({tinyModel()});
  auto recognizers = makeRecognizers(loop.executor(), kRecognizer);
  auto english = makeTranscriber(loop.executor(), Locale{"en-US"}, allAttributes());
  auto german = makeTranscriber(loop.executor(), Locale{"de-DE"}, allAttributes());
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<SpeechTranscriber>> modules;
    const char* message;
  };
  // The mixed row also fixes precedence: de-DE has no model in this inventory, yet the differing
  // locales are what gets reported.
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

// A file that is not what the catalog recorded stops the load before the
// model's files are read, and the error names the file: the recognizer
// checks the triples its command line carries.
TEST_F(RecognizerTest, AFileUnlikeItsRecordedDigestIsRefusedBeforeTheLoad) {
  const std::string config = tinyModelDir() + "/config.json";
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string fifo = ::testing::TempDir() + "clipwright-digest-fifo";
  ::unlink(fifo.c_str());
  // A FIFO left by an earlier run would make mkfifo fail, hence the unlink. Opening one for
  // reading normally blocks until a writer comes, and none does here, so the type has to be found
  // out without such an open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string gone = ::testing::TempDir() + "clipwright-no-such-file";
  const std::string zeros(64, '0');
  struct Row {
    const char* name;
    ModelFileDigest recorded;
    std::string cause;
  };
  // Size is judged before content: the first row is wrong in both and must name the size, while
  // the second has the right size and so gets as far as the digest.
  const Row rows[] = {
      {"another size",
       {config, size + 1, zeros},
       "\"" + config + "\" holds " + std::to_string(size) + " bytes, not the " +
           std::to_string(size + 1) + " of the catalogued file"},
      {"the same size, other bytes",
       {config, size, zeros},
       "\"" + config + "\" is damaged: its SHA-256 is not the catalogued file's"},
      {"gone", {gone, 1, zeros}, "\"" + gone + "\" is missing"},
      {"a FIFO in its place", {fifo, 1, zeros}, "\"" + fifo + "\" is not a regular file"},
  };
  const std::string file = wavFile("tone", roomTone(4000));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InstalledModel model = tinyModel();
    model.digests = {row.recorded};
    OpenedAudioFile audio = fileAudio(file, 4000);
    const Analysis analysis = analyze(audio, {allAttributes()}, model);
    ASSERT_TRUE(analysis.error);
    try {
      std::rethrow_exception(analysis.error);
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), kSpeechDomain);
      EXPECT_EQ(error.code(), speech::kModelLoadFailed);
      const std::string message = error.localizedDescription();
      EXPECT_TRUE(message.ends_with(": " + row.cause)) << message;
      // The folder has to come from the load error around the cause: the missing file and the FIFO
      // are placed in the temporary directory, so their causes name that instead.
      EXPECT_NE(message.find(tinyModelDir()), std::string::npos) << message;
    }
  }
  std::remove(file.c_str());
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace clipwright::linux_platform
