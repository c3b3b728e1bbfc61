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

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class InstallerHubTest : public InstallerTest {
protected:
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

  const std::string weights_ = fakeModelFiles().back().bytes;
};

// HF_ENDPOINT names the loopback hub, HF_TOKEN goes to it as a bearer
// token; the hub redirects to a file server elsewhere that gets no token.
// The transfer is cut at half: the partial file stays in the store, and
// the next install asks for the rest alone and ends with the model whole.
TEST_F(InstallerHubTest, ACutInstallResumesWhereItStopped) {
  const std::string token = "hf_do_not_leak_0815";
  TestHttpServer blobs("localhost");
  env_.set("HF_TOKEN", token);
  serveHealthy();
  server_.route(kWeights, TestHttpServer::redirectTo(blobs.url("/blob")));
  CannedResponse cut;
  cut.body = weights_;
  cut.etag = "\"sha-of-the-weights\"";
  cut.cutAfter = weights_.size() / 2;
  blobs.route("/blob", cut);
  const CatalogEntry entry = entryFor(kTag);

  const auto error = install({entry});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), kDownloadFailed);
  EXPECT_FALSE(contains(error->localizedDescription(), token));
  expectNoPartialModel();
  const auto kept = partials();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].second, weights_.size() / 2);
  expectNowhereInTheStore(token);

  CannedResponse rest = cut;
  rest.cutAfter = std::string::npos;
  rest.honourRange = true;
  blobs.route("/blob", rest);
  EXPECT_FALSE(install({entry}).has_value());
  expectInstalledFakeModel();
  EXPECT_EQ(base::entryKind(store_ + "/.resume-" + kTag), base::FileKind::missing);
  // Fetched again: nothing but the half that was missing.
  EXPECT_EQ(blobs.bytesSent("/blob"), weights_.size());
  const std::vector<std::string> fileHeads = blobs.requestHeads();
  ASSERT_EQ(fileHeads.size(), 2u);
  EXPECT_TRUE(contains(fileHeads[1], "Range: bytes=" + std::to_string(weights_.size() / 2) + "-"));
  for (const std::string& head : fileHeads) EXPECT_FALSE(contains(head, token)) << head;
  for (const std::string& head : server_.requestHeads())
    EXPECT_TRUE(contains(head, "Authorization: Bearer " + token + "\r\n")) << head;
  expectNowhereInTheStore(token);
}

// Offline, a model that is not installed is an error that names the
// variable, and nothing is asked of any server nor written; an installed
// one is found as before.
TEST_F(InstallerHubTest, OfflineInstallsNothing) {
  serveHealthy();
  env_.set("HF_HUB_OFFLINE", "1");
  const auto error = install({entryFor(kTag)});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), kDownloadOffline);
  EXPECT_EQ(
      error->localizedDescription(),
      "cannot install the whisper-fake model: it is not installed, and HF_HUB_OFFLINE forbids "
      "downloading it");
  EXPECT_EQ(server_.requests(kWeights), 0);
  for (const std::string& name : listDir(store_)) EXPECT_EQ(name, ".lock-" + kTag);

  env_.set("HF_HUB_OFFLINE", nullptr);
  EXPECT_FALSE(install({entryFor(kTag)}).has_value());
  env_.set("HF_HUB_OFFLINE", "1");
  EXPECT_FALSE(install({entryFor(kTag)}).has_value());
  EXPECT_EQ(server_.requests(kWeights), 1);
}

// A hub behind a private CA is reached once CURL_CA_BUNDLE names it.
TEST_F(InstallerHubTest, PrivateCertificateAuthorityFromTheEnvironment) {
  const testing::PrivateCa ca = testing::makePrivateCa(root_.path());
  ASSERT_TRUE(ca.made) << "the openssl command could not make the test's certificates";
  TestHttpServer hub(ca.server);
  serveModel(hub);
  useHub(hub);
  const auto refused = install({entryFor(kTag)});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code(), kDownloadFailed);
  env_.set("CURL_CA_BUNDLE", ca.caFile);
  EXPECT_FALSE(install({entryFor(kTag)}).has_value());
  expectInstalledFakeModel();
}

// Before any byte is written the free space is held against the whole
// need: the downloads, less what partial downloads hold already.
TEST_F(InstallerHubTest, TooLittleSpaceIsRefusedBeforeAnyByteIsWritten) {
  struct Row {
    const char* name;
    std::vector<CatalogFile> files;
    std::uint64_t free;
    const char* message;
  };
  auto plain = [](std::uint64_t size, const char* path) {
    CatalogFile f;
    f.sha256 = std::string(64, '0');
    f.size = size;
    f.path = path;
    return f;
  };
  const Row rows[] = {
      {"the small model's figures",
       {plain(967092419, "model.safetensors"), plain(2480466, "tokenizer.json")},
       120000000,
       "not enough space for the whisper-fake model: it needs 970 MB, 120 MB are free"},
      {"every file counts",
       {plain(3000, "config.json"), plain(5000000, "a"), plain(4000000, "b")},
       8000000,
       "not enough space for the whisper-fake model: it needs 9.0 MB, 8.0 MB are free"},
      {"figures that round alike",
       {plain(1500, "a")},
       1499,
       "not enough space for the whisper-fake model: it needs 1.5 kB, 1.4 kB are free"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CatalogEntry e = entryFor(kTag);
    e.files = r.files;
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
  EXPECT_TRUE(server_.requestHeads().empty()) << "refused before any request";
}

// What a partial download holds is not needed again: an install that would
// not fit whole fits once half of it is there.
TEST_F(InstallerHubTest, APartialDownloadCountsTowardsTheRoom) {
  serveHealthy();
  CannedResponse cut;
  cut.body = weights_;
  cut.cutAfter = weights_.size() / 2;
  server_.route(kWeights, cut);
  const CatalogEntry e = entryFor(kTag);
  ASSERT_TRUE(install({e}).has_value());
  ASSERT_EQ(partials().size(), 1u);
  const std::uint64_t need = installNeed(e);
  const std::uint64_t free = need - weights_.size() / 2 + 10;
  options_.freeSpace = [&](const std::string&) { return std::optional<std::uint64_t>(free); };
  CannedResponse rest = cut;
  rest.cutAfter = std::string::npos;
  rest.honourRange = true;
  server_.route(kWeights, rest);
  EXPECT_FALSE(install({e}).has_value());
  expectInstalledFakeModel();
  EXPECT_EQ(installNeed(e, weights_.size() / 2), need - weights_.size() / 2);
}

}  // namespace
}  // namespace clipwright::linux_platform
