// The built models command as a host sees it: its refusals, the listing of
// installed, Debian's and catalogued models, and removal from the store.
// Installs through it are in tests/e2e/install/models_install_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "output/event.h"
#include "platform/base/file_status.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/assets/test_dir.h"
#include "tests/support/private_data.h"
#include "tests/support/run_binary.h"

namespace clipwright::testing {
namespace {

namespace fs = std::filesystem;

std::string line(const Event& event) { return encodeEvent(event).value() + "\n"; }

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.flush()) << path;
}

// A model in the store as an install leaves it: its files and its manifest
// (without digests, which only a load checks), and `extraFiles` more small
// files under extra/. Returns the bytes of its files.
std::uint64_t storeModel(const std::string& store, const std::string& tag, int extraFiles = 0) {
  linux_platform::CatalogEntry entry;
  entry.tag = tag;
  entry.acousticModel = "hmm";
  entry.languageModel = "lm.bin";
  entry.dictionary = "words.dict";
  const std::pair<std::string, std::string> files[] = {
      {"hmm/mdef", "mdef bytes"},
      {"lm.bin", std::string(1000, 'l')},
      {"words.dict", "hello HH AH L OW\n"},
      {linux_platform::kManifestName, linux_platform::manifestFor(entry, {})},
  };
  std::uint64_t bytes = 0;
  for (const auto& [path, contents] : files) {
    writeFile(store + "/" + tag + "/" + path, contents);
    bytes += contents.size();
  }
  for (int i = 0; i < extraFiles; ++i) {
    writeFile(store + "/" + tag + "/extra/" + std::to_string(i), "x");
    ++bytes;
  }
  EXPECT_TRUE(linux_platform::storedModel(store, tag)) << tag;
  return bytes;
}

// The bytes of Debian's en-US model as the tool uses it: its acoustic model
// directory, language model and dictionary.
std::optional<std::uint64_t> debianModelBytes() {
  const std::string base = CLIPWRIGHT_DEBIAN_MODEL_DIR;
  std::error_code error;
  std::uint64_t bytes = fs::file_size(base + "/en-us.lm.bin", error) +
                        fs::file_size(base + "/cmudict-en-us.dict", error);
  for (const auto& entry : fs::directory_iterator(base + "/en-us", error))
    if (entry.is_regular_file()) bytes += entry.file_size();
  if (error) return std::nullopt;
  return bytes;
}

const std::string kBrokenCatalog = "{\"format\": 1,\n  \"models\": [}";
const std::string kUsage =
    "usage: clipwright-speech-models list | install <locale> \xE2\x80\xA6 | remove <locale> "
    "\xE2\x80\xA6";

TEST(Models, EveryRefusalIsOneErrorEvent) {
  const bool debian = debianModelBytes().has_value();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    // The error's text; "@" stands for the data home.
    std::string message;
    std::function<void(const PrivateData&)> setUp = {};
  };
  const Row rows[] = {
      {"no subcommand", {}, kUsage},
      {"an unknown subcommand", {"uninstall", "de"}, "unknown subcommand \"uninstall\"; " + kUsage},
      {"install without a locale",
       {"install"},
       "usage: clipwright-speech-models install <locale> \xE2\x80\xA6"},
      {"remove without a locale",
       {"remove"},
       "usage: clipwright-speech-models remove <locale> \xE2\x80\xA6"},
      {"list with a locale", {"list", "de"}, "usage: clipwright-speech-models list"},
      {"install: a locale that is not a tag",
       {"install", "de", "en US"},
       "cannot install \"en US\": it is not a locale"},
      {"remove: an option is not a tag either",
       {"remove", "--all"},
       "cannot remove \"--all\": it is not a locale"},
      {"a store that is a file",
       {"list"},
       "the model store \"@/clipwright-speech/models\" is not a directory",
       [](const PrivateData& data) { writeFile(data.store(), "not a directory"); }},
      {"a store under a file",
       {"install", "de"},
       "the model store \"@/clipwright-speech/models\" cannot be made: \"@/clipwright-speech\" is "
       "not a directory",
       [](const PrivateData& data) { writeFile(data.dataHome() + "/clipwright-speech", ""); }},
      {"install: a locale no catalog offers",
       {"install", "xx-YY"},
       "cannot install \"xx-YY\": no catalog offers a model for it"},
      {"install: a locale a broken catalog might offer",
       {"install", "de", "xx-YY"},
       "cannot read the catalog @/clipwright-speech/catalog.json: line 2, column 14: expected a "
       "value",
       [](const PrivateData& data) { PrivateData::writeCatalog(data.dataHome(), kBrokenCatalog); }},
      {"remove: Debian's model",
       {"remove", "en"},
       debian ? "cannot remove the en-US model: it is Debian's, owned by the package "
                "pocketsphinx-en-us"
              : "cannot remove \"en\": no model for it is installed"},
      {"remove: a catalogued model that is not installed",
       {"remove", "de_DE.UTF-8"},
       "cannot remove the de-DE model: it is not installed"},
      {"remove: a locale nothing knows",
       {"remove", "xx-YY"},
       "cannot remove \"xx-YY\": no model for it is installed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PrivateData data;
    if (row.setUp) row.setUp(data);
    std::string message = row.message;
    for (std::size_t at; (at = message.find('@')) != std::string::npos;)
      message.replace(at, 1, data.dataHome());
    const RunResult r = runBuiltModels(row.args, data);
    EXPECT_EQ(r.out, line({{"error", message}}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 1);
  }
}

// Installed, Debian's and catalogued models, one line each in the order the
// tool resolves them, after a line for each catalog that could not be read.
TEST(Models, ListShowsEveryUsableLocaleAndGoesOnPastBrokenCatalogs) {
  const PrivateData data;
  const std::uint64_t frBytes = storeModel(data.store(), "fr-FR");  // also in the shipped catalog
  // Digests are never checked here: a listing downloads nothing.
  std::string catalog = R"({"format": 1, "models": [
    {"tag": "nl-BE", "files": [
       {"url": "http://127.0.0.1:1/a", "sha256": "@", "size": 100, "path": "a"},
       {"parts": [{"url": "http://127.0.0.1:1/b0", "sha256": "@", "size": 20},
                  {"url": "http://127.0.0.1:1/b1", "sha256": "@", "size": 3}], "path": "b"}],
     "acousticModel": "h", "languageModel": "l", "dictionary": "d"},
    {"tag": "sq-AL", "files": [{"url": "http://127.0.0.1:1/c", "sha256": "@", "path": "c"}],
     "acousticModel": "h", "languageModel": "l", "dictionary": "d"}]})";
  for (std::size_t at; (at = catalog.find('@')) != std::string::npos;)
    catalog.replace(at, 1, std::string(64, 'a'));
  PrivateData::writeCatalog(data.dataHome(), catalog);
  const std::string malformed = data.root() + "/malformed";
  const std::string unreadable = data.root() + "/unreadable";
  PrivateData::writeCatalog(malformed, kBrokenCatalog);
  fs::create_directories(unreadable + "/clipwright-speech/catalog.json");

  RunOptions options;
  options.env["XDG_DATA_DIRS"] = malformed + ":" + unreadable;
  const RunResult r = runBuiltModels({"list"}, data, options);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  ASSERT_GE(r.lines.size(), 2u) << r.out;
  const std::string malformedFile = malformed + "/clipwright-speech/catalog.json";
  const std::string unreadableFile = unreadable + "/clipwright-speech/catalog.json";
  EXPECT_EQ(r.lines[0].text + "\n",
            line({{"brokenCatalog", malformedFile},
                  {"line", 2},
                  {"column", 14},
                  {"message", "cannot read the catalog " + malformedFile +
                                  ": line 2, column 14: expected a value"}}));
  EXPECT_EQ(r.lines[1].text + "\n",
            line({{"brokenCatalog", unreadableFile},
                  {"message", "cannot read the catalog " + unreadableFile + ": Is a directory"}}));

  std::vector<std::string> models;
  for (std::size_t i = 2; i < r.lines.size(); ++i) models.push_back(r.lines[i].text + "\n");
  const auto has = [&](const std::string& expected) {
    return std::find(models.begin(), models.end(), expected) != models.end();
  };
  EXPECT_TRUE(
      has(line({{"locale", "fr-FR"}, {"source", "installed"}, {"bytes", std::int64_t(frBytes)}})))
      << r.out;
  EXPECT_TRUE(has(line({{"locale", "nl-BE"}, {"source", "catalog"}, {"download", 123}}))) << r.out;
  EXPECT_TRUE(has(line({{"locale", "sq-AL"}, {"source", "catalog"}}))) << "a size is missing";
  EXPECT_TRUE(has(line({{"locale", "de-DE"}, {"source", "catalog"}, {"download", 64611812}})))
      << "the shipped catalog";
  EXPECT_TRUE(has(line({{"locale", "ru-RU"}, {"source", "catalog"}, {"download", 175012119}})))
      << "the shipped catalog's sizes, parts included";
  if (const auto bytes = debianModelBytes())
    EXPECT_TRUE(
        has(line({{"locale", "en-US"}, {"source", "system"}, {"bytes", std::int64_t(*bytes)}})))
        << r.out;

  // One line per tag, sorted as the tool resolves identifiers.
  std::vector<std::string> tags;
  for (const std::string& model : models)
    if (model.rfind("{\"locale\":\"", 0) == 0)
      tags.push_back(model.substr(11, model.find('"', 11) - 11));
  std::vector<std::string> sorted = tags;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(tags, sorted);
}

std::vector<std::string> workingDirectories(const std::string& store) {
  std::vector<std::string> names;
  for (const std::string& name : listDir(store))
    if (name.rfind(".partial-", 0) == 0) names.push_back(name);
  return names;
}

TEST(Models, RemoveChecksEveryLocaleFirstThenRemovesEachOnce) {
  const PrivateData data;
  const std::string store = data.store();
  storeModel(store, "fr-FR");
  storeModel(store, "it-IT");
  // What an install that died left behind goes too.
  writeFile(store + "/.partial-fr-FR-AbC123/download-0", "half a download");

  RunResult r = runBuiltModels({"remove", "fr-FR", "de-DE"}, data);
  EXPECT_EQ(r.out, line({{"error", "cannot remove the de-DE model: it is not installed"}}));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(linux_platform::storedModel(store, "fr-FR")) << "removed before every check";

  r = runBuiltModels({"remove", "fr", "it_IT", "fr-FR"}, data);
  EXPECT_EQ(r.out, line({{"removed", std::vector<std::string>{"fr-FR", "it-IT"}}}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(base::entryKind(store + "/fr-FR"), base::FileKind::missing);
  EXPECT_EQ(base::entryKind(store + "/it-IT"), base::FileKind::missing);
  EXPECT_EQ(workingDirectories(store), std::vector<std::string>{});

  // Both are offered by the shipped catalog again.
  r = runBuiltModels({"list"}, data);
  EXPECT_NE(r.out.find("{\"locale\":\"fr-FR\",\"source\":\"catalog\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"locale\":\"it-IT\",\"source\":\"catalog\""), std::string::npos) << r.out;
}

// A removal takes the install lock: it waits while an install of that model
// runs, and removes nothing until then.
TEST(Models, RemoveWaitsForTheModelsInstallLock) {
  const PrivateData data;
  const std::string store = data.store();
  storeModel(store, "fr-FR");
  const int lock = ::open((store + "/.lock-fr-FR").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  std::atomic<bool> ended = false;
  RunResult r;
  std::thread remover([&] {
    r = runBuiltModels({"remove", "fr-FR"}, data);
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(ended);
  EXPECT_TRUE(linux_platform::storedModel(store, "fr-FR")) << "removed under a held lock";
  ::close(lock);
  remover.join();
  EXPECT_EQ(r.out, line({{"removed", std::vector<std::string>{"fr-FR"}}}));
  EXPECT_EQ(base::entryKind(store + "/fr-FR"), base::FileKind::missing);
}

// The model leaves the store in one rename before its files are deleted: a
// removal killed while it deletes leaves the store without the model (never
// with part of it), and the next removal clears what it left.
TEST(Models, ARemovalKilledWhileItDeletesLeavesNoPartOfTheModel) {
  const PrivateData data;
  const std::string store = data.store();
  constexpr int kFiles = 20000;
  storeModel(store, "fr-FR", kFiles);
  storeModel(store, "it-IT");

  std::atomic<int> pid = 0;
  std::atomic<bool> done = false;
  // Kills the removal once the model's files start to go, from either
  // place: the store (deleted in place) or a working directory.
  std::thread killer([&] {
    while (!done) {
      if (const int child = pid.load();
          child > 0 && (base::entryKind(store + "/fr-FR") == base::FileKind::missing ||
                        listDir(store + "/fr-FR/extra").size() < std::size_t(kFiles))) {
        ::kill(child, SIGKILL);
        return;
      }
    }
  });
  RunOptions options;
  options.started = [&pid](int child) { pid = child; };
  const RunResult killed = runBuiltModels({"remove", "fr-FR"}, data, options);
  done = true;
  killer.join();

  if (base::entryKind(store + "/fr-FR") != base::FileKind::missing) {
    EXPECT_TRUE(linux_platform::storedModel(store, "fr-FR"));
    EXPECT_EQ(listDir(store + "/fr-FR/extra").size(), std::size_t(kFiles))
        << "part of the model is left in the store";
  }
  const RunResult next = runBuiltModels({"remove", "it-IT"}, data);
  EXPECT_EQ(next.exitStatus, 0) << next.out;
  EXPECT_EQ(workingDirectories(store), std::vector<std::string>{});
  EXPECT_TRUE(killed.signal == SIGKILL || killed.exitStatus == 0) << killed.out;
}

}  // namespace
}  // namespace clipwright::testing
