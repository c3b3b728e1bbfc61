// The installer's tests share one fixture: a private store under a test
// directory, a local HTTP server and the fake model's archive, with the
// checks every install ends in (a whole model, or nothing left behind).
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
#include "platform/linux/assets/test_http_server.h"
#include "platform/linux/assets/test_model.h"

namespace clipwright::linux_platform {

using testing::ArchiveItem;
using testing::CannedResponse;
using testing::fakeModelItems;
using testing::listDir;
using testing::makeTar;
using testing::sha256Hex;
using testing::TestHttpServer;

inline const std::string kTag = "xx-XX";

inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// An entry for the fake model: one archive with a top directory to strip.
inline CatalogEntry entryFor(const std::string& tag, const std::string& url,
                             const std::string& archive, bool withSize = true) {
  CatalogEntry e;
  e.tag = tag;
  CatalogFile f;
  f.url = url;
  f.sha256 = sha256Hex(archive);
  if (withSize) f.size = archive.size();
  f.unpack = true;
  f.stripComponents = 1;
  e.files.push_back(f);
  e.acousticModel = "hmm";
  e.languageModel = "lm.bin";
  e.dictionary = "words.dict";
  return e;
}

class InstallerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { testing::unsetProxyVariables(); }
  void SetUp() override {
    store_ = root_.path() + "/data/clipwright-speech/models";
    archive_ = makeTar(fakeModelItems("pkg"));
    options_.stallTimeout = std::chrono::seconds(1);
    options_.connectTimeout = std::chrono::seconds(5);
    options_.languageModelConverter = CLIPWRIGHT_RECOGNIZER_PATH;
  }

  void serveHealthy(const std::string& path = "/model.tar.gz") {
    CannedResponse r;
    r.body = archive_;
    server_.route(path, r);
  }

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
              "cannot install the xx-XX model: No space left on device");
    expectNoPartialModel();
  }

  void expectInstalledFakeModel(const std::string& tag = kTag) {
    const auto model = storedModel(store_, tag);
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->acousticModelDir, store_ + "/" + tag + "/hmm");
    std::string text;
    ASSERT_EQ(files::readFile(model->dictionary, text), 0);
    EXPECT_EQ(text, "hello HH AH L OW\n");
    ASSERT_EQ(files::readFile(model->acousticModelDir + "/means", text), 0);
    EXPECT_EQ(text, fakeModelItems()[3].contents);
    // Every file the engine reads, as it came out of the archive, for the
    // loader to check.
    std::vector<std::string> recorded;
    for (const ModelFileDigest& d : model->digests)
      recorded.push_back(d.path + " " + std::to_string(d.size) + " " + d.sha256);
    std::vector<std::string> expected;
    for (const ArchiveItem& item : fakeModelItems())
      if (item.type == ArchiveItem::Type::file)
        expected.push_back(store_ + "/" + tag + item.path.substr(item.path.find('/')) + " " +
                           std::to_string(item.contents.size()) + " " + sha256Hex(item.contents));
    EXPECT_EQ(recorded, expected);
  }

  const testing::TestDir root_{"installer-test"};
  std::string store_, archive_;
  InstallerOptions options_;
  TestHttpServer server_;
};

}  // namespace clipwright::linux_platform
