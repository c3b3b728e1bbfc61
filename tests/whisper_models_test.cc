// The models command with Whisper models, as a host and a person see it: a
// model in the hub client's cache used where it lies, with no download and
// nothing in the cache written, and its damaged file named; removal that
// leaves the cache alone; the listing as JSON lines when piped and as a
// table on a terminal. (Installs from a hub: tests/e2e/install/.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "output/event.h"
#include "platform/linux/assets/test_archive.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/assets/test_http_server.h"
#include "tests/support/private_data.h"
#include "tests/support/run_binary.h"

namespace clipwright::testing {
namespace {

namespace fs = std::filesystem;

std::string line(const Event& event) { return encodeEvent(event).value() + "\n"; }

// A stand-in for whisper-tiny (the five files, a few bytes each) in a
// catalog of the test's, which wins over the shipped one; a loopback "hub"
// that fails every request, so that any download shows; and the hub cache
// laid out as the client lays it out.
class WhisperCache : public ::testing::Test {
protected:
  void SetUp() override {
    unsetProxyVariables();
    files_ = {{"config.json", R"({"d_model": 384})"},
              {"generation_config.json", R"({"lang_to_id": {}})"},
              {"vocab.json", R"({"a": 0})"},
              {"added_tokens.json", R"({"<|en|>": 50259})"},
              {"model.safetensors", std::string(5000, 'w')}};
    std::string catalog = R"({"format": 1, "models": [{"model": "whisper-tiny",
        "engine": "whisper", "repo": "openai/whisper-tiny", "revision": "main", "files": [)";
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const auto& [path, bytes] = files_[i];
      catalog += std::string(i ? "," : "") + R"({"path": ")" + path + R"(", "size": )" +
                 std::to_string(bytes.size()) + R"(, "sha256": ")" + sha256Hex(bytes) + R"("})";
      bytes_ += bytes.size();
      CannedResponse failing;
      failing.status = 503;
      server_.route("/openai/whisper-tiny/resolve/main/" + path, failing);
    }
    PrivateData::writeCatalog(data_.dataHome(), catalog + "]}]}");
    cache_ = data_.root() + "/hf-cache";
    const std::string repo = cache_ + "/models--openai--whisper-tiny";
    snapshot_ = repo + "/snapshots/169d4a4341b33bc18d8881c4b69c2e104e1cc0af";
    fs::create_directories(repo + "/blobs");
    fs::create_directories(repo + "/refs");
    fs::create_directories(snapshot_);
    for (const auto& [path, bytes] : files_) {
      const std::string blob = sha256Hex(bytes);
      std::ofstream(repo + "/blobs/" + blob, std::ios::binary) << bytes;
      fs::create_symlink("../../blobs/" + blob, snapshot_ + "/" + path);
    }
    std::ofstream(repo + "/refs/main") << "169d4a4341b33bc18d8881c4b69c2e104e1cc0af";
    options_.env["CLIPWRIGHT_SPEECH_MODEL"] = "tiny";
    options_.env["HF_HUB_CACHE"] = cache_;
    options_.env["HF_ENDPOINT"] = server_.url("");
  }

  int hubRequests() {
    int n = 0;
    for (const auto& [path, bytes] : files_)
      n += server_.requests("/openai/whisper-tiny/resolve/main/" + path);
    return n;
  }

  PrivateData data_;
  TestHttpServer server_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::uint64_t bytes_ = 0;
  std::string cache_, snapshot_;
  RunOptions options_;
};

TEST_F(WhisperCache, IsUsedInPlaceWithNoDownloadAndItsDamagedFileNamed) {
  const auto before = treeState(cache_);
  RunResult r = runBuiltModels({"install", "whisper-tiny"}, data_, options_);
  EXPECT_EQ(r.out, line({{"installed", std::vector<std::string>{"whisper-tiny"}}}));
  EXPECT_EQ(r.exitStatus, 0);
  r = runBuiltModels({"list"}, data_, options_);
  EXPECT_NE(r.out.find(line({{"model", "whisper-tiny"},
                             {"source", "hubCache"},
                             {"path", snapshot_},
                             {"bytes", std::int64_t(bytes_)},
                             {"chosen", true}})),
            std::string::npos)
      << r.out;
  EXPECT_EQ(hubRequests(), 0);
  EXPECT_FALSE(fs::exists(data_.store() + "/whisper-tiny")) << "copied into the store";
  EXPECT_EQ(treeState(cache_), before) << "the hub cache was written";

  // One byte of the weights' blob changed: the next use names the file.
  const std::string blob = fs::canonical(snapshot_ + "/model.safetensors").string();
  {
    std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('x');
  }
  const auto damaged = treeState(cache_);
  r = runBuiltModels({"install", "whisper-tiny"}, data_, options_);
  EXPECT_EQ(
      r.out,
      line({{"error", "cannot use the Whisper model in \"" + snapshot_ + "\": \"" + snapshot_ +
                          "/model.safetensors\" is damaged: its SHA-256 is not the "
                          "catalogued file's"}}));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(treeState(cache_), damaged) << "the hub cache was written";
  EXPECT_EQ(hubRequests(), 0);
}

// Removal takes the store's copy only; the cache's stays, and is what the
// tool uses then.
TEST_F(WhisperCache, RemoveLeavesTheHubCacheAlone) {
  const auto before = treeState(cache_);
  RunResult r = runBuiltModels({"remove", "whisper-tiny"}, data_, options_);
  EXPECT_EQ(r.out, line({{"error",
                          "cannot remove the whisper-tiny model: it lies in the Hugging "
                          "Face cache (\"" +
                              snapshot_ + "\"), which this tool never changes"}}));
  EXPECT_EQ(r.exitStatus, 1);

  // A copy in the store too (the hub answering now): installed there, then
  // removed from there.
  for (const auto& [path, bytes] : files_) {
    CannedResponse ok;
    ok.body = bytes;
    server_.route("/openai/whisper-tiny/resolve/main/" + path, ok);
  }
  RunOptions noCache = options_;
  noCache.env["HF_HUB_CACHE"] = data_.root() + "/empty-cache";
  r = runBuiltModels({"install", "whisper-tiny"}, data_, noCache);
  ASSERT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_EQ(hubRequests(), 5);
  r = runBuiltModels({"list"}, data_, options_);
  EXPECT_NE(r.out.find(R"({"model":"whisper-tiny","source":"installed")"), std::string::npos)
      << "the store's copy comes first: " << r.out;
  r = runBuiltModels({"remove", "whisper-tiny"}, data_, options_);
  EXPECT_EQ(r.out, line({{"removed", std::vector<std::string>{"whisper-tiny"}}}));
  EXPECT_FALSE(fs::exists(data_.store() + "/whisper-tiny"));
  EXPECT_EQ(treeState(cache_), before) << "the hub cache was written";
  r = runBuiltModels({"list"}, data_, options_);
  EXPECT_NE(r.out.find(R"({"model":"whisper-tiny","source":"hubCache")"), std::string::npos)
      << r.out;
}

// A signal mid-download ends a Whisper install as it ends any other: one
// error event, and no model or working directory left in the store.
TEST_F(WhisperCache, ASignalMidDownloadLeavesNoWorkingDirectory) {
  for (const auto& [path, bytes] : files_) {
    CannedResponse ok;
    ok.body = bytes;
    server_.route("/openai/whisper-tiny/resolve/main/" + path, ok);
  }
  server_.route("/openai/whisper-tiny/resolve/main/model.safetensors",
                TestHttpServer::trickled(files_[4].second, 100, std::chrono::milliseconds(100)));
  RunOptions options = options_;
  options.env["HF_HUB_CACHE"] = data_.root() + "/empty-cache";
  options.signal = SIGTERM;
  // The poller's second event comes 0.3 s into the download.
  int lines = 0;
  options.signalWhen = [&lines](const std::string&) { return ++lines == 3; };
  const RunResult r = runBuiltModels({"install", "whisper-tiny"}, data_, options);
  ASSERT_TRUE(r.signalledAt) << r.out;
  EXPECT_EQ(r.lines.back().text, R"({"error":"interrupted by SIGTERM"})");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_FALSE(fs::exists(data_.store() + "/whisper-tiny"));
  for (const auto& entry : fs::directory_iterator(data_.store()))
    EXPECT_NE(entry.path().filename().string().rfind(".partial-", 0), 0u) << entry.path();
}

// A folder named by the variable is listed as the chosen model, told by its
// config.json, and never written either.
TEST_F(WhisperCache, AFolderIsListedAsTheChosenModel) {
  const std::string folder = data_.root() + "/my whisper";
  fs::create_directories(folder);
  for (const auto& [path, bytes] : files_) std::ofstream(folder + "/" + path) << bytes;
  const auto before = treeState(folder);
  options_.env["CLIPWRIGHT_SPEECH_MODEL"] = folder;
  RunResult r = runBuiltModels({"list"}, data_, options_);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find(line({{"model", "whisper-tiny"},
                             {"source", "hubCache"},
                             {"path", snapshot_},
                             {"bytes", std::int64_t(bytes_)}})),
            std::string::npos)
      << "not chosen: " << r.out;
  EXPECT_NE(r.out.find(line({{"model", "whisper-tiny"},
                             {"source", "folder"},
                             {"path", folder},
                             {"bytes", std::int64_t(bytes_)},
                             {"chosen", true}})),
            std::string::npos)
      << r.out;
  r = runBuiltModels({"remove", "whisper-tiny"}, data_, options_);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(treeState(folder), before);
}

// What names nothing usable is refused with the name in the message, before
// anything is installed or removed.
TEST_F(WhisperCache, RefusalsNameWhatIsWrong) {
  const std::string folder = data_.root() + "/not a model";
  fs::create_directories(folder);
  std::ofstream(folder + "/config.json") << "{}";
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string model;  // CLIPWRIGHT_SPEECH_MODEL
    std::string error;
    // The error only starts so: the list of values is the inventory's to
    // spell (platform/linux/assets/whisper_models_test.cc pins it).
    bool errorStart = false;
  } rows[] = {
      {"an unknown model",
       modelsPath(),
       {"install", "whisper-medium", "whisper-tiny"},
       "tiny",
       "cannot install \"whisper-medium\": no catalog offers a model by that name"},
      {"a model not installed",
       modelsPath(),
       {"remove", "whisper-base"},
       "tiny",
       "cannot remove the whisper-base model: it is not installed"},
      {"an unknown size",
       toolPath(),
       {"/nonexistent.wav", "en-GB"},
       "medium",
       "CLIPWRIGHT_SPEECH_MODEL is \"medium\": it must be tiny, base, small",
       true},
      {"a folder without a catalogued model",
       toolPath(),
       {"/nonexistent.wav", "en-GB"},
       folder,
       "cannot use the folder \"" + folder +
           "\" that CLIPWRIGHT_SPEECH_MODEL names: its config.json is that of no catalogued model "
           "(whisper-tiny, whisper-base, whisper-small)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions options = options_;
    options.env["CLIPWRIGHT_SPEECH_MODEL"] = row.model;
    std::vector<std::string> argv = {row.program};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::map<std::string, std::optional<std::string>> env = data_.environment();
    for (auto& [key, value] : options.env) env[key] = value;
    options.env = env;
    const RunResult r = runBinary(argv, options);
    if (row.errorStart) {
      ASSERT_EQ(r.lines.size(), 1u) << r.out;
      const std::string start = line({{"error", row.error}});
      EXPECT_EQ(r.out.rfind(start.substr(0, start.size() - 3), 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, line({{"error", row.error}}));
    }
    EXPECT_EQ(r.exitStatus, 1);
  }
  EXPECT_EQ(hubRequests(), 0);
  EXPECT_FALSE(fs::exists(data_.store() + "/whisper-tiny"));
}

TEST_F(WhisperCache, ListOnATerminalIsATableAndPipedJsonLines) {
  const auto [table, status] = runModelsOnTerminal({"list"}, data_, options_);
  EXPECT_EQ(status, 0);
  std::vector<std::string> rows;
  std::istringstream in(table);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  ASSERT_GE(rows.size(), 4u) << table;
  EXPECT_EQ(rows[0].rfind("MODEL", 0), 0u) << table;
  // Every row's columns start where the header's do.
  const std::size_t engine = rows[0].find("ENGINE"), where = rows[0].find("WHERE"),
                    size = rows[0].find("SIZE");
  ASSERT_TRUE(engine != std::string::npos && where != std::string::npos &&
              size != std::string::npos);
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    ASSERT_GT(row.size(), size);
    for (const std::size_t column : {engine, where, size})
      EXPECT_TRUE(row.substr(column - 2, 2) == "  " && row[column] != ' ') << column;
  }
  EXPECT_NE(table.find("whisper-tiny *"), std::string::npos) << table;
  EXPECT_NE(table.find("hub cache"), std::string::npos) << table;
  EXPECT_NE(table.find(snapshot_), std::string::npos) << table;
  EXPECT_NE(table.find("whisper-small"), std::string::npos) << "the shipped catalog's";
  EXPECT_NE(table.find("968 MB to download"), std::string::npos) << table;
  EXPECT_EQ(table.find('{'), std::string::npos) << table;

  // Piped: JSON lines, one per model.
  const RunResult r = runBuiltModels({"list"}, data_, options_);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find(line({{"model", "whisper-small"},
                             {"source", "catalog"},
                             {"download", std::int64_t(967871069)}})),
            std::string::npos);
}

}  // namespace
}  // namespace clipwright::testing
