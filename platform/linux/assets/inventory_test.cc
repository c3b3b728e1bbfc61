// The inventory over catalog and store: known tags, requests and their
// installs on the main loop, aborts, catalogs that cannot be read.
#include "platform/linux/assets/inventory.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/assets/installer_test_fixture.h"

namespace clipwright::linux_platform {
namespace {

class InventoryTest : public InstallerTest {
protected:
  void SetUp() override {
    InstallerTest::SetUp();
    serveHealthy();
    const std::string catalogDir = root_.path() + "/catalogs";
    ASSERT_EQ(files::makeDirectories(catalogDir + "/clipwright-speech"), 0);
    const CatalogEntry e = entryFor(kTag, server_.url("/model.tar.gz"), archive_);
    std::ofstream(catalogDir + "/clipwright-speech/catalog.json")
        << R"({"format": 1, "models": [{"tag": "xx-XX", "files": [{"url": ")" << e.files[0].url
        << R"(", "sha256": ")" << e.files[0].sha256 << R"(", "size": )" << archive_.size()
        << R"(, "unpack": true, "stripComponents": 1}], "acousticModel": "hmm",
           "languageModel": "lm.bin", "dictionary": "words.dict"},
           {"tag": "zz", "files": [{"url": "http://127.0.0.1:1/zz", "sha256": ")"
        << e.files[0].sha256 << R"(", "unpack": true}], "acousticModel": "hmm",
           "languageModel": "lm.bin", "dictionary": "words.dict"}]})";
    options_inv_.locations = ModelLocations{store_, {root_.path() + "/nothing", catalogDir}};
    options_inv_.installer = options_;
  }
  InventoryOptions options_inv_;
};

TEST_F(InventoryTest, KnownTagsAndRequests) {
  for (const bool debian : {false, true}) {
    SCOPED_TRACE(debian ? "with Debian's model" : "without Debian's model");
    options_inv_.useDebianModel = debian;
    auto inventory = makeModelInventory(options_inv_);
    const bool hasDebian = debian && debianEnglishModel().has_value();
    std::vector<std::string> expected = {"xx-XX", "zz"};
    if (hasDebian) expected.insert(expected.begin(), "en-US");
    EXPECT_EQ(inventory->knownTags(), expected);
    EXPECT_EQ(inventory->installed(kTag), std::nullopt);
    EXPECT_EQ(inventory->installed("en-US").has_value(), hasDebian);
    EXPECT_EQ(inventory->requestFor({"en-US", "qq-QQ", "../xx-XX"}), nullptr);
    EXPECT_EQ(inventory->requestFor({}), nullptr);
    EXPECT_NE(inventory->requestFor({"en-US", "xx-XX"}), nullptr);
  }
}

TEST_F(InventoryTest, RequestInstallsEachTagOnceWithoutBlockingTheMainThread) {
  const CannedResponse slow =
      TestHttpServer::trickled(archive_, 1024, std::chrono::milliseconds(40));
  server_.route("/model.tar.gz", slow);
  auto inventory = makeModelInventory(options_inv_);
  auto request = inventory->requestFor({kTag, "qq", kTag, kTag});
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
  EXPECT_EQ(server_.requests("/model.tar.gz"), 1);

  // Installed now: known, found, and no longer requested.
  EXPECT_TRUE(inventory->installed(kTag).has_value());
  EXPECT_EQ(inventory->requestFor({kTag}), nullptr);
  auto fresh = makeModelInventory(options_inv_);
  EXPECT_TRUE(fresh->installed(kTag).has_value());
}

// The signal path's view: the main thread aborts while the install's worker
// is downloading; when the call returns the working directory is gone, and
// the request then ends in its error on the main thread; what arrived is
// kept to resume.
TEST_F(InventoryTest, AbortInstallationsFromTheMainThread) {
  const CannedResponse slow =
      TestHttpServer::trickled(archive_, 256, std::chrono::milliseconds(20));
  server_.route("/model.tar.gz", slow);
  options_inv_.useDebianModel = false;
  auto inventory = makeModelInventory(options_inv_);
  auto request = inventory->requestFor({kTag});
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
  EXPECT_FALSE(inventory->installed(kTag).has_value());
  // Nothing running: a second call returns at once.
  EXPECT_TRUE(inventory->abortInstallations());
}

TEST_F(InventoryTest, StoredModelOutlivesItsCatalogEntry) {
  ASSERT_FALSE(install({entryFor("ww-WW", server_.url("/model.tar.gz"), archive_)}).has_value());
  options_inv_.useDebianModel = false;
  auto inventory = makeModelInventory(options_inv_);
  EXPECT_EQ(inventory->knownTags(), (std::vector<std::string>{"ww-WW", "xx-XX", "zz"}));
  EXPECT_TRUE(inventory->installed("ww-WW").has_value());
  EXPECT_EQ(inventory->installed("../models/ww-WW"), std::nullopt);
}

TEST_F(InventoryTest, MalformedCatalogTakesAwayOnlyItsOwnEntries) {
  // The earlier directory's catalog is broken; the later one still counts.
  const std::string broken = root_.path() + "/nothing/clipwright-speech/catalog.json";
  ASSERT_EQ(files::makeDirectories(root_.path() + "/nothing/clipwright-speech"), 0);
  std::ofstream(broken) << "{\"format\": 1,";
  options_inv_.useDebianModel = false;
  auto inventory = makeModelInventory(options_inv_);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first query" : "again");
    EXPECT_EQ(inventory->knownTags(), (std::vector<std::string>{"xx-XX", "zz"}));
    EXPECT_NE(inventory->requestFor({kTag}), nullptr);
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
