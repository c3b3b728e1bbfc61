// Whisper models in the inventory: the choice CLIPWRIGHT_SPEECH_MODEL makes,
// one model for every locale, the hub client's cache and a user's folder
// used in place and never written, and the check of the files before a load
// (stamps spare the hashing until a file changes).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/assets/hub.h"
#include "platform/linux/assets/installer_test_fixture.h"
#include "platform/linux/assets/inventory.h"
#include "platform/linux/assets/model_check.h"
#include "platform/linux/assets/model_listing.h"

namespace clipwright::linux_platform {
namespace {

namespace fs = std::filesystem;
using testing::treeState;

TEST(ModelChoiceTest, EachValueOfTheVariable) {
  testing::TestDir dir("choice");
  const std::string choices = "\": it must be tiny, base, small or a folder";
  const struct {
    std::optional<std::string> value;
    std::string name, folder, error;
  } rows[] = {
      {std::nullopt, kDefaultWhisperModel, "", ""},
      {"", kDefaultWhisperModel, "", ""},
      {"tiny", "whisper-tiny", "", ""},
      {"base", "whisper-base", "", ""},
      {"small", "whisper-small", "", ""},
      {dir.path() + "/", "", dir.path(), ""},
      {dir.path() + "/./", "", dir.path(), ""},
      {"medium", "", "", "CLIPWRIGHT_SPEECH_MODEL is \"medium" + choices},
      // The engine an earlier version offered is no value any more.
      {"pocketsphinx", "", "", "CLIPWRIGHT_SPEECH_MODEL is \"pocketsphinx" + choices},
      {dir.path() + "/absent", "", "",
       "CLIPWRIGHT_SPEECH_MODEL is \"" + dir.path() + "/absent" + choices},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    const ModelChoice choice = modelChoice(row.value ? row.value->c_str() : nullptr);
    EXPECT_EQ(choice.name, row.name);
    EXPECT_EQ(choice.folder, row.folder);
    EXPECT_EQ(choice.invalid ? choice.invalid->localizedDescription() : "", row.error);
    if (choice.invalid) EXPECT_EQ(choice.invalid->code(), kModelChoice);
  }
}

// A small stand-in for a Whisper model: the five files the engine reads,
// a few bytes each, catalogued as "whisper-tiny" in a catalog of the test's.
class WhisperModelsTest : public InstallerTest {
protected:
  void SetUp() override {
    InstallerTest::SetUp();
    files_ = {{"config.json", R"({"d_model": 384})"},
              {"generation_config.json", R"({"lang_to_id": {}})"},
              {"vocab.json", R"({"a": 0})"},
              {"added_tokens.json", R"({"<|en|>": 50259})"},
              {"model.safetensors", randomBytes(4096, 7)}};
    entry_.tag = "whisper-tiny";
    entry_.repo = "openai/whisper-tiny";
    entry_.revision = "main";
    std::string catalog = R"({"format": 1, "models": [{"model": "whisper-tiny",
        "engine": "whisper", "repo": "openai/whisper-tiny", "revision": "main", "files": [)";
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const auto& [path, bytes] = files_[i];
      CatalogFile f;
      f.path = path;
      f.size = bytes.size();
      f.sha256 = sha256Hex(bytes);
      entry_.files.push_back(f);
      catalog += std::string(i ? "," : "") + R"({"path": ")" + path + R"(", "size": )" +
                 std::to_string(bytes.size()) + R"(, "sha256": ")" + f.sha256 + R"("})";
      CannedResponse response;
      response.body = bytes;
      server_.route("/openai/whisper-tiny/resolve/main/" + path, response);
    }
    catalog += "]}]}";
    const std::string catalogDir = root_.path() + "/catalogs";
    ASSERT_EQ(files::makeDirectories(catalogDir + "/clipwright-speech"), 0);
    std::ofstream(catalogDir + "/clipwright-speech/catalog.json") << catalog;
    hubCache_ = root_.path() + "/hub";
    options_inv_.locations = ModelLocations{store_, {catalogDir}};
    options_inv_.installer = options_;
    options_inv_.choice = modelChoice("tiny");
    options_inv_.hubCache = hubCache_;
    ::setenv("HF_ENDPOINT", server_.url("").c_str(), 1);
  }

  int hubRequests() {
    int n = 0;
    for (const auto& [path, bytes] : files_)
      n += server_.requests("/openai/whisper-tiny/resolve/main/" + path);
    return n;
  }

  // The layout of the hub's client: each file a relative link from the
  // snapshot into blobs/, named by its SHA-256 (as the client names its
  // large files) or by another digest (its small ones); refs/main names the
  // snapshot. Returns the snapshot's folder.
  std::string layOutHubCache(const std::string& commit = "169d4a4341b33bc18d8881c4b69c2e104e1cc0af",
                             bool writeRef = true) {
    const std::string repo = hubCache_ + "/models--openai--whisper-tiny";
    const std::string snapshot = repo + "/snapshots/" + commit;
    fs::create_directories(repo + "/blobs");
    fs::create_directories(snapshot);
    fs::create_directories(repo + "/refs");
    for (const auto& [path, bytes] : files_) {
      const std::string blob =
          path == "model.safetensors" ? sha256Hex(bytes) : sha256Hex(path).substr(0, 40);
      std::ofstream(repo + "/blobs/" + blob, std::ios::binary) << bytes;
      fs::create_symlink("../../blobs/" + blob, snapshot + "/" + path);
    }
    if (writeRef) std::ofstream(repo + "/refs/main") << commit;
    return snapshot;
  }

  std::vector<std::pair<std::string, std::string>> files_;
  CatalogEntry entry_;
  std::string hubCache_;
  InventoryOptions options_inv_;
};

// One model serves every locale its languages cover, whatever the region or
// script; the language it is told is the model's code for the subtag.
TEST_F(WhisperModelsTest, OneModelForEveryLocaleAndOneRequest) {
  auto inventory = makeModelInventory(options_inv_);
  const std::vector<std::string> tags = inventory->knownTags();
  EXPECT_EQ(tags.size(), 99u);
  for (const char* tag : {"en", "de", "zh", "jv", "haw", "sr"})
    EXPECT_TRUE(std::binary_search(tags.begin(), tags.end(), tag)) << tag;
  EXPECT_EQ(inventory->catalogFailure(), std::nullopt);
  EXPECT_EQ(inventory->installed("en-GB"), std::nullopt);
  EXPECT_EQ(inventory->requestFor({"tlh-XX"}), nullptr) << "no language of the model";

  auto request = inventory->requestFor({"en-GB", "pt-BR", "zh-Hans-CN", "tlh-XX", "en-GB"});
  ASSERT_NE(request, nullptr);
  MainLoop loop;
  std::exception_ptr failure;
  auto install = [&]() -> Async<void> {
    try {
      co_await request->downloadAndInstall();
    } catch (...) {
      failure = std::current_exception();
    }
    loop.stop();
  };
  startTask(loop.executor(), install());
  loop.run();
  ASSERT_FALSE(failure);
  EXPECT_EQ(request->progress().fractionCompleted(), 1.0);
  EXPECT_EQ(hubRequests(), 5) << "each file fetched once, from HF_ENDPOINT";

  const struct {
    const char* tag;
    const char* language;
  } rows[] = {
      {"en-GB", "en"}, {"pt-BR", "pt"}, {"zh-Hans-CN", "zh"}, {"jv-ID", "jw"}, {"nb-NO", "no"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tag);
    const std::optional<InstalledModel> model = inventory->installed(row.tag);
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->tag, row.tag);
    EXPECT_EQ(model->modelLanguage, row.language);
    EXPECT_EQ(model->modelDir, store_ + "/whisper-tiny");
    ASSERT_EQ(model->digests.size(), 5u);
    EXPECT_EQ(model->digests[4].path, store_ + "/whisper-tiny/model.safetensors");
    EXPECT_EQ(model->digests[4].sha256, entry_.files[4].sha256);
    EXPECT_EQ(verifyModelFiles(*model), std::nullopt);
  }
  EXPECT_EQ(inventory->requestFor({"en-GB"}), nullptr);
  // The install recorded the stamps of the files it hashed.
  std::string stamps;
  EXPECT_EQ(files::readFile(stampFileFor(store_, store_ + "/whisper-tiny"), stamps), 0);
  EXPECT_NE(stamps.find(store_ + "/whisper-tiny/model.safetensors"), std::string::npos) << stamps;
}

// The hub cache as the client lays it out is used where it lies: no
// request, nothing downloaded, nothing in the cache written; its files are
// checked once, and a damaged one is named.
TEST_F(WhisperModelsTest, TheHubCacheIsUsedInPlaceAndNeverWritten) {
  const std::string snapshot = layOutHubCache();
  const auto before = treeState(hubCache_);
  auto inventory = makeModelInventory(options_inv_);
  EXPECT_EQ(inventory->requestFor({"de-AT"}), nullptr);
  const std::optional<InstalledModel> model = inventory->installed("de-AT");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->modelDir, snapshot);
  EXPECT_EQ(model->modelLanguage, "de");
  ASSERT_EQ(model->digests.size(), 5u);
  EXPECT_EQ(model->digests[0].path, snapshot + "/config.json");
  EXPECT_EQ(verifyModelFiles(*model), std::nullopt);
  EXPECT_EQ(hubRequests(), 0);

  // One flipped byte in a blob: same size, so found, and named when checked.
  const std::string blob = fs::canonical(snapshot + "/model.safetensors").string();
  struct stat st {};
  ASSERT_EQ(::stat(blob.c_str(), &st), 0);
  {
    std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put(char(files_[4].second[100] ^ 1));
  }
  const auto damaged = treeState(hubCache_);
  const std::optional<Error> error = verifyModelFiles(*inventory->installed("de-AT"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), kModelDamaged);
  EXPECT_EQ(error->localizedDescription(),
            "cannot use the Whisper model in \"" + snapshot + "\": \"" + snapshot +
                "/model.safetensors\" is damaged: its SHA-256 is not the catalogued file's");
  EXPECT_EQ(treeState(hubCache_), damaged) << "the check wrote to the hub cache";
  for (const auto& [path, state] : before)
    if (path != blob) EXPECT_EQ(damaged.at(path), state) << path;
  EXPECT_EQ(listDir(store_), std::vector<std::string>{".stamps"});
}

// Which snapshot of a cache is used: the one refs/main names, else any
// complete one; one whose files are not all there with the catalog's sizes
// is passed over, and the model is then installed instead.
TEST_F(WhisperModelsTest, ASnapshotIsUsedOnlyWhenItsFilesHaveTheCatalogsSizes) {
  const struct {
    const char* name;
    std::function<std::string()> layOut;  // the snapshot expected, or ""
  } rows[] = {
      {"refs/main's snapshot", [this] { return layOutHubCache(); }},
      {"a snapshot no ref names", [this] { return layOutHubCache("0123abcd", false); }},
      {"a file missing",
       [this] {
         fs::remove(layOutHubCache() + "/vocab.json");
         return std::string();
       }},
      {"a file of another size",
       [this] {
         const std::string s = layOutHubCache();
         fs::resize_file(fs::canonical(s + "/added_tokens.json"), 3);
         return std::string();
       }},
      {"refs/main's snapshot incomplete, another whole",
       [this] {
         const std::string whole = layOutHubCache("aaaa", false);
         const std::string named = hubCache_ + "/models--openai--whisper-tiny/snapshots/ffff";
         fs::create_directories(named);
         std::ofstream(hubCache_ + "/models--openai--whisper-tiny/refs/main") << "ffff";
         return whole;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(hubCache_);
    const std::string expected = row.layOut();
    auto inventory = makeModelInventory(options_inv_);
    const std::optional<InstalledModel> model = inventory->installed("en");
    EXPECT_EQ(model ? model->modelDir : "", expected);
    EXPECT_EQ(inventory->requestFor({"en"}) == nullptr, !expected.empty());
  }
}

// A folder the user names: told by its config.json, used in place, never a
// download; a folder holding no catalogued model leaves no locale, with an
// error that says why.
TEST_F(WhisperModelsTest, AFolderIsToldByItsConfig) {
  const std::string folder = root_.path() + "/my model";
  fs::create_directories(folder);
  for (const auto& [path, bytes] : files_) std::ofstream(folder + "/" + path) << bytes;
  options_inv_.choice = modelChoice(folder.c_str());
  auto inventory = makeModelInventory(options_inv_);
  EXPECT_EQ(inventory->requestFor({"fr-CA"}), nullptr);
  const std::optional<InstalledModel> model = inventory->installed("fr-CA");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->modelDir, folder);
  EXPECT_EQ(verifyModelFiles(*model), std::nullopt);

  std::ofstream(folder + "/config.json") << R"({"d_model": 512})";
  auto other = makeModelInventory(options_inv_);
  EXPECT_EQ(other->knownTags(), std::vector<std::string>{});
  EXPECT_EQ(other->installed("fr-CA"), std::nullopt);
  EXPECT_EQ(other->requestFor({"fr-CA"}), nullptr);
  const std::optional<Error> failure = other->catalogFailure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), kModelChoice);
  EXPECT_EQ(failure->localizedDescription(),
            "cannot use the folder \"" + folder +
                "\" that CLIPWRIGHT_SPEECH_MODEL names: its config.json is that of no catalogued "
                "model (whisper-tiny)");
  EXPECT_EQ(hubRequests(), 0);
}

// A file hashed once is trusted while its stamp holds; once the file is
// touched it is hashed again before anyone reads it, and a damaged one is
// then caught.
TEST_F(WhisperModelsTest, AStampSparesTheHashUntilTheFileChanges) {
  const std::string folder = root_.path() + "/model";
  fs::create_directories(folder);
  for (const auto& [path, bytes] : files_) std::ofstream(folder + "/" + path) << bytes;
  options_inv_.choice = modelChoice(folder.c_str());
  const InstalledModel model = *makeModelInventory(options_inv_)->installed("en");
  ASSERT_EQ(verifyModelFiles(model), std::nullopt);

  // The weights changed behind the stamp's back (same inode, size and
  // modification time): the stamp is trusted, so the file is not hashed.
  const std::string weights = folder + "/model.safetensors";
  struct stat st {};
  ASSERT_EQ(::stat(weights.c_str(), &st), 0);
  {
    std::fstream f(weights, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put(char(files_[4].second[0] ^ 0x40));
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, weights.c_str(), times, 0), 0);
  EXPECT_EQ(verifyModelFiles(model), std::nullopt) << "hashed although its stamp held";

  // Touched: hashed again, and caught.
  const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, weights.c_str(), later, 0), 0);
  std::optional<Error> error = verifyModelFiles(model);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->localizedDescription(),
            "cannot use the Whisper model in \"" + folder + "\": \"" + weights +
                "\" is damaged: its SHA-256 is not the catalogued file's");
  // Still caught on the next load: a failed check records no stamp.
  EXPECT_TRUE(verifyModelFiles(model).has_value());
  // Mended (and so touched again): accepted.
  std::ofstream(weights, std::ios::binary | std::ios::trunc) << files_[4].second;
  EXPECT_EQ(verifyModelFiles(model), std::nullopt);
}

TEST_F(WhisperModelsTest, TheCheckNamesTheFileThatDoesNotMatch) {
  const std::string folder = root_.path() + "/model";
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string cause;
  } rows[] = {
      {"missing", [&] { fs::remove(folder + "/vocab.json"); },
       "\"" + folder + "/vocab.json\" is missing"},
      {"shorter", [&] { fs::resize_file(folder + "/added_tokens.json", 2); },
       "\"" + folder + "/added_tokens.json\" holds 2 bytes, not the 17 of the catalogued file"},
      {"a directory",
       [&] {
         fs::remove(folder + "/generation_config.json");
         fs::create_directory(folder + "/generation_config.json");
       },
       "\"" + folder + "/generation_config.json\" is not a regular file"},
      {"other bytes", [&] { std::ofstream(folder + "/config.json") << R"({"d_model": 385})"; },
       "\"" + folder + "/config.json\" is damaged: its SHA-256 is not the catalogued file's"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [path, bytes] : files_) std::ofstream(folder + "/" + path) << bytes;
    InstalledModel model{"en"};
    model.modelDir = folder;
    model.stampFile = stampFileFor(store_, folder);
    for (const CatalogFile& f : entry_.files)
      model.digests.push_back({folder + "/" + f.path, *f.size, f.sha256});
    row.spoil();
    const std::optional<Error> error = verifyModelFiles(model);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), kModelDamaged);
    EXPECT_EQ(error->localizedDescription(),
              "cannot use the Whisper model in \"" + folder + "\": " + row.cause);
  }
}

TEST(ModelListingTest, ATableAPersonCanRead) {
  ModelListing listing;
  listing.whisper.push_back({"whisper-tiny", WhisperLocation::hubCache, "/h/snap", 151061672});
  listing.whisper.push_back({"whisper-base", std::nullopt, "", 291279880, true});
  listing.earlier.push_back({"de-DE", "/s/de-DE", 64611812});
  listing.earlier.push_back({"fr-FR", "/s/fr-FR", std::nullopt});
  EXPECT_EQ(listingTable(listing),
            "MODEL           ENGINE        WHERE            SIZE                PATH\n"
            "whisper-tiny    whisper       hub cache        151 MB              /h/snap\n"
            "whisper-base *  whisper       not installed    291 MB to download\n"
            "de-DE           pocketsphinx  earlier version  64.6 MB             /s/de-DE\n"
            "fr-FR           pocketsphinx  earlier version                      /s/fr-FR\n");
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},          {999, "999 B"},        {34604, "34.6 kB"},
      {2480466, "2.5 MB"}, {966995080, "967 MB"}, {1500000000, "1.50 GB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(readableBytes(bytes), text);
}

}  // namespace
}  // namespace clipwright::linux_platform
