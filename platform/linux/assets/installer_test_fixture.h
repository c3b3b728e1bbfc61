// The installer's tests share one fixture: a private store under a test
// directory, a local HTTP server that HF_ENDPOINT names, serving a small
// fake Whisper model's files, with the checks every install ends in (a
// whole model, or nothing left behind).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/base/file_status.h"
#include "platform/error.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/installer.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/assets/test_archive.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/assets/test_environment.h"
#include "platform/linux/assets/test_http_server.h"

namespace clipwright::linux_platform {

using testing::CannedResponse;
using testing::listDir;
using testing::sha256Hex;
using testing::TestHttpServer;

inline const std::string kTag = "whisper-fake";
inline const std::string kRepo = "test/whisper-fake";

inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// A small fake Whisper model: the installer only checks bytes, so its files
// hold anything. The weights are incompressible, so that there is some size
// to show progress over.
struct FakeFile {
  std::string path, bytes;
};
inline const std::vector<FakeFile>& fakeModelFiles() {
  static const std::vector<FakeFile> files = {
      {"config.json", "{\"d_model\": 8}"},
      {"vocab.json", "{\"a\": 0}"},
      {"model.safetensors", randomBytes(5000, 12345)},
  };
  return files;
}

// Where the hub serves `path` of `repo`, as hubFileUrl names it.
inline std::string hubPath(const std::string& path, const std::string& repo = kRepo) {
  return "/" + repo + "/resolve/main/" + path;
}
inline const std::string kWeights = hubPath("model.safetensors");

// The catalog's entry for `files` as the model `tag` in `repo`, with their
// sizes unless `withSizes` is false.
inline CatalogEntry entryFor(const std::string& tag, const std::string& repo = kRepo,
                             const std::vector<FakeFile>& files = fakeModelFiles(),
                             bool withSizes = true) {
  CatalogEntry e;
  e.tag = tag;
  e.repo = repo;
  e.revision = "main";
  for (const FakeFile& file : files) {
    CatalogFile f;
    f.path = file.path;
    f.sha256 = sha256Hex(file.bytes);
    if (withSizes) f.size = file.bytes.size();
    e.files.push_back(f);
  }
  return e;
}

// Serves `files` of `repo` from `server`.
inline void serveModel(TestHttpServer& server, const std::string& repo = kRepo,
                       const std::vector<FakeFile>& files = fakeModelFiles()) {
  for (const FakeFile& file : files) {
    CannedResponse r;
    r.body = file.bytes;
    server.route(hubPath(file.path, repo), r);
  }
}

class InstallerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { testing::unsetProxyVariables(); }
  void SetUp() override {
    store_ = root_.path() + "/data/clipwright-speech/models";
    options_.stallTimeout = std::chrono::seconds(1);
    options_.connectTimeout = std::chrono::seconds(5);
    testing::unsetHubVariables(env_);
    useHub(server_);
  }

  // Installs fetch from `server` from now on.
  void useHub(const TestHttpServer& server) { env_.set("HF_ENDPOINT", server.url("")); }

  void serveHealthy() { serveModel(server_); }

  // The Error the install ended with, or none.
  std::optional<Error> install(const std::vector<CatalogEntry>& entries) {
    Progress progress;
    try {
      installModels(store_, entries, options_, progress);
      EXPECT_EQ(progress.fractionCompleted(), 1.0);
      return std::nullopt;
    } catch (const Error& e) {
      EXPECT_LT(progress.fractionCompleted(), 1.0);
      return e;
    }
  }

  // No model and no working directory of the install are left; at most the
  // partial downloads kept for the next install to resume, each beside its
  // state file.
  void expectNoPartialModel(const std::string& tag = kTag) {
    EXPECT_EQ(base::entryKind(store_ + "/" + tag), base::FileKind::missing);
    for (const std::string& name : listDir(store_)) {
      if (name == ".resume-" + tag) {
        const std::string dir = store_ + "/" + name;
        const std::vector<std::string> kept = listDir(dir);
        EXPECT_FALSE(kept.empty()) << "an empty resume directory is left";
        for (const std::string& f : kept) {
          const bool isState = f.size() > 6 && f.compare(f.size() - 6, 6, ".state") == 0;
          const std::string other = isState ? f.substr(0, f.size() - 6) : f + ".state";
          EXPECT_EQ(base::entryKind(dir + "/" + other), base::FileKind::file)
              << "kept without its pair: " << f;
        }
        continue;
      }
      EXPECT_TRUE(name.rfind(".lock-", 0) == 0) << "left in the store: " << name;
    }
  }

  // What the store keeps to resume `tag`'s downloads: the partial files'
  // sizes by name.
  std::vector<std::pair<std::string, std::uint64_t>> partials(const std::string& tag = kTag) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    const std::string dir = store_ + "/.resume-" + tag;
    if (base::entryKind(dir) != base::FileKind::directory) return out;
    for (const std::string& f : listDir(dir)) {
      if (f.size() > 6 && f.compare(f.size() - 6, 6, ".state") == 0) continue;
      std::uint64_t bytes = 0;
      EXPECT_EQ(files::treeBytes(dir + "/" + f, bytes), 0);
      out.emplace_back(f, bytes);
    }
    return out;
  }

  // The install ended for want of room in the store and left nothing.
  void expectOutOfSpace(const std::optional<Error>& error) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), kInstallFailed);
    EXPECT_EQ(error->localizedDescription(),
              "cannot install the whisper-fake model: No space left on device");
    expectNoPartialModel();
  }

  // The fake model is in the store under `tag`, each file as served, and
  // its manifest records each with the catalog's digest.
  void expectInstalledFakeModel(const std::string& tag = kTag) {
    const auto model = storedWhisperModel(store_, tag);
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->modelDir, store_ + "/" + tag);
    std::vector<std::string> recorded, expected;
    for (const ModelFileDigest& d : model->digests)
      recorded.push_back(d.path + " " + std::to_string(d.size) + " " + d.sha256);
    for (const FakeFile& file : fakeModelFiles()) {
      std::string text;
      ASSERT_EQ(files::readFile(store_ + "/" + tag + "/" + file.path, text), 0) << file.path;
      EXPECT_EQ(text, file.bytes) << file.path;
      expected.push_back(store_ + "/" + tag + "/" + file.path + " " +
                         std::to_string(file.bytes.size()) + " " + sha256Hex(file.bytes));
    }
    EXPECT_EQ(recorded, expected);
  }

  const testing::TestDir root_{"installer-test"};
  std::string store_;
  InstallerOptions options_;
  TestHttpServer server_;
  testing::ScopedEnvironment env_;
};

}  // namespace clipwright::linux_platform
