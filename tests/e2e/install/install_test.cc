// Model installation as a host application sees it: the tool run as a child
// process in a private data directory, with the shipped catalog's
// whisper-tiny chosen and HF_ENDPOINT naming a loopback hub that serves the
// model's files (tiny_hub.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/base/file_status.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/json.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/assets/test_archive.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/assets/test_http_server.h"
#include "tests/e2e/install/install_events.h"
#include "tests/e2e/install/tiny_hub.h"
#include "tests/support/private_data.h"
#include "tests/support/processes.h"
#include "tests/support/run_binary.h"

namespace clipwright::testing {
namespace {

namespace files = linux_platform::files;
namespace fs = std::filesystem;

// Whether `p` is a recognizer process of the tool `tool` (which names
// itself in its recognizers' arguments).
bool isRecognizerOf(const ProcessEntry& p, int tool) {
  return !p.argv.empty() && p.argv[0].ends_with("clipwright-speech-recognizer") &&
         std::find(p.argv.begin() + 1, p.argv.end(), std::to_string(tool)) != p.argv.end();
}

class InstallThroughTool : public ::testing::Test {
protected:
  void SetUp() override {
    if (!haveTinyAndAudio())
      GTEST_SKIP() << "needs the whisper_tiny fixture (CLIPWRIGHT_TEST_WHISPER_TINY) and "
                      "pocketsphinx-testdata's clip";
    data_.emplace();
    store_ = data_->store();
    model_ = store_ + "/" + kTiny;
  }
  void TearDown() override { data_.reset(); }

  RunResult run(TinyHub& hub, RunOptions options = {}) {
    for (auto& [key, value] : hub.environment()) options.env.try_emplace(key, value);
    options.timeout = std::chrono::seconds(600);
    return runBuiltTool({kInstallAudio, kLocale}, *data_, options);
  }

  bool installed() { return linux_platform::storedWhisperModel(store_, kTiny).has_value(); }

  std::vector<std::string> storeEntries(const std::string& prefix) {
    std::vector<std::string> names;
    for (const std::string& n : listDir(store_))
      if (n.rfind(prefix, 0) == 0) names.push_back(n);
    return names;
  }

  // Neither the model nor a working directory of its install is there.
  void expectNoModelLeft() {
    EXPECT_EQ(base::entryKind(model_), base::FileKind::missing);
    EXPECT_TRUE(storeEntries(".partial-").empty());
  }

  // Sends `signal` at the run's next line after the one where the hub had
  // sent `bytes` of the weights: the poller's events come every few tenths
  // of a second while the install runs, so the tool has read them by then.
  RunOptions signalMidWeights(TinyHub& hub, int signal, std::uint64_t bytes = 128 * 1024) {
    RunOptions options;
    options.signal = signal;
    options.signalWhen = [&hub, bytes, armed = false](const std::string&) mutable {
      if (armed) return true;
      armed = hub.bytesSent(kWeights) >= bytes;
      return false;
    };
    return options;
  }

  std::optional<PrivateData> data_;
  std::string store_, model_;
};

TEST_F(InstallThroughTool, FirstRunInstallsSecondRunDoesNot) {
  TinyHub hub;
  // Long enough for several poller events.
  hub.trickleWeights(8 << 20, std::chrono::milliseconds(100));

  const RunResult first = run(hub);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.exitStatus, 0) << first.out;
  ASSERT_GE(first.lines.size(), 3u) << first.out;
  EXPECT_EQ(first.lines[0].text, "{\"assets\":0}");

  // Then the poller's events, rising and below 1, before anything else.
  const auto [fractions, i] = installProgress(first);
  EXPECT_GE(fractions.size(), 2u) << first.out;
  for (std::size_t k = 1; k < fractions.size(); ++k) EXPECT_LE(fractions[k - 1], fractions[k]);
  for (double f : fractions) EXPECT_LT(f, 1.0);
  if (!fractions.empty()) EXPECT_GT(fractions.back(), 0.0);
  ASSERT_LT(i, first.lines.size());
  EXPECT_EQ(first.lines[i].text, "{\"progress\":0}");
  for (std::size_t k = i; k < first.lines.size(); ++k)
    EXPECT_FALSE(assetsValue(first.lines[k].text)) << "assets event after the install: " << k;

  const auto result = parsed(first.lines.back().text);
  ASSERT_TRUE(result && result->isObject()) << first.lines.back().text;
  ASSERT_NE(result->find("locale"), nullptr);
  EXPECT_EQ(result->find("locale")->string(), kLocale);
  ASSERT_NE(result->find("words"), nullptr);
  EXPECT_FALSE(result->find("words")->array().empty()) << first.lines.back().text;
  EXPECT_TRUE(installed());
  // Each file once, byte for byte the hub's.
  for (const std::string& file : kTinyFiles) {
    SCOPED_TRACE(file);
    EXPECT_EQ(hub.requests(file), 1);
    EXPECT_EQ(fs::file_size(model_ + "/" + file), tinyFile(file).size());
  }

  // The words of the same files used where they lie, as a folder model.
  {
    const PrivateData folder;
    RunOptions options;
    options.env["CLIPWRIGHT_SPEECH_MODEL"] = tinyFixture();
    options.timeout = std::chrono::seconds(600);
    const RunResult inPlace = runBuiltTool({kInstallAudio, kLocale}, folder, options);
    ASSERT_FALSE(inPlace.lines.empty()) << inPlace.out;
    EXPECT_EQ(inPlace.lines.front().text, "{\"progress\":0}") << "a folder model is not installed";
    EXPECT_EQ(first.lines.back().text, inPlace.lines.back().text);
  }

  const RunResult second = run(hub);
  expectNoInstall(second, first.lines.back().text);
  EXPECT_EQ(hub.requests(), int(kTinyFiles.size()));
}

// RLIMIT_STACK at 64 KiB (soft and hard) sizes every new thread's stack too
// unless the tool says otherwise: the install worker (curl) and the
// libraries' threads must still have room, and the run ends in words.
TEST_F(InstallThroughTool, ASmallStackStillInstallsAndRecognizes) {
  TinyHub hub;
  RunOptions options;
  options.limits = {{RLIMIT_STACK, 65536}};
  const RunResult r = run(hub, options);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  ASSERT_FALSE(r.lines.empty()) << "signal " << r.signal;
  EXPECT_TRUE(r.lines.back().text.starts_with("{\"locale\":\"" + kLocale + "\",\"words\":[{"))
      << r.lines.back().text;
  EXPECT_TRUE(installed());
}

// The install records what each file of the model held. A file cut short
// or gone afterwards is a model not installed, which the next run installs
// again whole; a file of its size whose bytes changed is one error naming
// it, and no download, run after run.
TEST_F(InstallThroughTool, AFileDamagedAfterTheInstallIsInstalledAgainOrNamed) {
  TinyHub hub;
  const RunResult first = run(hub);
  ASSERT_EQ(first.exitStatus, 0) << first.out;
  const std::string words = first.lines.back().text;
  const std::string vocab = model_ + "/vocab.json";
  const std::uint64_t size = tinyFile("vocab.json").size();

  struct Row {
    const char* name;
    std::function<void()> damage;
    bool installsAgain;
  } rows[] = {
      {"cut short", [&] { fs::resize_file(vocab, size / 2); }, true},
      {"gone", [&] { fs::remove(vocab); }, true},
      {"changed in place",
       [&] {
         std::fstream f(vocab, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(size / 2));
         f.put('\x01');
       },
       false},
  };
  int requests = hub.requests();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.damage();
    const RunResult r = run(hub);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.lines.empty());
    if (row.installsAgain) {
      EXPECT_EQ(r.exitStatus, 0) << r.out;
      EXPECT_EQ(r.lines.front().text, "{\"assets\":0}");
      EXPECT_EQ(r.lines.back().text, words);
      EXPECT_EQ(hub.requests(), requests += int(kTinyFiles.size()));
      EXPECT_EQ(fs::file_size(vocab), size);
      continue;
    }
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    const std::string error = errorText(r.lines.back().text);
    EXPECT_EQ(error, "cannot use the Whisper model in \"" + model_ + "\": \"" + vocab +
                         "\" is damaged: its SHA-256 is not the catalogued file's");
    EXPECT_EQ(hub.requests(), requests) << "a damaged model is not downloaded again";
    const RunResult again = run(hub);
    EXPECT_EQ(again.exitStatus, 1);
    ASSERT_FALSE(again.lines.empty());
    EXPECT_EQ(again.lines.back().text, r.lines.back().text);
    EXPECT_EQ(hub.requests(), requests);
  }
}

// `clipwright-speech-models remove` may take a model away just after a run
// found it: before the run's pass begins (the audio probe waits, a
// test-build hook, until the removal is done), or while the pass's
// recognizer loads it (the load waits likewise). Either way the run ends in
// an error that says so, not in the load error of a damaged model, and the
// next run installs the model again as usual.
TEST_F(InstallThroughTool, AModelRemovedWhileARunStartsIsSaidSoAndInstalledAgain) {
#if !CLIPWRIGHT_TEST_HOOKS
  GTEST_SKIP() << "needs the recognizer's test hooks";
#endif
  TinyHub hub;
  const RunResult first = run(hub);
  ASSERT_EQ(first.exitStatus, 0) << first.out;
  const std::string gate = data_->root() + "/removed";
  const auto removeModel = [&] {
    RunOptions options;
    options.env = hub.environment();
    const RunResult removal = runBuiltModels({"remove", kTiny}, *data_, options);
    EXPECT_EQ(removal.exitStatus, 0) << removal.out;
    std::ofstream(gate) << "";
  };
  struct Row {
    const char* name;
    const char* hook;      // what waits until the removal is done
    bool atFirstProgress;  // the removal comes at {"progress":0}, else once the recognizer runs
  } rows[] = {
      {"before the pass begins", "CLIPWRIGHT_SPEECH_TEST_PROBE_GATE", false},
      {"while the model loads", "CLIPWRIGHT_SPEECH_TEST_LOAD_GATE", true},
  };
  int requests = hub.requests();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(gate.c_str());
    RunOptions options;
    options.env[row.hook] = gate;
    if (row.atFirstProgress) {
      options.signal = 0;  // the callback is the action
      options.signalWhen = [&](const std::string& line) {
        if (line != "{\"progress\":0}") return false;
        removeModel();
        return true;
      };
    } else {
      // The run has found the model once its recognizer runs.
      options.started = [&](int tool) {
        bool found = false;
        for (int i = 0; i < 6000 && !found; ++i) {
          for (const ProcessEntry& p : liveProcesses()) found = found || isRecognizerOf(p, tool);
          if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(found) << "the run never started its recognizer";
        removeModel();
      };
    }
    const RunResult removed = run(hub, options);
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(removed.exitStatus, 1);
    ASSERT_FALSE(removed.lines.empty());
    EXPECT_EQ(removed.lines.back().text, "{\"error\":\"cannot load the " + kLocale +
                                             " model: it was removed while the run started\"}");
    expectNoModelLeft();

    const RunResult again = run(hub);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.exitStatus, 0) << again.out;
    ASSERT_FALSE(again.lines.empty());
    EXPECT_EQ(again.lines[0].text, "{\"assets\":0}");
    EXPECT_EQ(again.lines.back().text, first.lines.back().text);
    EXPECT_EQ(hub.requests(), requests += int(kTinyFiles.size()));
  }
}

// A download the hub does not have, or whose bytes are not what the catalog
// says: one error event naming it, no model and no working directory left,
// and a healthy install after it. The catalog is the test's own (the
// shipped whisper-tiny entry with one file's record changed); it wins over
// the shipped one.
TEST_F(InstallThroughTool, AFaultyDownloadIsOneErrorThenAHealthyInstallSucceeds) {
  struct Row {
    const char* name;
    std::string file;
    bool missing = false;  // the hub answers 404
    std::string sha256;    // catalogued instead of the file's, when not empty
    long sizeDelta = 0;    // added to the catalogued size
    std::string error;     // "{url}" is the file's URL
  };
  const std::string vocabSha = sha256Hex(tinyFile("vocab.json"));
  std::string otherSha = vocabSha;
  otherSha[0] = otherSha[0] == '0' ? '1' : '0';
  const Row rows[] = {
      {"a file missing", "vocab.json", true, "", 0,
       "cannot download the " + kTiny + " model from {url}: HTTP 404"},
      {"a wrong checksum", "vocab.json", false, otherSha, 0,
       "the " + kTiny + " model download is corrupt: SHA-256 " + vocabSha + ", expected " +
           otherSha},
      {"fewer bytes than catalogued", "vocab.json", false, "", 1,
       "the " + kTiny +
           " model download is corrupt: " + std::to_string(tinyFile("vocab.json").size()) +
           " bytes, expected " + std::to_string(tinyFile("vocab.json").size() + 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    data_.emplace();
    store_ = data_->store();
    model_ = store_ + "/" + kTiny;
    TinyHub hub;
    if (row.missing) hub.route(row.file, CannedResponse{.status = 404});
    std::string catalog = R"({"format": 1, "models": [{"model": "whisper-tiny",
        "engine": "whisper", "repo": "openai/whisper-tiny", "revision": "main", "files": [)";
    for (std::size_t i = 0; i < kTinyFiles.size(); ++i) {
      const std::string& file = kTinyFiles[i];
      const std::string& bytes = tinyFile(file);
      const bool faulty = file == row.file;
      catalog += std::string(i ? "," : "") + R"({"path": ")" + file + R"(", "size": )" +
                 std::to_string(long(bytes.size()) + (faulty ? row.sizeDelta : 0)) +
                 R"(, "sha256": ")" +
                 (faulty && !row.sha256.empty() ? row.sha256 : sha256Hex(bytes)) + R"("})";
    }
    PrivateData::writeCatalog(data_->dataHome(), catalog + "]}]}");

    const RunResult r = run(hub);
    ASSERT_NO_FATAL_FAILURE(expectFailedInstallEvents(r));
    std::string expected = row.error;
    if (const std::size_t at = expected.find("{url}"); at != std::string::npos)
      expected.replace(at, 5, hub.url(row.file));
    EXPECT_EQ(errorText(r.lines.back().text), expected) << r.lines.back().text;
    expectNoModelLeft();
    EXPECT_EQ(hub.requests(kWeights), 0) << "a faulty file fails the install before the weights";

    fs::remove(data_->dataHome() + "/clipwright-speech/catalog.json");
    hub.route(row.file, CannedResponse{.sharedBody = sharedTinyFile(row.file)});
    const RunResult healthy = run(hub);
    EXPECT_EQ(healthy.exitStatus, 0) << healthy.out;
    EXPECT_TRUE(installed());
    EXPECT_TRUE(storeEntries(".partial-").empty());
    EXPECT_TRUE(storeEntries(".resume-").empty());
  }
}

TEST_F(InstallThroughTool, KilledMidDownloadThenHealthyRunSucceeds) {
  TinyHub hub;
  hub.serveWeightsSlowly();
  const RunResult killed = run(hub, signalMidWeights(hub, SIGKILL));
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(killed.err, "");
  ASSERT_FALSE(killed.lines.empty());
  EXPECT_EQ(killed.lines[0].text, "{\"assets\":0}");
  EXPECT_EQ(hub.requests(kWeights), 1);
  EXPECT_FALSE(installed());
  EXPECT_EQ(base::entryKind(model_), base::FileKind::missing);
  EXPECT_EQ(storeEntries(".partial-" + kTiny + "-").size(), 1u)
      << "the kill came outside the download";

  hub.serveWeights({});
  const RunResult again = run(hub);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.exitStatus, 0) << again.out;
  ASSERT_FALSE(again.lines.empty());
  EXPECT_EQ(again.lines[0].text, "{\"assets\":0}");
  EXPECT_TRUE(installed());
  EXPECT_TRUE(storeEntries(".partial-").empty());
  EXPECT_TRUE(storeEntries(".resume-").empty());
}

// A run killed mid-download leaves what arrived in the store; the next run
// asks the hub for the rest of the weights alone and installs the model
// whole.
TEST_F(InstallThroughTool, KilledMidDownloadThenTheNextRunResumesIt) {
  TinyHub hub;
  hub.serveWeightsSlowly();
  const RunResult killed = run(hub, signalMidWeights(hub, SIGKILL));
  EXPECT_EQ(killed.signal, SIGKILL);
  const std::string kept = store_ + "/.resume-" + kTiny;
  std::uint64_t held = 0;
  for (const std::string& name : listDir(kept))
    if (name.find('.') == std::string::npos)
      ASSERT_EQ(files::treeBytes(kept + "/" + name, held), 0);
  const std::uint64_t weights = tinyFile(kWeights).size();
  ASSERT_GT(held, 0u) << "the kill came before the first byte";
  ASSERT_LT(held, weights);

  CannedResponse rest;
  rest.honourRange = true;
  hub.serveWeights(rest);
  const std::size_t before = hub.server().requestHeads().size();
  const RunResult again = run(hub);
  EXPECT_EQ(again.exitStatus, 0) << again.out;
  EXPECT_TRUE(installed());
  const std::vector<std::string> heads = hub.server().requestHeads();
  const std::vector<std::uint64_t> sent = hub.server().bytesSentByRequest();
  ASSERT_EQ(heads.size(), before + kTinyFiles.size());
  EXPECT_EQ(hub.requests(kWeights), 2);
  const std::size_t last = heads.size() - 1;
  EXPECT_EQ(heads[last].rfind("GET " + hubPath(kWeights) + " ", 0), 0u) << heads[last];
  EXPECT_EQ(sent[last], weights - held);
  EXPECT_NE(heads[last].find("Range: bytes=" + std::to_string(held) + "-\r\n"), std::string::npos)
      << heads[last];
  EXPECT_EQ(base::entryKind(kept), base::FileKind::missing);
}

// A signal mid-download ends the run with one error event naming it, soon,
// and the install's working directory goes with it.
TEST_F(InstallThroughTool, SignalMidDownloadEndsInOneErrorAndLeavesNothing) {
  TinyHub hub;
  hub.serveWeightsSlowly();
  for (const auto& [signal, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    const std::uint64_t sentBefore = hub.bytesSent(kWeights);
    const RunResult r = run(hub, signalMidWeights(hub, signal, sentBefore + 128 * 1024));
    ASSERT_TRUE(r.signalledAt) << r.out;
    ASSERT_NO_FATAL_FAILURE(expectFailedInstallEvents(r));
    EXPECT_EQ(r.lines.back().text, "{\"error\":\"interrupted by " + std::string(name) + "\"}");
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(r.endedAt - *r.signalledAt);
    EXPECT_LT(waited, std::chrono::seconds(10)) << "ended " << waited.count() << " ms after";
    expectNoModelLeft();
  }
}

// A host that stops reading mid-install, its pipe shrunk to 4 KiB and full:
// the poller's next event waits, and a signal then ends the run at once
// all the same, with status 1 and the install's working directory gone.
TEST_F(InstallThroughTool, ASignalWhileAHostStopsReadingMidInstallLeavesNothing) {
  TinyHub hub;
  hub.serveWeightsSlowly();
  RunOptions options;
  options.signal = SIGTERM;
  options.stopReading = RunOptions::StopReading{
      4096, [](const std::string& line) { return line == "{\"assets\":0}"; }};
  const RunResult r = run(hub, options);
  ASSERT_TRUE(r.signalledAt);
  EXPECT_EQ(r.exitStatus, 1) << "signal " << r.signal;
  EXPECT_LT(r.endedAt - *r.signalledAt, std::chrono::seconds(1));
  EXPECT_EQ(r.err, "");
  for (const Line& line : r.lines)
    EXPECT_TRUE(line.text.find_first_not_of('#') == std::string::npos || assetsValue(line.text))
        << line.text;
  expectNoModelLeft();
}

// Over a file size limit the write fails and the install ends in its own
// error, rather than SIGXFSZ killing the process.
TEST_F(InstallThroughTool, FileSizeLimitEndsTheInstallInItsError) {
  TinyHub hub;
  RunOptions options;
  options.limits = {{RLIMIT_FSIZE, 256 * 1024}};
  const RunResult limited = run(hub, options);
  EXPECT_EQ(limited.signal, 0);
  EXPECT_EQ(limited.err, "");
  EXPECT_EQ(limited.exitStatus, 1) << limited.out;
  ASSERT_FALSE(limited.lines.empty());
  EXPECT_EQ(limited.lines.back().text,
            "{\"error\":\"cannot install the " + kTiny + " model: File too large\"}");
  expectNoModelLeft();
}

// A host that ignores SIGCHLD (Python's subprocess after
// signal(SIGCHLD, SIG_IGN), some daemons) hands that on through exec, and
// the kernel would then reap the tool's children itself: no wait could say
// how one ended. The tool must see what it sees when a shell starts it: an
// install from the hub and the run after it, a probe that crashes, a
// recognizer that dies while it loads. Each row's last event and status are
// the same under either disposition.
TEST_F(InstallThroughTool, AHostThatIgnoresSigchldGetsWhatAShellWouldGet) {
#if !CLIPWRIGHT_TEST_HOOKS
  GTEST_SKIP() << "needs the recognizer's test hooks";
#endif
  TinyHub hub;
  // The tool started by a host in Python that gives SIGCHLD `disposition`
  // ("default" or "ignore") and execs it: an ignored SIGCHLD survives exec.
  const auto runFromPython = [&hub](const std::string& disposition, const PrivateData& data,
                                    RunOptions options) {
    std::map<std::string, std::optional<std::string>> env = data.environment();
    for (auto& [key, value] : hub.environment()) env[key] = value;
    for (auto& [key, value] : options.env) env[key] = std::move(value);
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(600);
    return runBinary(
        {"/usr/bin/python3", "-c",
         "import os, signal, sys\n"
         "signal.signal(signal.SIGCHLD,\n"
         "              signal.SIG_IGN if sys.argv[1] == 'ignore' else signal.SIG_DFL)\n"
         "os.execv(sys.argv[2], sys.argv[2:])\n",
         disposition, toolPath(), kInstallAudio, kLocale},
        options);
  };
  struct Row {
    const char* name;
    bool installs;  // on a fresh data directory, else on one with the model installed
    std::function<RunOptions(const PrivateData& data, int& tool)> options;
    std::string lastEventStart;  // under the default disposition
  };
  const Row rows[] = {
      {"an install from the hub", true, [](const PrivateData&, int&) { return RunOptions{}; },
       "{\"locale\":\"" + kLocale + "\",\"words\":[{"},
      {"a probe that crashes", false,
       [](const PrivateData&, int&) {
         RunOptions options;
         options.env["CLIPWRIGHT_SPEECH_TEST_PROBE_DIES"] = "1";
         return options;
       },
       "{\"error\":\"cannot open audio file "},
      {"a recognizer that dies while it loads", false,
       [](const PrivateData& data, int& tool) {
         RunOptions options;
         // The model never loads: the recognizer waits until it is killed.
         options.env["CLIPWRIGHT_SPEECH_TEST_LOAD_GATE"] = data.root() + "/never";
         options.started = [&tool](int pid) { tool = pid; };
         options.signalWhen = [&tool](const std::string& line) {
           if (line != "{\"progress\":0}") return false;
           for (int i = 0; i < 3000; ++i) {
             for (const ProcessEntry& p : liveProcesses())
               if (isRecognizerOf(p, tool)) {
                 ::kill(p.pid, SIGKILL);
                 return true;
               }
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
           }
           ADD_FAILURE() << "no recognizer to kill";
           return true;
         };
         return options;
       },
       "{\"error\":\"cannot load the " + kLocale + " model from \\\""},
  };
  // The rows after the first run on a model a plain run installed.
  const PrivateData& installedData = *data_;
  ASSERT_EQ(run(hub).exitStatus, 0);
  std::map<std::string, std::pair<std::string, int>> byDefault;  // by row: last event, status
  for (const std::string disposition : {"default", "ignore"}) {
    SCOPED_TRACE(disposition);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const PrivateData fresh;
      const PrivateData& data = row.installs ? fresh : installedData;
      int tool = 0;
      const RunResult r = runFromPython(disposition, data, row.options(data, tool));
      EXPECT_EQ(r.err, "");
      ASSERT_FALSE(r.lines.empty()) << "status " << r.exitStatus << ", signal " << r.signal;
      if (row.installs) EXPECT_EQ(r.lines.front().text, "{\"assets\":0}");
      // The data directory's path as "@", the same in both.
      std::string last = r.lines.back().text, root;
      for (char c : data.root()) root += c == '/' ? std::string("\\/") : std::string(1, c);
      for (std::size_t at; (at = last.find(root)) != std::string::npos;)
        last.replace(at, root.size(), "@");
      if (disposition == "default") {
        EXPECT_TRUE(last.starts_with(row.lastEventStart)) << last;
        byDefault[row.name] = {last, r.exitStatus};
      } else {
        EXPECT_EQ(last, byDefault[row.name].first);
        EXPECT_EQ(r.exitStatus, byDefault[row.name].second);
      }
    }
  }
  EXPECT_NE(byDefault[rows[1].name].first.find("(Segmentation fault)"), std::string::npos);
  EXPECT_NE(byDefault[rows[2].name].first.find("the recognizer stopped (Killed)"),
            std::string::npos);
}

}  // namespace
}  // namespace clipwright::testing
