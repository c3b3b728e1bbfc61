// Installs ahead of a run through the models command: the tool's own
// resolution, installer, events and errors, with the shipped catalog's
// whisper-tiny chosen and fetched from a loopback hub (tiny_hub.h): the
// files the catalog gives, the listing, nothing fetched again, removal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "output/event.h"
#include "platform/base/file_status.h"
#include "platform/linux/assets/catalog.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/assets/test_archive.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/assets/test_http_server.h"
#include "tests/e2e/install/install_events.h"
#include "tests/e2e/install/tiny_hub.h"
#include "tests/support/private_data.h"
#include "tests/support/run_binary.h"

namespace clipwright::testing {
namespace {

// Runs the built models command, and once the tool itself, against a loopback hub and a private
// store. Each check compares three things: the event lines printed, what is on disk, and how many
// requests the hub counted. The fixture object is new for each test, but within a test the store
// and the hub's counters carry over, so later steps build on earlier ones: listing, reinstalling,
// running and removing all need the first install.
class InstallThroughModels : public ::testing::Test {
protected:
  void SetUp() override {
    if (!haveTinyAndAudio())
      GTEST_SKIP() << "needs the whisper_tiny fixture (CLIPWRIGHT_TEST_WHISPER_TINY) and "
                      "pocketsphinx-testdata's clip";
  }

  // try_emplace keeps a variable the caller already set, so a test's own value wins over the
  // hub's. The timeout is the opposite: 600 seconds replaces whatever the caller gave.
  RunResult models(const std::vector<std::string>& args, RunOptions options = {}) {
    for (auto& [key, value] : hub_.environment()) options.env.try_emplace(key, value);
    options.timeout = std::chrono::seconds(600);
    return runBuiltModels(args, data_, options);
  }

  bool installed() { return linux_platform::storedWhisperModel(data_.store(), kTiny).has_value(); }

  // rfind with position 0 can match only at the start, so this is a prefix test that does not scan
  // the whole name.
  std::vector<std::string> workingDirectories() {
    std::vector<std::string> names;
    for (const std::string& name : listDir(data_.store()))
      if (name.rfind(".partial-", 0) == 0) names.push_back(name);
    return names;
  }

  TinyHub hub_;
  const PrivateData data_;
};

TEST_F(InstallThroughModels, InstallsAheadSoTheRunInstallsNothing) {
  // 8 << 20 is 8388608 bytes at a time with 100 ms between, which stretches the download so that
  // progress can be seen below.
  hub_.trickleWeights(8 << 20, std::chrono::milliseconds(100));
  const RunResult installed = models({"install", "en_GB.UTF-8"});
  EXPECT_EQ(installed.err, "");
  EXPECT_EQ(installed.exitStatus, 0) << installed.out;
  // The least a good install prints: the opening event, one progress event and the closing one.
  ASSERT_GE(installed.lines.size(), 3u) << installed.out;
  EXPECT_EQ(installed.lines.front().text, "{\"assets\":0}");
  const auto [fractions, end] = installProgress(installed);
  EXPECT_GE(fractions.size(), 1u) << installed.out;
  for (std::size_t k = 1; k < fractions.size(); ++k) EXPECT_LE(fractions[k - 1], fractions[k]);
  // The progress must run right up to the closing event: with six lines in all, end has to be 5.
  ASSERT_EQ(end + 1, installed.lines.size()) << installed.out;
  EXPECT_EQ(installed.lines.back().text, "{\"installed\":[\"" + kLocale + "\"]}");
  // The local result named installed hides the fixture's method, hence this->.
  EXPECT_TRUE(this->installed());
  EXPECT_EQ(hub_.requests(), int(kTinyFiles.size()));

  // The files the shipped catalog gives, each once.
  std::string shipped;
  ASSERT_EQ(
      linux_platform::files::readFile(
          std::string(CLIPWRIGHT_SOURCE_DIR) + "/share/clipwright-speech/catalog.json", shipped),
      0);
  const linux_platform::Catalog catalog = linux_platform::parseCatalog(shipped, "shipped");
  const linux_platform::CatalogEntry* tiny = catalog.findWhisper(kTiny);
  // Fatal, because the pointer is dereferenced below.
  ASSERT_NE(tiny, nullptr);
  std::int64_t bytes = 0;
  for (const linux_platform::CatalogFile& file : tiny->files) {
    SCOPED_TRACE(file.path);
    std::string held;
    ASSERT_EQ(linux_platform::files::readFile(data_.store() + "/" + kTiny + "/" + file.path, held),
              0);
    EXPECT_EQ(held.size(), *file.size);
    EXPECT_EQ(sha256Hex(held), file.sha256);
    EXPECT_EQ(hub_.requests(file.path), 1);
    bytes += std::int64_t(*file.size);
  }

  // Listed as installed now, and chosen; installing again, by locales and
  // by the model's name, downloads nothing and names each once.
  const RunResult listed = models({"list"});
  // The newline ties the match to the end of a line, and searching leaves room for other models in
  // the listing.
  EXPECT_NE(listed.out.find(encodeEvent({{"model", kTiny},
                                         {"source", "installed"},
                                         {"path", data_.store() + "/" + kTiny},
                                         {"bytes", bytes},
                                         {"chosen", true}})
                                .value() +
                            "\n"),
            std::string::npos)
      << listed.out;
  // Four arguments give three names: en_GB is the same locale as en-GB and is dropped, and the
  // rest keep their order. Comparing the whole output also rules out any progress event.
  const RunResult again = models({"install", "en-GB", "en-US", "en_GB", kTiny});
  EXPECT_EQ(again.out, "{\"installed\":[\"en-GB\",\"en-US\",\"" + kTiny + "\"]}\n");
  EXPECT_EQ(again.exitStatus, 0);

  RunOptions options;
  options.env = hub_.environment();
  options.timeout = std::chrono::seconds(600);
  const RunResult run = runBuiltTool({kInstallAudio, kLocale}, data_, options);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.front().text, "{\"progress\":0}") << "the run installed again";
  // Only the start is compared; the "[{" requires at least one word, whichever it is.
  EXPECT_EQ(run.lines.back().text.rfind("{\"locale\":\"" + kLocale + "\",\"words\":[{", 0), 0u)
      << run.out;
  // The total is unchanged since the first install, so neither the reinstall nor the run reached
  // the hub.
  EXPECT_EQ(hub_.requests(), int(kTinyFiles.size()));

  const RunResult removed = models({"remove", kTiny});
  EXPECT_EQ(removed.out, "{\"removed\":[\"" + kTiny + "\"]}\n");
  EXPECT_FALSE(this->installed());
}

TEST_F(InstallThroughModels, AFailedInstallEndsInTheToolsErrorAndLeavesNothing) {
  hub_.route(kWeights, CannedResponse{.status = 404});
  // By locale and by name the error is the same and names the model. Both passes share one store.
  for (const std::string& name : {kLocale, kTiny}) {
    SCOPED_TRACE(name);
    const RunResult r = models({"install", name});
    // A fatal failure inside the helper returns only from the helper; this wrapper ends the test
    // before the last line is read.
    ASSERT_NO_FATAL_FAILURE(expectFailedInstallEvents(r));
    EXPECT_EQ(errorText(r.lines.back().text),
              "cannot download the " + kTiny + " model from " + hub_.url(kWeights) + ": HTTP 404");
    EXPECT_EQ(base::entryKind(data_.store() + "/" + kTiny), base::FileKind::missing);
    EXPECT_EQ(workingDirectories(), std::vector<std::string>{});
  }
}

// A signal mid-download ends the install as it ends the tool's: one error
// event naming it, status 1, and no working directory left.
TEST_F(InstallThroughModels, ASignalMidDownloadEndsInOneErrorAndLeavesNothing) {
  hub_.serveWeightsSlowly();
  for (const auto& [signal, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    RunOptions options;
    options.signal = signal;
    // Once the weights are under way: at the line after the one where the
    // hub had sent some of them.
    const std::uint64_t from = hub_.bytesSent(kWeights) + 128 * 1024;
    // The hub's count carries over between passes, so the threshold is relative: after 300000
    // bytes, it is 431072. The line that finds it reached only arms the closure, and the next one
    // sends the signal; mutable lets armed persist between calls.
    options.signalWhen = [this, from, armed = false](const std::string&) mutable {
      if (armed) return true;
      armed = hub_.bytesSent(kWeights) >= from;
      return false;
    };
    const RunResult r = models({"install", kTiny}, options);
    // Without this, a run that ended before the signal was sent would be judged as an interrupted
    // one.
    ASSERT_TRUE(r.signalledAt) << r.out;
    ASSERT_NO_FATAL_FAILURE(expectFailedInstallEvents(r));
    EXPECT_EQ(r.lines.back().text, "{\"error\":\"interrupted by " + std::string(name) + "\"}");
    EXPECT_EQ(base::entryKind(data_.store() + "/" + kTiny), base::FileKind::missing);
    EXPECT_EQ(workingDirectories(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace clipwright::testing
