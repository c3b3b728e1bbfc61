// The inventory over catalog and store: requests and their installs on the
// main loop, aborts, a model that outlives its catalog, what an earlier
// version left, catalogs that cannot be read.
#include "platform/linux/assets/inventory.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/assets/installer_test_fixture.h"
#include "platform/linux/assets/test_earlier_model.h"

namespace clipwright::linux_platform {
namespace {

// The catalog's text for `entry`.
std::string catalogText(const CatalogEntry& entry) {
  std::string text = R"({"model": ")" + entry.tag + R"(", "engine": "whisper", "repo": ")" +
                     entry.repo + R"(", "revision": "main", "files": [)";
  for (std::size_t i = 0; i < entry.files.size(); ++i)
    text += std::string(i ? ", " : "") + R"({"path": ")" + entry.files[i].path + R"(", "size": )" +
            std::to_string(*entry.files[i].size) + R"(, "sha256": ")" + entry.files[i].sha256 +
            R"("})";
  return text + "]}";
}

// The inventory of the fake model, offered by a catalog that also holds an
// entry an earlier version read.
class InventoryTest : public InstallerTest {
protected:
  void SetUp() override {
    InstallerTest::SetUp();
    serveHealthy();
    const std::string catalogDir = root_.path() + "/catalogs";
    ASSERT_EQ(files::makeDirectories(catalogDir + "/clipwright-speech"), 0);
    std::ofstream(catalogDir + "/clipwright-speech/catalog.json")
        << R"({"format": 1, "models": [{"tag": "de-DE", "files": [{"url": "http://127.0.0.1:1/de",
           "sha256": ")"
        << std::string(64, 'a') << R"(", "unpack": true}], "acousticModel": "hmm",
           "languageModel": "lm.bin", "dictionary": "words.dict"}, )"
        << catalogText(entryFor(kTag)) << "]}";
    options_inv_.locations = ModelLocations{store_, {root_.path() + "/nothing", catalogDir}};
    options_inv_.installer = options_;
    options_inv_.choice.name = kTag;
  }
  InventoryOptions options_inv_;
};

TEST_F(InventoryTest, RequestInstallsEachTagOnceWithoutBlockingTheMainThread) {
  const CannedResponse slow =
      TestHttpServer::trickled(fakeModelFiles().back().bytes, 256, std::chrono::milliseconds(40));
  server_.route(kWeights, slow);
  auto inventory = makeModelInventory(options_inv_);
  EXPECT_EQ(inventory->requestFor({"qq", "xx-YY"}), nullptr) << "no Whisper language";
  auto request = inventory->requestFor({"de", "qq", "de-AT", "en"});
  ASSERT_NE(request, nullptr);

  MainLoop loop;
  std::vector<double> polled;
  bool finished = false;
  std::exception_ptr failure;
  // Named, so the coroutines' captures outlive them.
  auto install = [&]() -> Async<void> {
    try {
      co_await request->downloadAndInstall();
    } catch (...) {
      failure = std::current_exception();
    }
    finished = true;
    co_return;
  };
  // The poller runs on the main thread while the install does.
  auto poll = [&]() -> Async<void> {
    while (!finished) {
      polled.push_back(request->progress().fractionCompleted());
      co_await sleepUntil(ContinuousClock::now() + std::chrono::milliseconds(50));
    }
    loop.stop();
  };
  startTask(loop.executor(), install());
  startTask(loop.executor(), poll());
  loop.run();
  ASSERT_FALSE(failure);
  EXPECT_EQ(request->progress().fractionCompleted(), 1.0);
  EXPECT_GE(polled.size(), 3u);
  for (std::size_t i = 1; i < polled.size(); ++i) EXPECT_LE(polled[i - 1], polled[i]);
  EXPECT_LT(polled.front(), 0.5);
  EXPECT_EQ(server_.requests(kWeights), 1);

  // Installed now: found for every language, and no longer requested.
  expectInstalledFakeModel();
  EXPECT_TRUE(inventory->installed("de").has_value());
  EXPECT_EQ(inventory->requestFor({"de"}), nullptr);
  auto fresh = makeModelInventory(options_inv_);
  EXPECT_TRUE(fresh->installed("en").has_value());
}

// The signal path's view: the main thread aborts while the install's worker
// is downloading; when the call returns the working directory is gone, and
// the request then ends in its error on the main thread; what arrived is
// kept to resume.
TEST_F(InventoryTest, AbortInstallationsFromTheMainThread) {
  const CannedResponse slow =
      TestHttpServer::trickled(fakeModelFiles().back().bytes, 128, std::chrono::milliseconds(20));
  server_.route(kWeights, slow);
  auto inventory = makeModelInventory(options_inv_);
  auto request = inventory->requestFor({"en"});
  ASSERT_NE(request, nullptr);

  MainLoop loop;
  std::optional<Error> failure;
  bool aborted = false, finished = false;
  std::vector<std::string> leftAtReturn;
  auto install = [&]() -> Async<void> {
    try {
      co_await request->downloadAndInstall();
    } catch (const Error& e) {
      failure = e;
    }
    finished = true;
    loop.stop();
  };
  auto abortSoon = [&]() -> Async<void> {
    while (request->progress().fractionCompleted() == 0)
      co_await sleepUntil(ContinuousClock::now() + std::chrono::milliseconds(10));
    aborted = inventory->abortInstallations();  // true: within its bounded wait
    // The partial download stays, for the next install to resume.
    for (const std::string& name : listDir(store_))
      if (name.rfind(".lock-", 0) != 0 && name != ".resume-" + kTag) leftAtReturn.push_back(name);
  };
  startTask(loop.executor(), install());
  startTask(loop.executor(), abortSoon());
  loop.run();
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(leftAtReturn.empty()) << leftAtReturn.front();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), kInstallAborted);
  EXPECT_FALSE(inventory->installed("en").has_value());
  // Nothing running: a second call returns at once.
  EXPECT_TRUE(inventory->abortInstallations());
}

TEST_F(InventoryTest, StoredModelOutlivesItsCatalogEntry) {
  ASSERT_FALSE(install({entryFor("whisper-gone")}).has_value());
  options_inv_.choice.name = "whisper-gone";
  auto inventory = makeModelInventory(options_inv_);
  EXPECT_EQ(inventory->catalogFailure(), std::nullopt);
  EXPECT_FALSE(inventory->knownTags().empty());
  const std::optional<InstalledModel> model = inventory->installed("fr-CA");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->modelDir, store_ + "/whisper-gone");
  EXPECT_EQ(model->modelLanguage, "fr");
  EXPECT_EQ(inventory->requestFor({"fr"}), nullptr);
}

// A model an earlier version left in the store, in a folder named by its
// locale, changes nothing the inventory answers, and nothing of it is read.
TEST_F(InventoryTest, AModelOfAnEarlierVersionChangesNothing) {
  struct Answers {
    std::vector<std::string> known;
    std::optional<std::string> installedDir;
    bool requested;
    std::optional<Error> failure;
  };
  const auto ask = [this] {
    auto inventory = makeModelInventory(options_inv_);
    const std::optional<InstalledModel> de = inventory->installed("de-DE");
    return Answers{inventory->knownTags(), de ? std::optional(de->modelDir) : std::nullopt,
                   inventory->requestFor({"de-DE"}) != nullptr, inventory->catalogFailure()};
  };
  const auto expectSame = [](const Answers& a, const Answers& b) {
    EXPECT_EQ(a.known, b.known);
    EXPECT_EQ(a.installedDir, b.installedDir);
    EXPECT_EQ(a.requested, b.requested);
    EXPECT_EQ(a.failure.has_value(), b.failure.has_value());
  };
  const Answers before = ask();
  EXPECT_TRUE(before.requested);
  testing::writeEarlierModel(store_, "de-DE");
  testing::writeEarlierModel(store_, "en-US");
  expectSame(ask(), before);

  ASSERT_FALSE(install({entryFor(kTag)}).has_value());
  const Answers installed = ask();
  EXPECT_EQ(installed.installedDir, store_ + "/" + kTag);
  ASSERT_EQ(files::removeTree(store_ + "/de-DE"), 0);
  expectSame(ask(), installed);
  EXPECT_EQ(earlierVersionModels(store_).size(), 1u);
}

TEST_F(InventoryTest, MalformedCatalogTakesAwayOnlyItsOwnEntries) {
  // The earlier directory's catalog is broken; the later one still counts.
  const std::string broken = root_.path() + "/nothing/clipwright-speech/catalog.json";
  ASSERT_EQ(files::makeDirectories(root_.path() + "/nothing/clipwright-speech"), 0);
  std::ofstream(broken) << "{\"format\": 1,";
  auto inventory = makeModelInventory(options_inv_);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first query" : "again");
    EXPECT_FALSE(inventory->knownTags().empty());
    EXPECT_NE(inventory->requestFor({"en"}), nullptr);
    const std::optional<Error> failure = inventory->catalogFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), kCatalogUnreadable);
    const std::string where = "cannot read the catalog " + broken + ": line 1, column 14: ";
    EXPECT_EQ(failure->localizedDescription().substr(0, where.size()), where);
  }
  // Readable catalogs only: no failure at all.
  options_inv_.locations.catalogDirs = {root_.path() + "/catalogs"};
  EXPECT_EQ(makeModelInventory(options_inv_)->catalogFailure(), std::nullopt);
}

}  // namespace
}  // namespace clipwright::linux_platform
