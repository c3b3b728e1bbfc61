// The built tool with a Whisper model, as a host application runs it:
// whisper-tiny from the test fixture as a folder model
// (CLIPWRIGHT_SPEECH_MODEL=<folder>), or installed from a loopback hub. The
// same bytes whatever the thread counts, one recognizer process and one
// encoding of each window for every locale of a run, a damaged model of two
// locales, and a model of the store damaged after its install.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/assets/json.h"
#include "platform/linux/assets/test_http_server.h"
#include "tests/support/private_data.h"
#include "tests/support/run_binary.h"
#include "tests/support/test_files.h"

namespace clipwright::testing {
namespace {

namespace fs = std::filesystem;
namespace json = linux_platform::json;

const std::string kDataDir = CLIPWRIGHT_SPEECH_TEST_DATA;
const std::string kShortClip = kDataDir + "/sense_and_sensibility_01_austen_64kb-0880.wav";

std::string tinyModelDir() { return testModelFolder(); }

class WhisperEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ =
        fs::path(::testing::TempDir()) / ("clipwright_whisper_e2e_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // The tool on `audio` for `locales` (en-US unless told) with the model in
  // `model`.
  RunResult run(const std::string& audio, const std::string& model,
                std::map<std::string, std::optional<std::string>> env = {},
                std::vector<std::string> locales = {"en-US"}) {
    RunOptions options;
    options.env = std::move(env);
    options.env["CLIPWRIGHT_SPEECH_MODEL"] = model;
    options.timeout = std::chrono::seconds(600);
    locales.insert(locales.begin(), audio);
    return runBuiltTool(locales, data_, options);
  }

  void sox(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/sox");
    const RunResult made = runBinary(args);
    ASSERT_EQ(made.exitStatus, 0) << made.err;
  }

  PrivateData data_;
  fs::path dir_;
};

// The last line's event, which must be the only result or error event.
json::Value finalEvent(const RunResult& r) {
  EXPECT_FALSE(r.lines.empty());
  std::size_t finals = 0;
  for (const Line& line : r.lines) {
    const json::Value event = json::parse(line.text);
    finals += event.find("progress") ? 0 : 1;
  }
  EXPECT_EQ(finals, 1u) << r.out;
  return r.lines.empty() ? json::Value() : json::parse(r.lines.back().text);
}

#if CLIPWRIGHT_TEST_HOOKS
// The thread counts the workers of a run logged (test builds only).
std::vector<unsigned> loggedThreads(const fs::path& log) {
  std::vector<unsigned> counts;
  std::ifstream in(log);
  for (unsigned n; in >> n;) counts.push_back(n);
  std::sort(counts.begin(), counts.end());
  return counts;
}
#endif

TEST_F(WhisperEndToEnd, WorkersGivenFreeSlotsAsThreadsGiveTheSameBytes) {
#if !CLIPWRIGHT_TEST_HOOKS
  GTEST_SKIP() << "needs the test build's hooks (CPUs and slots of the run's choosing)";
#else
  // A 10-s clip is one window: its one worker takes the free slots as
  // threads. The two-window file's two workers share them.
  const std::string tenSeconds = (dir_ / "ten_seconds.wav").string();
  sox({kDataDir + "/sense_and_sensibility_01_austen_64kb-0870.wav",
       kDataDir + "/sense_and_sensibility_01_austen_64kb-0880.wav", tenSeconds, "trim", "0", "10"});
  const std::string twoWindows = (dir_ / "two_windows.wav").string();
  std::vector<std::string> args;
  for (int round = 0; round < 2; ++round)
    for (const char* id : {"0870", "0880", "0890", "0920"})
      args.push_back(kDataDir + "/sense_and_sensibility_01_austen_64kb-" + id + ".wav");
  args.insert(args.end(), {twoWindows, "trim", "0", "45"});
  sox(args);

  const struct Row {
    const char* name;
    const std::string* audio;
    const char* workers;
    const char* cpus;
    const char* slots;  // the budget's
    std::vector<unsigned> threads;
  } rows[] = {
      {"10 s, 1 CPU", &tenSeconds, "1", "1", "1", {1}},
      {"10 s, 2 CPUs", &tenSeconds, "1", "2", "2", {2}},
      {"10 s, 3 CPUs", &tenSeconds, "1", "3", "3", {3}},
      {"10 s, 8 CPUs", &tenSeconds, "1", "8", "8", {8}},
      {"10 s, 8 CPUs, 3 slots", &tenSeconds, "1", "8", "3", {3}},
      {"45 s, 1 worker, 1 CPU", &twoWindows, "1", "1", "1", {1}},
      {"45 s, 2 workers, 6 CPUs", &twoWindows, "2", "6", "6", {3, 3}},
      {"45 s, 2 workers, 6 CPUs, 4 slots", &twoWindows, "2", "6", "4", {1, 3}},
  };
  std::map<const std::string*, std::string> first;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path log = dir_ / "threads.log";
    fs::remove(log);
    const RunResult r = run(*row.audio, tinyModelDir(),
                            {{"CLIPWRIGHT_SPEECH_WORKERS", row.workers},
                             {"CLIPWRIGHT_SPEECH_TEST_CPUS", row.cpus},
                             {"CLIPWRIGHT_SPEECH_TEST_SLOTS", row.slots},
                             {"CLIPWRIGHT_SPEECH_TEST_THREADS_LOG", log.string()}});
    ASSERT_EQ(r.exitStatus, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(loggedThreads(log), row.threads);
    const json::Value result = finalEvent(r);
    ASSERT_TRUE(result.find("words")) << r.out;
    EXPECT_GT(result.find("words")->array().size(), 15u);
    const auto [known, added] = first.emplace(row.audio, r.out);
    if (!added) EXPECT_EQ(r.out, known->second);
  }
#endif
}

// The recognizers' test log (CLIPWRIGHT_SPEECH_TEST_RECOGNIZER_LOG): each
// line "<pid> load <model dir>", "<pid> decode <tag> <language>" (followed
// by " + <tag> <language>" for each later pass decoded alongside) or, from a
// worker, "<pid> encode <window>".
struct RecognizerLog {
  std::set<std::string> loads;       // the pids that loaded a model
  std::set<std::string> decoders;    // the pids that took a decode request
  std::vector<std::string> decodes;  // "<tag> <language>[ + <tag> <language>]...", in order
  std::size_t encodes = 0;           // windows encoded, by every worker of every pass
};

[[maybe_unused]] RecognizerLog readRecognizerLog(const fs::path& path) {
  RecognizerLog log;
  std::istringstream lines(readAll(path));
  for (std::string pid, what; lines >> pid >> what;) {
    std::string rest;
    std::getline(lines, rest);
    if (what == "load") log.loads.insert(pid);
    if (what == "decode") {
      log.decoders.insert(pid);
      log.decodes.push_back(rest.substr(1));
    }
    if (what == "encode") ++log.encodes;
  }
  return log;
}

// Two locales of one model: one recognizer serves both passes, and one
// encoding of each window serves both languages (the second pass decoded
// alongside the first, or replaying the first's words for another region of
// the same language). The run writes the bytes of its passes run in turn,
// whatever the worker count, and its result is the one-locale run's of the
// locale that won.
TEST_F(WhisperEndToEnd, TwoLocalesOfOneModelShareOneRecognizer) {
  // Three of Debian's clips twice: about 30 s, two windows.
  const std::string wav = (dir_ / "three_clips.wav").string();
  const std::string first = kDataDir + "/sense_and_sensibility_01_austen_64kb-0870.wav";
  const std::string third = kDataDir + "/sense_and_sensibility_01_austen_64kb-0890.wav";
  sox({first, kShortClip, third, first, kShortClip, third, wav});
  if (HasFatalFailure()) return;
  const fs::path englishLog = dir_ / "recognizers_english.log";
  const RunResult english = run(wav, tinyModelDir(),
                                {{"CLIPWRIGHT_SPEECH_WORKERS", "1"},
                                 {"CLIPWRIGHT_SPEECH_TEST_RECOGNIZER_LOG", englishLog.string()}});
  ASSERT_EQ(english.exitStatus, 0) << english.out;
#if CLIPWRIGHT_TEST_HOOKS
  // The windows of the file: each encoded once by a one-locale run.
  const std::size_t windows = readRecognizerLog(englishLog).encodes;
  EXPECT_GE(windows, 2u) << readAll(englishLog);
#endif

  struct Row {
    std::vector<std::string> locales;
    std::vector<std::string> decodes;        // the decode requests the recognizer takes
    std::vector<std::string> decodesInTurn;  // the same, passes in turn
  };
  const Row rows[] = {
      {{"en-US", "de-DE"}, {"en-US en + de-DE de"}, {"en-US en", "de-DE de"}},
      {{"de-DE", "en-US"}, {"de-DE de + en-US en"}, {"de-DE de", "en-US en"}},
      // en-GB's words are en-US's: the second pass replays the first's.
      {{"en-US", "en-GB"}, {"en-US en"}, {"en-US en"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locales.front() + " " + row.locales.back());
    std::optional<RunResult> reference;
    // The passes in turn with one worker (test builds only), then shared
    // with one worker and with three.
    struct Way {
      const char* name;
      const char* workers;
      bool inTurn;
    };
    for (const Way way :
         {Way{"in turn", "1", true}, Way{"shared", "1", false}, Way{"shared", "3", false}}) {
#if !CLIPWRIGHT_TEST_HOOKS
      if (way.inTurn) continue;
#endif
      SCOPED_TRACE(std::string(way.name) + ", " + way.workers + " workers");
      const fs::path log =
          dir_ / (std::string("recognizers_") + way.workers + (way.inTurn ? "_turn" : "") + ".log");
      fs::remove(log);
      std::map<std::string, std::optional<std::string>> env = {
          {"CLIPWRIGHT_SPEECH_WORKERS", way.workers},
          {"CLIPWRIGHT_SPEECH_TEST_RECOGNIZER_LOG", log.string()}};
      if (way.inTurn) env["CLIPWRIGHT_SPEECH_TEST_PASSES_IN_TURN"] = "1";
      const RunResult r = run(wav, tinyModelDir(), env, row.locales);
      EXPECT_EQ(r.exitStatus, 0) << r.out;
      EXPECT_EQ(r.err, "");
#if CLIPWRIGHT_TEST_HOOKS
      const RecognizerLog recognizers = readRecognizerLog(log);
      EXPECT_EQ(recognizers.loads.size(), 1u) << readAll(log);
      EXPECT_EQ(recognizers.decoders, recognizers.loads) << readAll(log);
      EXPECT_EQ(recognizers.decodes, way.inTurn ? row.decodesInTurn : row.decodes) << readAll(log);
      // Shared: each window is encoded once, whatever the locales.
      EXPECT_EQ(recognizers.encodes, windows * (way.inTurn ? row.decodesInTurn.size() : 1))
          << readAll(log);
#endif
      if (!reference) {
        reference = r;
        continue;
      }
      EXPECT_EQ(r.out, reference->out);
    }
    ASSERT_TRUE(reference);
    const json::Value result = finalEvent(*reference);
    ASSERT_TRUE(result.find("locale")) << reference->out;
    if (result.find("locale")->string() == "en-US") {
      // The words and their confidences of en-US's pass run alone.
      std::string alone = english.lines.back().text;
      EXPECT_EQ(reference->lines.back().text, alone);
    } else {
      const RunResult other = run(wav, tinyModelDir(), {{"CLIPWRIGHT_SPEECH_WORKERS", "1"}},
                                  {result.find("locale")->string()});
      EXPECT_EQ(reference->lines.back().text, other.lines.back().text);
    }
  }
}

// A damaged model of a two-locale run: its one recognizer refuses it, and
// the run ends with one error event naming the file.
TEST_F(WhisperEndToEnd, ADamagedModelOfTwoLocalesIsOneErrorEvent) {
  const fs::path model = dir_ / "model";
  fs::create_directories(model);
  for (const fs::directory_entry& e : fs::directory_iterator(tinyModelDir()))
    fs::create_symlink(e.path(), model / e.path().filename());
  const std::string weights = readAll(fs::path(tinyModelDir()) / "model.safetensors");
  writeAll(model / "model.safetensors", weights.substr(0, weights.size() - 4096));
  const fs::path log = dir_ / "recognizers.log";
  const RunResult r =
      run(kShortClip, model.string(), {{"CLIPWRIGHT_SPEECH_TEST_RECOGNIZER_LOG", log.string()}},
          {"en-US", "de-DE"});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(r.err, "");
  const json::Value event = finalEvent(r);
  ASSERT_TRUE(event.find("error")) << r.out;
  const std::string error = event.find("error")->string();
  EXPECT_NE(error.find("/model/model.safetensors"), std::string::npos) << error;
  EXPECT_EQ(error.find("the recognizer stopped"), std::string::npos) << error;
#if CLIPWRIGHT_TEST_HOOKS
  const RecognizerLog recognizers = readRecognizerLog(log);
  EXPECT_EQ(recognizers.loads.size(), 1u) << readAll(log);
  EXPECT_TRUE(recognizers.decodes.empty()) << readAll(log);
#endif
}

// A model of the store damaged after its install: a file cut short or gone
// is a model not installed, which the next run installs again; a file of
// the right size that is not the catalogued one is one error event naming
// it, and no download, run after run.
TEST_F(WhisperEndToEnd, ADamagedInstallIsInstalledAgainOrNamed) {
  TestHttpServer hub;
  const char* files[] = {"config.json", "generation_config.json", "vocab.json", "added_tokens.json",
                         "model.safetensors"};
  for (const char* file : files) {
    CannedResponse response;
    response.body = readAll(fs::path(tinyModelDir()) / file);
    hub.route(std::string("/openai/whisper-tiny/resolve/main/") + file, response);
  }
  const auto downloads = [&](const std::string& file) {
    return hub.requests("/openai/whisper-tiny/resolve/main/" + file);
  };
  const std::map<std::string, std::optional<std::string>> env = {{"HF_ENDPOINT", hub.url("")}};
  const fs::path weights = fs::path(data_.store()) / "whisper-tiny" / "model.safetensors";

  const RunResult installed = run(kShortClip, "tiny", env);
  ASSERT_EQ(installed.exitStatus, 0) << installed.out;
  ASSERT_EQ(downloads("model.safetensors"), 1);
  ASSERT_TRUE(fs::is_regular_file(weights));
  const std::string words = installed.lines.back().text;
  ASSERT_NE(words.find("\"words\":[{"), std::string::npos) << words;

  struct Row {
    const char* name;
    std::function<void()> damage;
    bool installsAgain;
  };
  const Row rows[] = {
      {"weights cut short", [&] { fs::resize_file(weights, fs::file_size(weights) / 2); }, true},
      {"vocabulary removed", [&] { fs::remove(weights.parent_path() / "vocab.json"); }, true},
      {"weights changed in place",
       [&] {
         std::fstream f(weights, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(weights) / 2));
         f.put('\x7f').put('\x01').put('\x02');
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = downloads("model.safetensors");
    row.damage();
    const RunResult r = run(kShortClip, "tiny", env);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.lines.empty());
    if (row.installsAgain) {
      EXPECT_EQ(r.exitStatus, 0) << r.out;
      EXPECT_EQ(r.lines.front().text, "{\"assets\":0}") << r.out;
      EXPECT_EQ(r.lines.back().text, words);
      continue;
    }
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    const json::Value event = finalEvent(r);
    ASSERT_TRUE(event.find("error")) << r.out;
    const std::string error = event.find("error")->string();
    EXPECT_NE(error.find("\"" + weights.string() + "\" is damaged"), std::string::npos) << error;
    EXPECT_EQ(downloads("model.safetensors"), before) << "a damaged model is not downloaded again";
    // And so it stays: the next run names it again.
    const RunResult again = run(kShortClip, "tiny", env);
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.lines.back().text, r.lines.back().text);
  }
}

}  // namespace
}  // namespace clipwright::testing
