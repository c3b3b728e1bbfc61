// Installs ahead of a run through the models command: the tool's own
// resolution, installer, events and errors, with Debian's en-us model
// catalogued as en-GB and served as an archive from a loopback server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "platform/base/file_status.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/assets/test_archive.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/assets/test_http_server.h"
#include "tests/e2e/install/install_events.h"
#include "tests/e2e/install/served_model.h"
#include "tests/support/private_data.h"
#include "tests/support/run_binary.h"

namespace clipwright::testing {
namespace {

// Drives the models command's install, list and remove as child processes, each time over one
// private data home and one loopback server that belong to a single test. A test first serves
// something, which routes a response and writes the catalog entry pointing at it, and only then
// runs the command, since the command finds the download through that catalog. What happened is
// judged from the lines the command printed, from what is left in the store, and in the first test
// also from how often the server was asked.
class InstallThroughModels : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access(kInstallAudio.c_str(), R_OK) != 0 || modelArchive().empty())
      GTEST_SKIP() << "needs pocketsphinx-en-us and its test data";
  }

  void serve(const std::string& path, CannedResponse response) {
    server_.route(path, std::move(response));
    writeModelCatalog(data_.dataHome(), server_.url(path));
  }
  void serveWhole() {
    CannedResponse whole;
    whole.body = modelArchive();
    serve("/en-gb.tar", whole);
  }

  RunResult models(const std::vector<std::string>& args, RunOptions options = {}) {
    // Replaces whatever timeout the caller set; the options are a copy, so the caller's own stay
    // as they were.
    options.timeout = std::chrono::seconds(300);
    return runBuiltModels(args, data_, options);
  }

  std::vector<std::string> workingDirectories() {
    std::vector<std::string> names;
    // rfind with position 0 tests only the start of the name, so ".partial-en-GB-1" is listed and
    // "en-GB" is not.
    for (const std::string& name : listDir(data_.store()))
      if (name.rfind(".partial-", 0) == 0) names.push_back(name);
    return names;
  }

  TestHttpServer server_;
  const PrivateData data_;
};

TEST_F(InstallThroughModels, InstallsAheadSoTheRunInstallsNothing) {
  // A pause after each 1 MiB stretches the download, so that the poller has time for at least one
  // event.
  serve("/en-gb.tar",
        TestHttpServer::trickled(modelArchive(), 1 << 20, std::chrono::milliseconds(40)));
  // The locale is given in its POSIX form; the result and the store must carry the catalog's tag,
  // en-GB.
  const RunResult installed = models({"install", "en_GB.UTF-8"});
  EXPECT_EQ(installed.err, "");
  EXPECT_EQ(installed.exitStatus, 0) << installed.out;
  ASSERT_GE(installed.lines.size(), 3u) << installed.out;
  EXPECT_EQ(installed.lines.front().text, "{\"assets\":0}");
  const auto [fractions, end] = installProgress(installed);
  EXPECT_GE(fractions.size(), 1u) << installed.out;
  for (std::size_t k = 1; k < fractions.size(); ++k) EXPECT_LE(fractions[k - 1], fractions[k]);
  // Exactly one line may follow the assets events. With the opening event, two fractions and the
  // result there are 4 lines, and end is 3.
  ASSERT_EQ(end + 1, installed.lines.size()) << installed.out;
  EXPECT_EQ(installed.lines.back().text, "{\"installed\":[\"en-GB\"]}");
  EXPECT_TRUE(linux_platform::storedModel(data_.store(), "en-GB"));

  // Listed as installed now; installing again, with Debian's en-US beside
  // it, downloads nothing and names both.
  EXPECT_NE(models({"list"}).out.find("{\"locale\":\"en-GB\",\"source\":\"installed\",\"bytes\":"),
            std::string::npos);
  // en-GB and en_GB are the same model, so three arguments give two names, in the order first
  // asked for.
  const RunResult again = models({"install", "en-GB", "en-US", "en_GB"});
  EXPECT_EQ(again.out, "{\"installed\":[\"en-GB\",\"en-US\"]}\n");
  EXPECT_EQ(again.exitStatus, 0);

  const RunResult run = runBuiltTool({kInstallAudio, "en-GB"}, data_);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.front().text, "{\"progress\":0}") << "the run installed again";
  EXPECT_EQ(run.lines.back().text.rfind("{\"locale\":\"en-GB\",\"words\":[{", 0), 0u) << run.out;
  // The count covers both install commands and the tool's run, so one request means that only the
  // first install downloaded.
  EXPECT_EQ(server_.requests("/en-gb.tar"), 1);

  const RunResult removed = models({"remove", "en-GB"});
  EXPECT_EQ(removed.out, "{\"removed\":[\"en-GB\"]}\n");
  EXPECT_FALSE(linux_platform::storedModel(data_.store(), "en-GB"));
}

TEST_F(InstallThroughModels, AFailedInstallEndsInTheToolsErrorAndLeavesNothing) {
  CannedResponse missing;
  missing.status = 404;
  serve("/missing.tar", missing);
  const RunResult r = models({"install", "en-GB"});
  // An ASSERT inside the helper returns only from the helper. This wrapper ends the test too,
  // before back() is called on lines that may be empty.
  ASSERT_NO_FATAL_FAILURE(expectFailedInstallEvents(r));
  EXPECT_EQ(errorText(r.lines.back().text),
            "cannot download the en-GB model from " + server_.url("/missing.tar") + ": HTTP 404");
  EXPECT_EQ(base::entryKind(data_.store() + "/en-GB"), base::FileKind::missing);
  EXPECT_EQ(workingDirectories(), std::vector<std::string>{});
}

// A signal mid-download ends the install as it ends the tool's: one error
// event naming it, status 1, and no working directory left.
TEST_F(InstallThroughModels, ASignalMidDownloadEndsInOneErrorAndLeavesNothing) {
  // 64 KiB every 100 ms is about 640 KiB a second, slow enough for the signal to arrive while the
  // archive is still coming.
  serve("/slow.tar",
        TestHttpServer::trickled(modelArchive(), 64 * 1024, std::chrono::milliseconds(100)));
  // The three rounds share a store and a server, so each must clean up fully for the next to start
  // from an empty store.
  for (const auto& [signal, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    RunOptions options;
    options.signal = signal;
    // The poller's second event comes 0.3 s into the download.
    int lines = 0;
    // The third line is the opening event plus two from the poller. The counter is declared inside
    // the loop, so each signal starts again from zero.
    options.signalWhen = [&lines](const std::string&) { return ++lines == 3; };
    const RunResult r = models({"install", "en-GB"}, options);
    ASSERT_TRUE(r.signalledAt) << r.out;
    ASSERT_NO_FATAL_FAILURE(expectFailedInstallEvents(r));
    EXPECT_EQ(r.lines.back().text, "{\"error\":\"interrupted by " + std::string(name) + "\"}");
    EXPECT_EQ(base::entryKind(data_.store() + "/en-GB"), base::FileKind::missing);
    EXPECT_EQ(workingDirectories(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace clipwright::testing
