// Model installation as a host application sees it: the tool run as a child
// process with a catalog in a temporary XDG_DATA_HOME whose en-GB entry is
// Debian's en-us model, served as an archive from a loopback server.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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
#include "tests/e2e/install/served_model.h"
#include "tests/support/private_data.h"
#include "tests/support/processes.h"
#include "tests/support/run_binary.h"

namespace clipwright::testing {
namespace {

namespace files = linux_platform::files;

const std::string kRecognizer = "clipwright-speech-recognizer";

class InstallThroughTool : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access(kInstallAudio.c_str(), R_OK) != 0 || modelArchive().empty())
      GTEST_SKIP() << "needs pocketsphinx-en-us and its test data";
    data_.emplace();
    dataHome_ = data_->dataHome();
    store_ = data_->store();
  }
  void TearDown() override { data_.reset(); }

  void writeCatalog(const std::string& url) { writeModelCatalog(dataHome_, url); }

  RunResult run(std::optional<std::size_t> killAfterBytes = std::nullopt) {
    RunOptions options;
    options.killAfterBytes = killAfterBytes;
    return run(options);
  }
  RunResult run(RunOptions options) {
    options.timeout = std::chrono::seconds(300);
    return runBuiltTool({kInstallAudio, "en-GB"}, *data_, options);
  }

  // Serves the model whole, and catalogs it.
  void serveModel(TestHttpServer& server) {
    CannedResponse whole;
    whole.body = modelArchive();
    server.route("/en-gb.tar", whole);
    writeCatalog(server.url("/en-gb.tar"));
  }

  // Serves the model a piece at a time: minutes for the whole archive.
  void serveSlowly(TestHttpServer& server) {
    CannedResponse slow;
    slow.body = modelArchive();
    slow.trickleBytes = 64 * 1024;
    slow.tricklePause = std::chrono::milliseconds(100);
    server.route("/slow.tar", slow);
    writeCatalog(server.url("/slow.tar"));
  }

  std::vector<std::string> storeEntries(const std::string& prefix) {
    std::vector<std::string> names;
    for (const std::string& n : listDir(store_))
      if (n.rfind(prefix, 0) == 0) names.push_back(n);
    return names;
  }

  // Neither the model nor a working directory of its install is there.
  void expectNoModelLeft() {
    EXPECT_EQ(base::entryKind(store_ + "/en-GB"), base::FileKind::missing);
    EXPECT_TRUE(storeEntries(".partial-").empty());
  }

  std::optional<PrivateData> data_;
  std::string dataHome_, store_;
};

TEST_F(InstallThroughTool, FirstRunInstallsSecondRunDoesNot) {
  TestHttpServer server;
  CannedResponse r;
  r.body = modelArchive();
  // Long enough for several poller events.
  r.trickleBytes = 1 << 20;
  r.tricklePause = std::chrono::milliseconds(40);
  server.route("/en-gb.tar", r);
  writeCatalog(server.url("/en-gb.tar"));

  const RunResult first = run();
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
  EXPECT_EQ(result->find("locale")->string(), "en-GB");
  ASSERT_NE(result->find("words"), nullptr);
  EXPECT_FALSE(result->find("words")->array().empty()) << first.lines.back().text;
  EXPECT_TRUE(linux_platform::storedModel(store_, "en-GB").has_value());
  EXPECT_EQ(server.requests("/en-gb.tar"), 1);

  const RunResult second = run();
  expectNoInstall(second, first.lines.back().text);
  EXPECT_EQ(server.requests("/en-gb.tar"), 1);
}

// RLIMIT_STACK at 64 KiB (soft and hard) sizes every new thread's stack too
// unless the tool says otherwise: the install worker (curl, libarchive) and
// the libraries' threads must still have room, and the run ends in words.
TEST_F(InstallThroughTool, ASmallStackStillInstallsAndRecognizes) {
  TestHttpServer server;
  serveModel(server);
  RunOptions options;
  options.limits = {{RLIMIT_STACK, 65536}};
  const RunResult r = run(options);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  ASSERT_FALSE(r.lines.empty()) << "signal " << r.signal;
  EXPECT_TRUE(r.lines.back().text.starts_with("{\"locale\":\"en-GB\",\"words\":[{"))
      << r.lines.back().text;
  EXPECT_TRUE(linux_platform::storedModel(store_, "en-GB").has_value());
}

// The install records what each file of the model held; a file damaged
// afterwards (here the dictionary cut short, which the engine would take
// and then recognize fewer words) ends the next run in one error naming it.
TEST_F(InstallThroughTool, AFileDamagedAfterTheInstallIsOneErrorNamingIt) {
  TestHttpServer server;
  serveModel(server);
  const RunResult installed = run();
  ASSERT_EQ(installed.exitStatus, 0) << installed.out;

  const std::string dictionary = store_ + "/en-GB/cmudict-en-us.dict";
  std::string text;
  ASSERT_EQ(files::readFile(dictionary, text), 0);
  const std::size_t size = text.size();
  ASSERT_EQ(::truncate(dictionary.c_str(), static_cast<off_t>(size / 2)), 0);
  const RunResult damaged = run();
  EXPECT_EQ(damaged.err, "");
  EXPECT_EQ(damaged.exitStatus, 1);
  ASSERT_FALSE(damaged.lines.empty());
  const auto error = parsed(damaged.lines.back().text);
  ASSERT_TRUE(error && error->isObject() && error->find("error")) << damaged.out;
  EXPECT_EQ(error->find("error")->string(),
            "cannot load the en-GB model from \"" + store_ + "/en-GB/en-us\": \"" + dictionary +
                "\" is damaged: it holds " + std::to_string(size / 2) + " bytes, not the " +
                std::to_string(size) + " it held when the model was installed");
  EXPECT_EQ(server.requests("/en-gb.tar"), 1) << "a damaged model is not downloaded again";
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
  TestHttpServer server;
  serveModel(server);
  const RunResult installed = run();
  ASSERT_EQ(installed.exitStatus, 0) << installed.out;
  const std::string gate = data_->root() + "/removed";
  const auto removeModel = [&] {
    const RunResult removal = runBuiltModels({"remove", "en-GB"}, *data_);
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
  int requests = 1;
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
          for (const ProcessEntry& p : liveProcesses())
            found = found || (p.argv.size() > 2 && p.argv[0].ends_with(kRecognizer) &&
                              p.argv[1] == std::to_string(tool));
          if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(found) << "the run never started its recognizer";
        removeModel();
      };
    }
    const RunResult removed = run(options);
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(removed.exitStatus, 1);
    ASSERT_FALSE(removed.lines.empty());
    EXPECT_EQ(removed.lines.back().text,
              "{\"error\":\"cannot load the en-GB model: it was removed while the run started\"}");
    expectNoModelLeft();

    const RunResult again = run();
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.exitStatus, 0) << again.out;
    ASSERT_FALSE(again.lines.empty());
    EXPECT_EQ(again.lines[0].text, "{\"assets\":0}");
    EXPECT_EQ(again.lines.back().text, installed.lines.back().text);
    EXPECT_EQ(server.requests("/en-gb.tar"), ++requests);
  }
}

TEST_F(InstallThroughTool, MissingArchiveIsOneErrorAndNoPartialModel) {
  TestHttpServer server;
  writeCatalog(server.url("/missing.tar"));

  const RunResult r = run();
  ASSERT_NO_FATAL_FAILURE(expectFailedInstallEvents(r));
  const auto error = parsed(r.lines.back().text);
  ASSERT_TRUE(error && error->isObject() && error->members().size() == 1) << r.out;
  ASSERT_NE(error->find("error"), nullptr) << r.out;
  EXPECT_EQ(error->find("error")->string(),
            "cannot download the en-GB model from " + server.url("/missing.tar") + ": HTTP 404");
  expectNoModelLeft();
}

TEST_F(InstallThroughTool, KilledMidDownloadThenHealthyRunSucceeds) {
  TestHttpServer server;
  serveSlowly(server);

  // {"assets":0} and the poller's first event come at once; the third
  // event is 0.3 s into the download.
  const std::size_t firstEvents = 2 * std::string("{\"assets\":0}\n").size();
  const RunResult killed = run(firstEvents + 1);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(killed.err, "");
  ASSERT_FALSE(killed.lines.empty());
  EXPECT_EQ(killed.lines[0].text, "{\"assets\":0}");
  EXPECT_EQ(server.requests("/slow.tar"), 1);
  EXPECT_FALSE(linux_platform::storedModel(store_, "en-GB").has_value());
  EXPECT_EQ(base::entryKind(store_ + "/en-GB"), base::FileKind::missing);
  EXPECT_EQ(storeEntries(".partial-en-GB-").size(), 1u) << "the kill came outside the download";

  CannedResponse healthy;
  healthy.body = modelArchive();
  server.route("/healthy.tar", healthy);
  writeCatalog(server.url("/healthy.tar"));
  const RunResult again = run();
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.exitStatus, 0) << again.out;
  ASSERT_FALSE(again.lines.empty());
  EXPECT_EQ(again.lines[0].text, "{\"assets\":0}");
  EXPECT_TRUE(linux_platform::storedModel(store_, "en-GB").has_value());
  EXPECT_TRUE(storeEntries(".partial-").empty());
}

// A run killed mid-download leaves what arrived in the store; the next run
// asks the server for the rest alone and installs the model whole.
TEST_F(InstallThroughTool, KilledMidDownloadThenTheNextRunResumesIt) {
  TestHttpServer server;
  serveSlowly(server);
  const std::size_t firstEvents = 2 * std::string("{\"assets\":0}\n").size();
  const RunResult killed = run(firstEvents + 1);
  EXPECT_EQ(killed.signal, SIGKILL);
  const std::string kept = store_ + "/.resume-en-GB";
  std::uint64_t held = 0;
  for (const std::string& name : listDir(kept))
    if (name.find('.') == std::string::npos)
      ASSERT_EQ(files::treeBytes(kept + "/" + name, held), 0);
  const std::string archive = modelArchive();
  ASSERT_GT(held, 0u) << "the kill came before the first byte";
  ASSERT_LT(held, archive.size());

  CannedResponse rest;
  rest.body = archive;
  rest.honourRange = true;
  server.route("/slow.tar", rest);
  const RunResult again = run();
  EXPECT_EQ(again.exitStatus, 0) << again.out;
  EXPECT_TRUE(linux_platform::storedModel(store_, "en-GB").has_value());
  const std::vector<std::string> heads = server.requestHeads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(server.bytesSentByRequest()[1], archive.size() - held);
  EXPECT_NE(heads[1].find("Range: bytes=" + std::to_string(held) + "-\r\n"), std::string::npos)
      << heads[1];
  EXPECT_EQ(base::entryKind(kept), base::FileKind::missing);
}

// A signal mid-download ends the run with one error event naming it, soon,
// and the install's working directory goes with it.
TEST_F(InstallThroughTool, SignalMidDownloadEndsInOneErrorAndLeavesNothing) {
  TestHttpServer server;
  serveSlowly(server);

  for (const auto& [signal, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    RunOptions options;
    options.signal = signal;
    // The poller's second event comes 0.3 s into the download.
    int lines = 0;
    options.signalWhen = [&lines](const std::string&) { return ++lines == 3; };
    const RunResult r = run(options);
    ASSERT_TRUE(r.signalledAt) << r.out;
    ASSERT_NO_FATAL_FAILURE(expectFailedInstallEvents(r));
    ASSERT_GE(r.lines.size(), 4u) << r.out;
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
  TestHttpServer server;
  serveSlowly(server);
  RunOptions options;
  options.signal = SIGTERM;
  options.stopReading = RunOptions::StopReading{
      4096, [](const std::string& line) { return line == "{\"assets\":0}"; }};
  const RunResult r = run(options);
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
  TestHttpServer server;
  serveModel(server);

  RunOptions options;
  options.limits = {{RLIMIT_FSIZE, 256 * 1024}};
  const RunResult limited = run(options);
  EXPECT_EQ(limited.signal, 0);
  EXPECT_EQ(limited.err, "");
  EXPECT_EQ(limited.exitStatus, 1) << limited.out;
  ASSERT_FALSE(limited.lines.empty());
  EXPECT_EQ(limited.lines.back().text,
            "{\"error\":\"cannot install the en-GB model: File too large\"}");
  expectNoModelLeft();
}

}  // namespace
}  // namespace clipwright::testing
