// The built models command as a host sees it: its refusals, the listing of
// Whisper models and of the models an earlier version left in the store,
// and removal from the store; and a run, which such a model changes in
// nothing. Installs through it are in tests/e2e/install/models_install_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "output/event.h"
#include "platform/base/file_status.h"
#include "platform/linux/assets/model_listing.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/assets/test_earlier_model.h"
#include "tests/support/private_data.h"
#include "tests/support/run_binary.h"

namespace clipwright::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built models command against private data directories and compares its output, byte for
// byte, with events encoded by the tool's own encoder. The helpers first lay out a store, catalogs
// or leftovers on disk; the command then runs as a separate process, and the tests read its
// events, its exit status and what remains in the store. Two tests also act while a removal runs,
// one by holding the model's lock and one by killing the process, so they share atomics with a
// second thread.
std::string line(const Event& event) { return encodeEvent(event).value() + "\n"; }

// Makes missing parent directories and replaces an existing file. The flush comes inside the
// assertion so that a failed write shows here; a failed ASSERT leaves only this helper, and the
// calling test goes on.
void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.flush()) << path;
}

// A model as an earlier version left it, which the store must see as such.
std::uint64_t storeEarlierModel(const std::string& store, const std::string& tag,
                                int extraFiles = 0) {
  const std::uint64_t bytes = writeEarlierModel(store, tag, extraFiles);
  bool listed = false;
  for (const linux_platform::EarlierModel& m : linux_platform::earlierVersionModels(store))
    listed = listed || m.tag == tag;
  EXPECT_TRUE(listed) << tag;
  return bytes;
}

bool earlierModelIn(const std::string& store, const std::string& tag) {
  for (const linux_platform::EarlierModel& m : linux_platform::earlierVersionModels(store))
    if (m.tag == tag) return true;
  return false;
}

// Every run chooses its model, whatever the test support's default: the
// command's answers here are those of a user of whisper-tiny.
RunOptions tiny() {
  RunOptions options;
  options.env["CLIPWRIGHT_SPEECH_MODEL"] = "tiny";
  return options;
}

RunResult models(const std::vector<std::string>& args, const PrivateData& data,
                 RunOptions options = tiny()) {
  return runBuiltModels(args, data, std::move(options));
}

// The parser stops at the closing brace where a value should begin. On the second line the two
// spaces, "models" in quotes, the colon, the space and the bracket fill columns 1 to 13, so the
// brace is at column 14, the position the expected messages name.
const std::string kBrokenCatalog = "{\"format\": 1,\n  \"models\": [}";
const std::string kUsage =
    "usage: clipwright-speech-models list | install <locale> \xE2\x80\xA6 | remove <locale> "
    "\xE2\x80\xA6";

TEST(Models, EveryRefusalIsOneErrorEvent) {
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
      {"install: a locale no model serves",
       {"install", "xx-YY"},
       "cannot install \"xx-YY\": no catalog offers a model for it"},
      {"install: a locale a broken catalog might offer",
       {"install", "de", "xx-YY"},
       "cannot read the catalog @/clipwright-speech/catalog.json: line 2, column 14: expected a "
       "value",
       [](const PrivateData& data) { PrivateData::writeCatalog(data.dataHome(), kBrokenCatalog); }},
      {"remove: a locale without a model of an earlier version",
       {"remove", "de_DE.UTF-8"},
       "cannot remove \"de_DE.UTF-8\": no model for it is installed"},
      {"remove: a locale another earlier model does not serve",
       {"remove", "it"},
       "cannot remove \"it\": no model for it is installed",
       [](const PrivateData& data) { writeEarlierModel(data.store(), "fr-FR"); }},
      {"remove: a language of two earlier models",
       {"remove", "es"},
       "cannot remove \"es\": an earlier version left a model for each of es-ES, es-MX; name one",
       [](const PrivateData& data) {
         writeEarlierModel(data.store(), "es-ES");
         writeEarlierModel(data.store(), "es-MX");
       }},
      {"remove: a locale nothing knows",
       {"remove", "xx-YY"},
       "cannot remove \"xx-YY\": no model for it is installed"},
      {"remove: a Whisper model that is not installed",
       {"remove", "whisper-tiny"},
       "cannot remove the whisper-tiny model: it is not installed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PrivateData data;
    if (row.setUp) row.setUp(data);
    std::string message = row.message;
    for (std::size_t at; (at = message.find('@')) != std::string::npos;)
      message.replace(at, 1, data.dataHome());
    const RunResult r = models(row.args, data);
    EXPECT_EQ(r.out, line({{"error", message}}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 1);
  }
}

// A user's catalog written for an earlier version: its PocketSphinx entries
// are ignored, its Whisper model is offered, and nothing is reported broken.
const std::string kEarlierCatalog = R"({"format": 1, "models": [
    {"tag": "nl-BE", "files": [
       {"url": "http://127.0.0.1:1/a", "sha256": "@", "size": 100, "path": "a"},
       {"parts": [{"url": "http://127.0.0.1:1/b0", "sha256": "@", "size": 20},
                  {"url": "http://127.0.0.1:1/b1", "sha256": "@", "size": 3}],
        "decompress": "gzip", "path": "b"},
       {"url": "http://127.0.0.1:1/c.tgz", "sha256": "@", "unpack": true, "stripComponents": 1}],
     "acousticModel": "h", "languageModel": "l", "dictionary": "d"},
    {"model": "whisper-mine", "engine": "whisper", "repo": "me/whisper-mine", "revision": "main",
     "files": [{"path": "config.json", "size": 2, "sha256": "@"}]},
    {"tag": "sq-AL", "files": [{"url": "http://127.0.0.1:1/c", "sha256": "@", "path": "c"}],
     "acousticModel": "h", "languageModel": "l", "dictionary": "d"}]})";

void writeEarlierCatalog(const std::string& dataDir) {
  std::string catalog = kEarlierCatalog;
  for (std::size_t at; (at = catalog.find('@')) != std::string::npos;)
    catalog.replace(at, 1, std::string(64, 'a'));
  PrivateData::writeCatalog(dataDir, catalog);
}

// Broken catalogs first, then each Whisper model, then each model an
// earlier version left in the store, with its folder and size; the store's
// other entries are no model.
TEST(Models, ListShowsWhisperModelsAndWhatAnEarlierVersionLeft) {
  const PrivateData data;
  const std::string store = data.store();
  const std::uint64_t frBytes = storeEarlierModel(store, "fr-FR");
  const std::uint64_t deBytes = storeEarlierModel(store, "de-DE", 3);
  // Not models of an earlier version: a folder without its manifest, one
  // whose manifest names another locale, a file, the installer's entries.
  writeFile(store + "/it-IT/notes.txt", "mine");
  writeEarlierModel(store, "pt-BR");
  writeFile(store + "/pt-BR/clipwright-model.json", "{\"tag\": \"pt-PT\"}");
  writeFile(store + "/es-ES", "a file");
  writeFile(store + "/.partial-ru-RU-AbC123/model/x", "x");
  writeEarlierCatalog(data.dataHome());
  const std::string malformed = data.root() + "/malformed";
  const std::string unreadable = data.root() + "/unreadable";
  PrivateData::writeCatalog(malformed, kBrokenCatalog);
  fs::create_directories(unreadable + "/clipwright-speech/catalog.json");

  RunOptions options = tiny();
  options.env["XDG_DATA_DIRS"] = malformed + ":" + unreadable;
  const RunResult r = models({"list"}, data, options);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  const std::string malformedFile = malformed + "/clipwright-speech/catalog.json";
  const std::string unreadableFile = unreadable + "/clipwright-speech/catalog.json";
  std::vector<std::string> lines;
  for (const Line& l : r.lines) lines.push_back(l.text + "\n");
  const std::vector<std::string> expected = {
      line({{"brokenCatalog", malformedFile},
            {"line", 2},
            {"column", 14},
            {"message", "cannot read the catalog " + malformedFile +
                            ": line 2, column 14: expected a value"}}),
      line({{"brokenCatalog", unreadableFile},
            {"message", "cannot read the catalog " + unreadableFile + ": Is a directory"}}),
      line({{"model", "whisper-mine"}, {"source", "catalog"}, {"download", 2}}),
      line({{"model", "whisper-tiny"},
            {"source", "catalog"},
            {"download", std::int64_t(151937556)},
            {"chosen", true}}),
      line({{"model", "whisper-base"},
            {"source", "catalog"},
            {"download", std::int64_t(291279880)}}),
      line({{"model", "whisper-small"},
            {"source", "catalog"},
            {"download", std::int64_t(967871069)}}),
      line({{"locale", "de-DE"},
            {"source", "earlierVersion"},
            {"path", store + "/de-DE"},
            {"bytes", std::int64_t(deBytes)}}),
      line({{"locale", "fr-FR"},
            {"source", "earlierVersion"},
            {"path", store + "/fr-FR"},
            {"bytes", std::int64_t(frBytes)}}),
  };
  EXPECT_EQ(lines, expected) << r.out;
}

// On a terminal each earlier model is a row of the table, marked as left by
// an earlier version, with its size and folder.
TEST(Models, ListOnATerminalShowsAnEarlierModelAsARow) {
  const PrivateData data;
  const std::uint64_t bytes = storeEarlierModel(data.store(), "fr-FR", 2000);
  const std::string size = linux_platform::readableBytes(bytes);
  RunOptions options;
  options.env["CLIPWRIGHT_SPEECH_MODEL"] = "tiny";
  const auto [table, status] = runModelsOnTerminal({"list"}, data, options);
  EXPECT_EQ(status, 0);
  std::vector<std::string> rows;
  std::istringstream in(table);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  ASSERT_EQ(rows.size(), 5u) << table;  // the header, three Whisper models, fr-FR
  const std::string& header = rows[0];
  const std::string& fr = rows[4];
  const auto column = [&header](const char* name) { return header.find(name); };
  ASSERT_NE(column("PATH"), std::string::npos) << table;
  EXPECT_EQ(fr.substr(0, 6), "fr-FR ") << table;
  EXPECT_EQ(fr.substr(column("ENGINE"), 13), "pocketsphinx ");
  EXPECT_EQ(fr.substr(column("WHERE"), 16), "earlier version ");
  EXPECT_EQ(fr.substr(column("SIZE"), size.size() + 1), size + " ");
  EXPECT_EQ(fr.substr(column("PATH")), data.store() + "/fr-FR");
}

std::vector<std::string> workingDirectories(const std::string& store) {
  std::vector<std::string> names;
  // rfind with position 0 tests for a prefix. Lock files, which also begin with a dot, are not
  // counted.
  for (const std::string& name : listDir(store))
    if (name.rfind(".partial-", 0) == 0) names.push_back(name);
  return names;
}

// A removal by locale takes only the earlier model of that locale: the
// Whisper model beside it, the user's own files and what the store holds
// besides stay as they are.
TEST(Models, RemoveChecksEveryLocaleFirstThenRemovesEachOnce) {
  const PrivateData data;
  const std::string store = data.store();
  storeEarlierModel(store, "fr-FR");
  storeEarlierModel(store, "it-IT");
  // What an install that died left behind goes too.
  writeFile(store + "/.partial-fr-FR-AbC123/download-0", "half a download");
  // Not the command's to touch.
  writeEarlierModel(store, "whisper-tiny");
  writeFile(store + "/whisper-tiny/clipwright-model.json",
            "{\"model\": \"whisper-tiny\", \"engine\": \"whisper\", \"files\": []}");
  writeFile(store + "/de-DE/notes.txt", "mine");
  writeFile(data.dataHome() + "/clipwright-speech/notes.txt", "mine too");
  const auto others = [&] {
    return std::vector<base::FileKind>{
        base::entryKind(store + "/whisper-tiny/lm.bin"),
        base::entryKind(store + "/de-DE/notes.txt"),
        base::entryKind(data.dataHome() + "/clipwright-speech/notes.txt")};
  };
  const std::vector<base::FileKind> before = others();

  RunResult r = models({"remove", "fr-FR", "de-DE"}, data);
  EXPECT_EQ(r.out, line({{"error", "cannot remove \"de-DE\": no model for it is installed"}}));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(earlierModelIn(store, "fr-FR")) << "removed before every check";

  r = models({"remove", "fr", "IT_it.UTF-8", "fr-FR"}, data);
  EXPECT_EQ(r.out, line({{"removed", std::vector<std::string>{"fr-FR", "it-IT"}}}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(base::entryKind(store + "/fr-FR"), base::FileKind::missing);
  EXPECT_EQ(base::entryKind(store + "/it-IT"), base::FileKind::missing);
  EXPECT_EQ(workingDirectories(store), std::vector<std::string>{});
  EXPECT_EQ(others(), before);

  // Gone from the listing too.
  r = models({"list"}, data);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out.find("earlierVersion"), std::string::npos) << r.out;
}

// A removal takes the install lock: it waits while an install of that model
// runs, and removes nothing until then.
TEST(Models, RemoveWaitsForTheModelsInstallLock) {
  const PrivateData data;
  const std::string store = data.store();
  storeEarlierModel(store, "fr-FR");
  const int lock = ::open((store + "/.lock-fr-FR").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  std::atomic<bool> ended = false;
  RunResult r;
  std::thread remover([&] {
    r = models({"remove", "fr-FR"}, data);
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(ended);
  EXPECT_TRUE(earlierModelIn(store, "fr-FR")) << "removed under a held lock";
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
  storeEarlierModel(store, "fr-FR", kFiles);
  storeEarlierModel(store, "it-IT");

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
  RunOptions options = tiny();
  options.started = [&pid](int child) { pid = child; };
  const RunResult killed = models({"remove", "fr-FR"}, data, options);
  done = true;
  killer.join();

  if (base::entryKind(store + "/fr-FR") != base::FileKind::missing) {
    EXPECT_TRUE(earlierModelIn(store, "fr-FR"));
    EXPECT_EQ(listDir(store + "/fr-FR/extra").size(), std::size_t(kFiles))
        << "part of the model is left in the store";
  }
  const RunResult next = models({"remove", "it-IT"}, data);
  EXPECT_EQ(next.exitStatus, 0) << next.out;
  EXPECT_EQ(workingDirectories(store), std::vector<std::string>{});
  EXPECT_TRUE(killed.signal == SIGKILL || killed.exitStatus == 0) << killed.out;
}

// whisper-tiny's files for a run: the test fixture's folder, else the one
// the build tree downloads beside the tool.
std::optional<std::string> whisperTinyFolder() {
  if (const char* dir = std::getenv("CLIPWRIGHT_TEST_WHISPER_TINY"))
    if (base::fileKind(std::string(dir) + "/config.json") == base::FileKind::file) return dir;
  const std::string beside = fs::path(toolPath()).parent_path().string() + "/models/whisper-tiny";
  if (base::fileKind(beside + "/config.json") == base::FileKind::file) return beside;
  return std::nullopt;
}

// A run reads nothing of a model an earlier version left for its locale:
// its events are byte for byte those of the same run without it, and the
// model is still there afterwards.
TEST(Models, ARunIsUnchangedByAnEarlierModelOfItsLocale) {
  const std::optional<std::string> folder = whisperTinyFolder();
  if (!folder) GTEST_SKIP() << "whisper-tiny's files are not in the build tree";
  const std::string clip =
      (fs::path(__FILE__).parent_path().parent_path() / "whisper/testdata/clips/de_espeak.wav")
          .string();
  ASSERT_EQ(base::fileKind(clip), base::FileKind::file) << clip;
  RunOptions options;
  options.env["CLIPWRIGHT_SPEECH_MODEL"] = *folder;
  options.timeout = std::chrono::seconds(600);
  const std::vector<std::string> args = {clip, "de-DE", "en-US"};

  const PrivateData data;
  const RunResult plain = runBuiltTool(args, data, options);
  ASSERT_EQ(plain.exitStatus, 0) << plain.out;
  ASSERT_NE(plain.out.find("\"words\""), std::string::npos) << plain.out;

  const std::uint64_t bytes = storeEarlierModel(data.store(), "de-DE");
  storeEarlierModel(data.store(), "en-US");
  // Damaged, as no run of that version would have read it.
  writeFile(data.store() + "/de-DE/lm.bin", "not a language model");
  const RunResult withEarlier = runBuiltTool(args, data, options);
  EXPECT_EQ(withEarlier.exitStatus, 0);
  EXPECT_EQ(withEarlier.err, "");
  EXPECT_EQ(withEarlier.out, plain.out);
  EXPECT_TRUE(earlierModelIn(data.store(), "de-DE"));
  EXPECT_EQ(base::fileSize(data.store() + "/de-DE/lm.bin"), std::uint64_t{20});
  EXPECT_GT(bytes, 0u);
}

}  // namespace
}  // namespace clipwright::testing
