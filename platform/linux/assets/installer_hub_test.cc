// Installs as the model hub's client would make them: files named by the
// hub's URLs under HF_ENDPOINT, the token, offline mode, a private CA from
// the environment, a download cut part-way and resumed by the next install,
// and the room an install needs checked before anything is written.
#include <optional>
#include <string>

#include "platform/linux/assets/download.h"
#include "platform/linux/assets/installer_test_fixture.h"
#include "platform/linux/assets/test_environment.h"

namespace clipwright::linux_platform {
namespace {

using testing::ScopedEnvironment;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class InstallerHubTest : public InstallerTest {
protected:
  void SetUp() override {
    InstallerTest::SetUp();
    testing::unsetHubVariables(env_);
    // Uncompressed, so that half of it is some kilobytes.
    archive_ = makeTar(fakeModelItems("pkg"), false);
  }

  // The fake model as the hub's file "model.tar.gz" of "org/model".
  CatalogEntry hubEntry() {
    return entryFor(kTag, hubFileUrl("org/model", "model.tar.gz"), archive_);
  }
  static constexpr const char* kHubPath = "/org/model/resolve/main/model.tar.gz";

  // Every file under the store, read whole, holds no `secret`.
  void expectNowhereInTheStore(const std::string& secret) {
    std::vector<std::string> dirs{store_};
    while (!dirs.empty()) {
      const std::string dir = dirs.back();
      dirs.pop_back();
      for (const std::string& name : listDir(dir)) {
        const std::string path = dir + "/" + name;
        if (base::entryKind(path) == base::FileKind::directory) {
          dirs.push_back(path);
          continue;
        }
        std::string text;
        ASSERT_EQ(files::readFile(path, text), 0) << path;
        EXPECT_FALSE(contains(text, secret)) << path;
      }
    }
  }

  ScopedEnvironment env_;
};

// HF_ENDPOINT names the loopback hub, HF_TOKEN goes to it as a bearer
// token; the hub redirects to a file server elsewhere that gets no token.
// The transfer is cut at half: the partial file stays in the store, and
// the next install asks for the rest alone and ends with the model whole.
TEST_F(InstallerHubTest, ACutInstallResumesWhereItStopped) {
  const std::string token = "hf_do_not_leak_0815";
  TestHttpServer blobs("localhost");
  env_.set("HF_ENDPOINT", server_.url(""));
  env_.set("HF_TOKEN", token);
  server_.route(kHubPath, TestHttpServer::redirectTo(blobs.url("/blob")));
  CannedResponse cut;
  cut.body = archive_;
  cut.etag = "\"sha-of-the-archive\"";
  cut.cutAfter = archive_.size() / 2;
  blobs.route("/blob", cut);
  const CatalogEntry entry = hubEntry();
  ASSERT_EQ(entry.files[0].url, server_.url(kHubPath));

  const auto error = install({entry});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), kDownloadFailed);
  EXPECT_FALSE(contains(error->localizedDescription(), token));
  expectNoPartialModel();
  const auto kept = partials();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].second, archive_.size() / 2);
  expectNowhereInTheStore(token);

  CannedResponse rest = cut;
  rest.cutAfter = std::string::npos;
  rest.honourRange = true;
  blobs.route("/blob", rest);
  EXPECT_FALSE(install({entry}).has_value());
  expectInstalledFakeModel();
  EXPECT_EQ(base::entryKind(store_ + "/.resume-" + kTag), base::FileKind::missing);
  // Fetched again: nothing but the half that was missing.
  EXPECT_EQ(blobs.bytesSent("/blob"), archive_.size());
  const std::vector<std::string> fileHeads = blobs.requestHeads();
  ASSERT_EQ(fileHeads.size(), 2u);
  EXPECT_TRUE(contains(fileHeads[1], "Range: bytes=" + std::to_string(archive_.size() / 2) + "-"));
  for (const std::string& head : fileHeads) EXPECT_FALSE(contains(head, token)) << head;
  for (const std::string& head : server_.requestHeads())
    EXPECT_TRUE(contains(head, "Authorization: Bearer " + token + "\r\n")) << head;
  expectNowhereInTheStore(token);
}

// Offline, a model that is not installed is an error that names the
// variable, and nothing is asked of any server nor written; an installed
// one is found as before.
TEST_F(InstallerHubTest, OfflineInstallsNothing) {
  env_.set("HF_ENDPOINT", server_.url(""));
  CannedResponse r;
  r.body = archive_;
  server_.route(kHubPath, r);
  env_.set("HF_HUB_OFFLINE", "1");
  const auto error = install({hubEntry()});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), kDownloadOffline);
  EXPECT_EQ(error->localizedDescription(),
            "cannot install the xx-XX model: it is not installed, and HF_HUB_OFFLINE forbids "
            "downloading it");
  EXPECT_EQ(server_.requests(kHubPath), 0);
  for (const std::string& name : listDir(store_)) EXPECT_EQ(name, ".lock-" + kTag);

  env_.set("HF_HUB_OFFLINE", nullptr);
  EXPECT_FALSE(install({hubEntry()}).has_value());
  env_.set("HF_HUB_OFFLINE", "1");
  EXPECT_FALSE(install({hubEntry()}).has_value());
  EXPECT_EQ(server_.requests(kHubPath), 1);
}

// A hub behind a private CA is reached once CURL_CA_BUNDLE names it.
TEST_F(InstallerHubTest, PrivateCertificateAuthorityFromTheEnvironment) {
  const testing::PrivateCa ca = testing::makePrivateCa(root_.path());
  ASSERT_TRUE(ca.made) << "the openssl command could not make the test's certificates";
  TestHttpServer hub(ca.server);
  CannedResponse r;
  r.body = archive_;
  hub.route(kHubPath, r);
  env_.set("HF_ENDPOINT", hub.url(""));
  const auto refused = install({hubEntry()});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code(), kDownloadFailed);
  env_.set("CURL_CA_BUNDLE", ca.caFile);
  EXPECT_FALSE(install({hubEntry()}).has_value());
  expectInstalledFakeModel();
}

// Before any byte is written the free space is held against the whole
// need: the downloads, what unpacking, decompressing and converting write
// beside them, less what partial downloads hold already.
TEST_F(InstallerHubTest, TooLittleSpaceIsRefusedBeforeAnyByteIsWritten) {
  struct Row {
    const char* name;
    std::vector<CatalogFile> files;
    std::string languageModel;
    std::uint64_t free;
    const char* message;
  };
  auto plain = [](std::uint64_t size, const char* path) {
    CatalogFile f;
    f.url = "http://127.0.0.1:9/never";  // refused before any request
    f.sha256 = std::string(64, '0');
    f.size = size;
    f.path = path;
    return f;
  };
  CatalogFile gz = plain(1000000, "lm.txt");
  gz.decompress = Decompression::gzip;
  const Row rows[] = {
      {"the small model's figures",
       {plain(967092419, "model.safetensors"), plain(2480466, "tokenizer.json")},
       "",
       120000000,
       "not enough space for the xx-XX model: it needs 970 MB, 120 MB are free"},
      {"a language model decompressed, then converted beside it",
       {plain(3000, "words.dict"), gz},
       "lm.txt",
       8000000,
       "not enough space for the xx-XX model: it needs 9.0 MB, 8.0 MB are free"},
      {"figures that round alike",
       {plain(1500, "a")},
       "",
       1499,
       "not enough space for the xx-XX model: it needs 1.5 kB, 1.4 kB are free"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CatalogEntry e = entryFor(kTag, "", "");
    e.files = r.files;
    e.languageModel = r.languageModel;
    options_.freeSpace = [&](const std::string& dir) {
      EXPECT_EQ(dir, store_);
      return std::optional<std::uint64_t>(r.free);
    };
    const auto error = install({e});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), kNotEnoughSpace);
    EXPECT_EQ(error->localizedDescription(), r.message);
    for (const std::string& name : listDir(store_)) EXPECT_EQ(name, ".lock-" + kTag);
  }
}

// What a partial download holds is not needed again: an install that would
// not fit whole fits once half of it is there.
TEST_F(InstallerHubTest, APartialDownloadCountsTowardsTheRoom) {
  CannedResponse cut;
  cut.body = archive_;
  cut.cutAfter = archive_.size() / 2;
  server_.route("/m", cut);
  const CatalogEntry e = entryFor(kTag, server_.url("/m"), archive_);
  ASSERT_TRUE(install({e}).has_value());
  ASSERT_EQ(partials().size(), 1u);
  const std::uint64_t need = installNeed(e);
  const std::uint64_t free = need - archive_.size() / 2 + 10;
  options_.freeSpace = [&](const std::string&) { return std::optional<std::uint64_t>(free); };
  CannedResponse rest = cut;
  rest.cutAfter = std::string::npos;
  rest.honourRange = true;
  server_.route("/m", rest);
  EXPECT_FALSE(install({e}).has_value());
  expectInstalledFakeModel();
  EXPECT_EQ(installNeed(e, archive_.size() / 2), need - archive_.size() / 2);
}

}  // namespace
}  // namespace clipwright::linux_platform
