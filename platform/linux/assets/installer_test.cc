#include "platform/linux/assets/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "platform/base/file_status.h"
#include "platform/error.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/inventory.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/assets/test_archive.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/assets/test_http_server.h"
#include "platform/linux/assets/test_model.h"

namespace clipwright::linux_platform {
namespace {

using testing::ArchiveItem;
using testing::CannedResponse;
using testing::fakeModelItems;
using testing::listDir;
using testing::makeTar;
using testing::sha256Hex;
using testing::TestHttpServer;

const std::string kTag = "xx-XX";

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// An entry for the fake model: one archive with a top directory to strip.
CatalogEntry entryFor(const std::string& tag, const std::string& url, const std::string& archive,
                      bool withSize = true) {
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

  // No model and no working directory of the install are left.
  void expectNoPartialModel(const std::string& tag = kTag) {
    EXPECT_EQ(base::entryKind(store_ + "/" + tag), base::FileKind::missing);
    for (const std::string& name : listDir(store_))
      EXPECT_TRUE(name.rfind(".lock-", 0) == 0) << "left in the store: " << name;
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

int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// "dir/dir/…/dir", `levels` components.
std::string deepPath(int levels) {
  std::string p = "dir";
  for (int i = 1; i < levels; ++i) p += "/dir";
  return p;
}

// Makes `levels` nested directories "d" under `dir`, deeper than PATH_MAX
// allows to name at once, and a file at the bottom.
void makeDeepTree(const std::string& dir, int levels) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(child, 0);
    fd = child;
  }
  const int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(file, 0);
  ::close(file);
  ::close(fd);
}

struct FaultCase {
  const char* name;
  // Sets up the server and the entry; returns the expected message, in which
  // "$URL" stands for the entry's URL.
  std::function<std::string(TestHttpServer&, CatalogEntry&, const std::string& archive)> arrange;
  std::int64_t code;
  bool prefixOnly = false;
};

TEST_F(InstallerTest, EachFaultEndsInOneErrorAndNoPartialModel) {
  using T = ArchiveItem::Type;
  auto withItems = [](std::vector<ArchiveItem> extra) {
    return [extra](TestHttpServer& s, CatalogEntry& e, const std::string&) {
      auto items = fakeModelItems("pkg");
      items.insert(items.end(), extra.begin(), extra.end());
      CannedResponse r;
      r.body = makeTar(items);
      s.route("/model.tar.gz", r);
      e.files[0].sha256 = sha256Hex(r.body);
      e.files[0].size = r.body.size();
      return std::string();
    };
  };
  auto unsafe = [&](std::vector<ArchiveItem> extra, std::string message) {
    return
        [w = withItems(extra), message](TestHttpServer& s, CatalogEntry& e, const std::string& a) {
          w(s, e, a);
          return message;
        };
  };
  const std::vector<FaultCase> cases = {
      {"404",
       [](TestHttpServer&, CatalogEntry&, const std::string&) {
         return "cannot download the xx-XX model from $URL: HTTP 404";
       },
       kDownloadFailed},
      {"server error after a redirect",
       [](TestHttpServer& s, CatalogEntry&, const std::string&) {
         s.route("/model.tar.gz", TestHttpServer::redirectTo("/broken"));
         CannedResponse r;
         r.status = 500;
         r.body = "oops";
         s.route("/broken", r);
         return "cannot download the xx-XX model from $URL: HTTP 500";
       },
       kDownloadFailed},
      {"connection refused",
       [](TestHttpServer&, CatalogEntry& e, const std::string&) {
         e.files[0].url = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/model.tar.gz";
         return "cannot download the xx-XX model from $URL: Connection refused";
       },
       kDownloadFailed},
      {"body cut short",
       [](TestHttpServer& s, CatalogEntry&, const std::string& a) {
         CannedResponse r;
         r.body = a;
         r.cutAfter = a.size() / 2;
         s.route("/model.tar.gz", r);
         return "cannot download the xx-XX model from $URL: transfer cut short";
       },
       kDownloadFailed},
      {"body cut short without a length",
       [](TestHttpServer& s, CatalogEntry&, const std::string& a) {
         CannedResponse r;
         r.body = a;
         r.sendContentLength = false;
         r.cutAfter = 100;
         s.route("/model.tar.gz", r);
         return "the xx-XX model download is corrupt: 100 bytes, expected " +
                std::to_string(a.size());
       },
       kDownloadCorrupt},
      {"longer than catalogued",
       [](TestHttpServer& s, CatalogEntry& e, const std::string& a) {
         CannedResponse r;
         r.body = a;
         s.route("/model.tar.gz", r);
         e.files[0].size = a.size() - 1;
         return "the xx-XX model download is corrupt: more than the expected " +
                std::to_string(a.size() - 1) + " bytes";
       },
       kDownloadCorrupt},
      {"wrong checksum",
       [](TestHttpServer& s, CatalogEntry& e, const std::string& a) {
         CannedResponse r;
         r.body = a;
         s.route("/model.tar.gz", r);
         const std::string actual = e.files[0].sha256;
         e.files[0].sha256 = sha256Hex("something else");
         return "the xx-XX model download is corrupt: SHA-256 " + actual + ", expected " +
                e.files[0].sha256;
       },
       kDownloadCorrupt},
      {"stall after headers",
       [](TestHttpServer& s, CatalogEntry&, const std::string& a) {
         CannedResponse r;
         r.body = a;
         r.stallAfterHeaders = true;
         s.route("/model.tar.gz", r);
         return "cannot download the xx-XX model from $URL: transfer stalled";
       },
       kDownloadFailed},
      {"trickle below 1 KiB/s",
       [](TestHttpServer& s, CatalogEntry& e, const std::string&) {
         CannedResponse r;
         r.body = randomBytes(40000, 3);
         r.trickleBytes = 100;
         r.tricklePause = std::chrono::milliseconds(200);
         s.route("/model.tar.gz", r);
         e.files[0].sha256 = sha256Hex(r.body);
         e.files[0].size = r.body.size();
         return "cannot download the xx-XX model from $URL: transfer stalled";
       },
       kDownloadFailed},
      {"declared length larger than the free space",
       [](TestHttpServer& s, CatalogEntry& e, const std::string& a) {
         CannedResponse r;
         r.body = a;
         r.sendContentLength = false;
         r.headers = {{"Content-Length", "1000000000000000000"}};
         s.route("/model.tar.gz", r);
         e.files[0].size.reset();
         return "cannot install the xx-XX model: No space left on device (the server announces "
                "1000000000000000000 bytes, ";
       },
       kInstallFailed, true},
      {"response header too large",
       [](TestHttpServer& s, CatalogEntry&, const std::string& a) {
         CannedResponse r;
         r.body = a;
         r.headers = {{"X-Padding", std::string(4 << 20, 'p')}};
         s.route("/model.tar.gz", r);
         return "cannot download the xx-XX model from $URL: the server's response header is too "
                "large";
       },
       kDownloadFailed},
      {"parent directory entry",
       unsafe({{"pkg/../escaped", T::file, "x", "", ""}},
              "the xx-XX model archive holds an unsafe path \"pkg/../escaped\""),
       kArchiveUnsafe},
      {"absolute entry",
       unsafe({{"/tmp/clipwright-absolute", T::file, "x", "", ""}},
              "the xx-XX model archive holds an unsafe path \"/tmp/clipwright-absolute\""),
       kArchiveUnsafe},
      {"symlink pointing outside",
       unsafe({{"pkg/hmm/outside", T::symlink, "", "", "/etc"}},
              "the xx-XX model archive holds \"pkg/hmm/outside\", which is neither a file nor a "
              "directory"),
       kArchiveUnsafe},
      {"hard link",
       unsafe({{"pkg/passwd", T::hardlink, "", "", "/etc/passwd"}},
              "the xx-XX model archive holds \"pkg/passwd\", which is neither a file nor a "
              "directory"),
       kArchiveUnsafe},
      {"fifo",
       unsafe(
           {{"pkg/pipe", T::fifo, "", "", ""}},
           "the xx-XX model archive holds \"pkg/pipe\", which is neither a file nor a directory"),
       kArchiveUnsafe},
      {"path 2000 levels deep",
       [w = withItems({{"pkg/" + deepPath(2000) + "/f", T::file, "x", "", ""}})](
           TestHttpServer& s, CatalogEntry& e, const std::string& a) {
         w(s, e, a);
         return "cannot install the xx-XX model: File name too long";
       },
       kInstallFailed},
      {"archive unpacking to more than its limit",
       [w = withItems({{"pkg/zeros", T::file, std::string(24 << 20, '\0'), "", ""}})](
           TestHttpServer& s, CatalogEntry& e, const std::string& a) {
         w(s, e, a);
         return "the xx-XX model archive unpacks to more than 16777216 bytes";
       },
       kArchiveUnsafe},
      {"damaged archive",
       [](TestHttpServer& s, CatalogEntry& e, const std::string&) {
         CannedResponse r;
         r.body = "\x1f\x8b" + randomBytes(5000, 7);
         s.route("/model.tar.gz", r);
         e.files[0].sha256 = sha256Hex(r.body);
         e.files[0].size = r.body.size();
         return "the xx-XX model archive is damaged: ";
       },
       kDownloadCorrupt, true},
      {"model file missing",
       [](TestHttpServer& s, CatalogEntry& e, const std::string& a) {
         CannedResponse r;
         r.body = a;
         s.route("/model.tar.gz", r);
         e.dictionary = "etc/words.dict";
         return "the xx-XX model is incomplete: it has no file \"etc/words.dict\"";
       },
       kModelIncomplete},
  };

  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    CatalogEntry entry = entryFor(kTag, server.url("/model.tar.gz"), archive_);
    std::string expected = c.arrange(server, entry, archive_);
    if (const auto at = expected.find("$URL"); at != std::string::npos)
      expected.replace(at, 4, entry.files[0].url);

    const auto error = install({entry});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), kAssetDomain);
    EXPECT_EQ(error->code(), c.code);
    if (c.prefixOnly)
      EXPECT_EQ(error->localizedDescription().rfind(expected, 0), 0u)
          << error->localizedDescription();
    else
      EXPECT_EQ(error->localizedDescription(), expected);
    expectNoPartialModel();
    EXPECT_EQ(base::entryKind(store_ + "/escaped"), base::FileKind::missing);
    EXPECT_EQ(base::entryKind("/tmp/clipwright-absolute"), base::FileKind::missing);

    // The same store then takes a healthy install.
    TestHttpServer healthy;
    CannedResponse r;
    r.body = archive_;
    healthy.route("/model.tar.gz", r);
    EXPECT_FALSE(install({entryFor(kTag, healthy.url("/model.tar.gz"), archive_)}).has_value());
    expectInstalledFakeModel();
    files::removeTree(store_);
  }
}

TEST_F(InstallerTest, RedirectsAreFollowedUpToTheLimit) {
  options_.maxRedirects = 3;
  struct Row {
    int hops;
    bool ok;
  };
  for (const Row r : {Row{0, true}, Row{1, true}, Row{3, true}, Row{4, false}}) {
    SCOPED_TRACE(r.hops);
    TestHttpServer server;
    CannedResponse body;
    body.body = archive_;
    server.route("/final", body);
    std::string first = "/final";
    for (int i = r.hops; i > 0; --i) {
      const std::string from = "/hop" + std::to_string(i);
      server.route(from, TestHttpServer::redirectTo(server.url(first), i % 2 ? 302 : 301));
      first = from;
    }
    const CatalogEntry entry = entryFor(kTag, server.url(first), archive_);
    const auto error = install({entry});
    if (r.ok) {
      EXPECT_FALSE(error.has_value()) << error->localizedDescription();
      expectInstalledFakeModel();
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->localizedDescription(), "cannot download the xx-XX model from " +
                                                   entry.files[0].url + ": too many redirects");
      expectNoPartialModel();
      EXPECT_EQ(server.requests("/final"), 0);
    }
    files::removeTree(store_);
  }
}

TEST_F(InstallerTest, PlainFilesAndSeveralArchivesMakeOneModel) {
  const std::string hmm = makeTar({{"hmm", ArchiveItem::Type::directory, "", "", ""},
                                   {"hmm/mdef", ArchiveItem::Type::file, "mdef", "", ""}},
                                  false);
  const std::string dict = "hello HH AH L OW\n";
  CannedResponse a, b;
  a.body = hmm;
  b.body = dict;
  b.sendContentLength = false;
  server_.route("/hmm.tar", a);
  server_.route("/words", b);
  CatalogEntry e;
  e.tag = "yy";
  e.files = {CatalogFile{server_.url("/hmm.tar"),
                         sha256Hex(hmm),
                         std::nullopt,
                         true,
                         0,
                         "am",
                         {},
                         Decompression::none},
             CatalogFile{server_.url("/words"),
                         sha256Hex(dict),
                         std::nullopt,
                         false,
                         0,
                         "etc/words.dict",
                         {},
                         Decompression::none},
             CatalogFile{server_.url("/words"),
                         sha256Hex(dict),
                         dict.size(),
                         false,
                         0,
                         "lm",
                         {},
                         Decompression::none}};
  e.acousticModel = "am/hmm";
  e.languageModel = "lm";
  e.dictionary = "etc/words.dict";
  const auto error = install({e});
  ASSERT_FALSE(error.has_value()) << error->localizedDescription();
  const auto model = storedModel(store_, "yy");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->acousticModelDir, store_ + "/yy/am/hmm");
  EXPECT_EQ(model->languageModel, store_ + "/yy/lm");
  EXPECT_EQ(model->dictionary, store_ + "/yy/etc/words.dict");
  EXPECT_EQ(listDir(store_ + "/yy"),
            (std::vector<std::string>{"am", "clipwright-model.json", "etc", "lm"}));
}

TEST_F(InstallerTest, ProgressRisesToOneOverSeveralModels) {
  // Two models, one with catalogued sizes and one without, trickled so that
  // the sampler sees the fraction on its way.
  const CannedResponse slow =
      TestHttpServer::trickled(archive_, 512, std::chrono::milliseconds(20));
  server_.route("/a.tar.gz", slow);
  server_.route("/b.tar.gz", slow);
  const std::vector<CatalogEntry> entries = {
      entryFor("aa", server_.url("/a.tar.gz"), archive_, true),
      entryFor("bb", server_.url("/b.tar.gz"), archive_, false)};
  Progress progress;
  std::atomic<bool> done{false};
  std::vector<double> seen;
  std::thread sampler([&] {
    while (!done.load()) {
      seen.push_back(progress.fractionCompleted());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  installModels(store_, entries, options_, progress);
  const double final = progress.fractionCompleted();
  done = true;
  sampler.join();
  EXPECT_EQ(final, 1.0);
  ASSERT_GT(seen.size(), 10u);
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LE(seen[i - 1], seen[i]) << "sample " << i;
  const auto between =
      std::count_if(seen.begin(), seen.end(), [](double f) { return f > 0.05 && f < 0.95; });
  EXPECT_GT(between, 5);
  // Never 1.0 before the last model is in place: at most the final samples are.
  const auto firstOne = std::find(seen.begin(), seen.end(), 1.0);
  EXPECT_TRUE(std::all_of(firstOne, seen.end(), [](double f) { return f == 1.0; }));
  EXPECT_TRUE(storedModel(store_, "aa") && storedModel(store_, "bb"));
}

// Archive entries are written by absolute path, and libarchive refuses to
// write through a symbolic link: a store reached through one (a home
// directory on another disk) must still take models.
TEST_F(InstallerTest, StoreReachedThroughASymbolicLink) {
  serveHealthy();
  ASSERT_EQ(files::makeDirectories(root_.path() + "/elsewhere"), 0);
  ASSERT_EQ(::symlink((root_.path() + "/elsewhere").c_str(), (root_.path() + "/data").c_str()), 0);
  ASSERT_FALSE(install({entryFor(kTag, server_.url("/model.tar.gz"), archive_)}).has_value());
  expectInstalledFakeModel();
  EXPECT_EQ(base::entryKind(root_.path() + "/elsewhere/clipwright-speech/models/" + kTag),
            base::FileKind::directory);
  for (const std::string& name : listDir(store_))
    EXPECT_TRUE(name == kTag || name.rfind(".lock-", 0) == 0) << name;
}

// A FIFO in place of the manifest must not block whoever looks for the
// model: it is no model, and the next install replaces it.
TEST_F(InstallerTest, ManifestThatIsNoRegularFileIsNoModel) {
  serveHealthy();
  const CatalogEntry e = entryFor(kTag, server_.url("/model.tar.gz"), archive_);
  ASSERT_FALSE(install({e}).has_value());
  const std::string manifest = store_ + "/" + kTag + "/" + kManifestName;
  ASSERT_EQ(::unlink(manifest.c_str()), 0);
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0);
  EXPECT_FALSE(storedModel(store_, kTag).has_value());
  ASSERT_FALSE(install({e}).has_value());
  expectInstalledFakeModel();
}

// The digests a manifest records are read back whole, or the manifest is
// no model's; a manifest without them (as older versions wrote) still is.
TEST_F(InstallerTest, ManifestDigestsAreReadOrTheManifestIsRefused) {
  serveHealthy();
  ASSERT_FALSE(install({entryFor(kTag, server_.url("/model.tar.gz"), archive_)}).has_value());
  const std::string manifest = store_ + "/" + kTag + "/" + kManifestName;
  const std::string head =
      "{\"tag\": \"xx-XX\", \"acousticModel\": \"hmm\", \"languageModel\": \"lm.bin\", "
      "\"dictionary\": \"words.dict\"";
  const std::string sha(64, 'a');
  struct Row {
    const char* name;
    std::string files;  // the "files" member, or "" for none
    int digests;        // -1: no model
  };
  const Row rows[] = {
      {"no digests", "", 0},
      {"one digest", "[{\"path\": \"lm.bin\", \"size\": 17, \"sha256\": \"" + sha + "\"}]", 1},
      {"not an array", "{}", -1},
      {"an entry that is no object", "[1]", -1},
      {"no sha256", "[{\"path\": \"lm.bin\", \"size\": 17}]", -1},
      {"short sha256", "[{\"path\": \"lm.bin\", \"size\": 17, \"sha256\": \"abc\"}]", -1},
      {"negative size", "[{\"path\": \"lm.bin\", \"size\": -1, \"sha256\": \"" + sha + "\"}]", -1},
      {"fractional size", "[{\"path\": \"lm.bin\", \"size\": 1.5, \"sha256\": \"" + sha + "\"}]",
       -1},
      {"path outside the model",
       "[{\"path\": \"../lm.bin\", \"size\": 17, \"sha256\": \"" + sha + "\"}]", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::unlink(manifest.c_str()), 0);
    ASSERT_EQ(files::writeFileSynced(
                  manifest, head + (row.files.empty() ? "" : ", \"files\": " + row.files) + "}"),
              0);
    const auto model = storedModel(store_, kTag);
    ASSERT_EQ(model.has_value(), row.digests >= 0);
    if (model) {
      ASSERT_EQ(model->digests.size(), std::size_t(row.digests));
      if (row.digests == 1) {
        EXPECT_EQ(model->digests[0].path, store_ + "/" + kTag + "/lm.bin");
        EXPECT_EQ(model->digests[0].size, 17u);
        EXPECT_EQ(model->digests[0].sha256, sha);
      }
    }
  }
}

TEST_F(InstallerTest, AlreadyInstalledModelIsSkippedAndCountsAsDone) {
  serveHealthy();
  const CatalogEntry e = entryFor(kTag, server_.url("/model.tar.gz"), archive_);
  ASSERT_FALSE(install({e}).has_value());
  ASSERT_FALSE(install({e}).has_value());  // expects 1.0 at the end
  EXPECT_EQ(server_.requests("/model.tar.gz"), 1);
}

TEST_F(InstallerTest, LeftoversOfKilledInstallsAreRemovedUnlessLocked) {
  serveHealthy();
  ASSERT_EQ(files::makeDirectories(store_ + "/.partial-xx-XX-abc123/model"), 0);
  ASSERT_EQ(files::makeDirectories(store_ + "/.partial-de-DE-def456/model"), 0);
  ASSERT_EQ(files::makeDirectories(store_ + "/.partial-fr-zzz999"), 0);
  // An incomplete model directory (no manifest) from some earlier mishap.
  ASSERT_EQ(files::makeDirectories(store_ + "/xx-XX/hmm"), 0);
  // A live install of de-DE holds its lock.
  const int held = ::open((store_ + "/.lock-de-DE").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_FALSE(install({entryFor(kTag, server_.url("/model.tar.gz"), archive_)}).has_value());
  expectInstalledFakeModel();
  std::vector<std::string> left;
  for (const std::string& n : listDir(store_))
    if (n.rfind(".lock-", 0) != 0) left.push_back(n);
  EXPECT_EQ(left, (std::vector<std::string>{".partial-de-DE-def456", "xx-XX"}));
  ::close(held);
}

// Without a catalogued size nothing tells how much is coming: the transfer
// stops before the store's file system would run out of room.
TEST_F(InstallerTest, DownloadWithoutSizeKeepsFreeSpace) {
  serveHealthy();
  options_.freeSpaceMargin = std::uint64_t{1} << 62;  // more than any disk has
  CatalogEntry e = entryFor(kTag, server_.url("/model.tar.gz"), archive_, false);
  const auto error = install({e});
  expectOutOfSpace(error);
  // A catalogued size is a bound of its own: the margin does not apply.
  EXPECT_FALSE(install({entryFor(kTag, server_.url("/model.tar.gz"), archive_)}).has_value());
  expectInstalledFakeModel();
}

// A leftover of any depth goes, and an install whose model is already there
// still clears what died before it.
TEST_F(InstallerTest, DeepLeftoversAreRemovedEvenWhenTheModelIsInstalled) {
  serveHealthy();
  const CatalogEntry e = entryFor(kTag, server_.url("/model.tar.gz"), archive_);
  ASSERT_FALSE(install({e}).has_value());
  for (const char* name : {"/.partial-xx-XX-abc123", "/.partial-de-DE-def456"}) {
    ASSERT_EQ(files::makeDirectories(store_ + name), 0);
    makeDeepTree(store_ + name, 2000);
  }
  ASSERT_FALSE(install({e}).has_value());
  EXPECT_EQ(server_.requests("/model.tar.gz"), 1);
  for (const std::string& name : listDir(store_))
    EXPECT_TRUE(name == kTag || name.rfind(".lock-", 0) == 0) << "left in the store: " << name;
}

TEST(RemoveTreeTest, DeepWideAndOddTrees) {
  char pattern[] = "/tmp/remove-tree-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  makeDeepTree(root, 3000);
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(files::makeDirectories(root + "/w/" + std::to_string(i) + "/x"), 0);
  ASSERT_EQ(::symlink("/etc", (root + "/w/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/w/fifo").c_str(), 0644), 0);
  EXPECT_EQ(files::removeTree(root), 0);
  EXPECT_EQ(base::entryKind(root), base::FileKind::missing);
  EXPECT_EQ(base::entryKind("/etc/passwd"), base::FileKind::file);
  EXPECT_EQ(files::removeTree(root), 0);  // missing is fine
}

// Two installers of the same model at once, as two processes would be: the
// model is downloaded once, both succeed and find it complete.
TEST_F(InstallerTest, ConcurrentInstallsOfOneModel) {
  const CannedResponse slow =
      TestHttpServer::trickled(archive_, 1024, std::chrono::milliseconds(30));
  server_.route("/model.tar.gz", slow);
  const CatalogEntry e = entryFor(kTag, server_.url("/model.tar.gz"), archive_);

  InventoryOptions options;
  options.locations.storeDir = store_;
  options.installer = options_;
  options.useDebianModel = false;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Progress p;
    try {
      installModels(store_, {e}, options_, p);
      ::_exit(storedModel(store_, kTag) ? 0 : 2);
    } catch (...) {
      ::_exit(1);
    }
  }
  std::optional<Error> errors[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) threads[i] = std::thread([&, i] { errors[i] = install({e}); });
  for (auto& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const auto& error : errors) EXPECT_FALSE(error.has_value()) << error->localizedDescription();
  EXPECT_EQ(server_.requests("/model.tar.gz"), 1);
  expectInstalledFakeModel();
  for (const std::string& name : listDir(store_))
    EXPECT_TRUE(name == kTag || name.rfind(".lock-", 0) == 0) << name;
}

// Another thread stops installs in flight: each ends in its own error with
// its working directory gone by the time abort() returns.
TEST_F(InstallerTest, AbortStopsAnInstallInFlight) {
  struct Row {
    const char* name;
    CannedResponse response;
    bool holdLock;  // another install holds the tag's lock
  };
  CannedResponse stalled, trickling;
  stalled.body = trickling.body = archive_;
  stalled.stallAfterHeaders = true;
  trickling.trickleBytes = 64;
  trickling.tricklePause = std::chrono::milliseconds(10);
  const Row rows[] = {
      {"server silent after the headers", stalled, false},
      {"body trickling in", trickling, false},
      {"waiting for another install's lock", trickling, true},
  };
  options_.stallTimeout = std::chrono::seconds(30);  // the abort must not wait for it
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TestHttpServer server;
    server.route("/model.tar.gz", r.response);
    ASSERT_EQ(files::makeDirectories(store_), 0);
    int held = -1;
    if (r.holdLock) {
      held = ::open((store_ + "/.lock-" + kTag).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    InstallAbort abort;
    Progress progress;
    std::optional<Error> error;
    std::thread installer([&] {
      try {
        installModels(store_, {entryFor(kTag, server.url("/model.tar.gz"), archive_)}, options_,
                      progress, &abort);
      } catch (const Error& e) {
        error = e;
      }
    });
    // Under way: the request has reached the server, or the lock is waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((r.holdLock ? listDir(store_).empty() : server.requests("/model.tar.gz") == 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

    EXPECT_TRUE(abort.abort(std::chrono::milliseconds(2000)));
    expectNoPartialModel();  // already, not only once the thread is joined
    installer.join();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), kInstallAborted);
    EXPECT_EQ(error->localizedDescription(), "cannot install the xx-XX model: interrupted");
    EXPECT_LT(progress.fractionCompleted(), 1.0);

    // Aborted stays aborted: a later install stops before any request.
    const int before = server.requests("/model.tar.gz");
    EXPECT_THROW(installModels(store_, {entryFor(kTag, server.url("/model.tar.gz"), archive_)},
                               options_, progress, &abort),
                 Error);
    EXPECT_EQ(server.requests("/model.tar.gz"), before);
    if (held >= 0) ::close(held);
    files::removeTree(store_);
  }
}

// A stop request that comes part-way through one of the long steps after
// the downloads ends that step at once: the install reports the abort and
// leaves nothing in the store. Each row names a step and what shows in the
// working directory while that step, and no other, is under way.
TEST_F(InstallerTest, AStopPartWayThroughALongStepRemovesEverything) {
  // The model's language model: 6 MiB fetched gzipped in three parts,
  // joined, decompressed, hashed and flushed with the rest of the model.
  const std::string gz = testing::gzipBytes(randomBytes(6 << 20, 7));
  const std::vector<std::string> pieces = testing::splitBytes(gz, 3);
  serveHealthy();
  CatalogEntry e = entryFor(kTag, server_.url("/model.tar.gz"), archive_);
  CatalogFile lm;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    CannedResponse r;
    r.body = pieces[i];
    server_.route("/lm.gz.part-" + std::to_string(i), r);
    lm.parts.push_back(
        {server_.url("/lm.gz.part-" + std::to_string(i)), sha256Hex(pieces[i]), pieces[i].size()});
  }
  lm.decompress = Decompression::gzip;
  lm.path = "big.lm";
  e.files.push_back(lm);
  e.languageModel = "big.lm";

  // The install's working directory, once there is one.
  const auto work = [this]() -> std::string {
    for (const std::string& name : listDir(store_))
      if (name.rfind(".partial-", 0) == 0) return store_ + "/" + name;
    return "";
  };
  const auto exists = [](const std::string& path) {
    return base::entryKind(path) != base::FileKind::missing;
  };
  struct Row {
    const char* step;
    // Downloads 1..3 are the parts; "joined-1" is made from them and removed
    // once it is decompressed; the manifest is written after the hashing.
    std::function<bool(const std::string& work)> underWay;
  };
  const Row rows[] = {
      {"joining the parts",
       [&](const std::string& w) { return exists(w + "/joined-1") && exists(w + "/download-3"); }},
      {"decompressing",
       [&](const std::string& w) {
         return exists(w + "/decompressed-1") && exists(w + "/joined-1");
       }},
      {"flushing at the commit",
       [&](const std::string& w) { return exists(w + "/model/" + kManifestName); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.step);
    int asked = 0;
    const std::function<bool()> stop = [&] {
      if (asked >= 2) return true;
      const std::string w = work();
      // The second ask within the step: one block of it is done.
      if (!w.empty() && r.underWay(w)) ++asked;
      return asked >= 2;
    };
    Progress progress;
    std::optional<Error> error;
    try {
      installModels(store_, {e}, options_, progress, stop);
    } catch (const Error& caught) {
      error = caught;
    }
    ASSERT_TRUE(error.has_value()) << "installed";
    EXPECT_GE(asked, 2);
    EXPECT_EQ(error->code(), kInstallAborted);
    EXPECT_EQ(error->localizedDescription(), "cannot install the xx-XX model: interrupted");
    expectNoPartialModel();
  }
  // Unstopped, the same install succeeds.
  const auto error = install({e});
  ASSERT_FALSE(error.has_value()) << error->localizedDescription();
  EXPECT_EQ(base::fileSize(store_ + "/" + kTag + "/big.lm"), std::uint64_t{6} << 20);
}

// A text language model is converted by the helper it is given, and a
// conversion that fails (here its output cut by a file size limit on the
// helper alone) fails the install with its cause and leaves nothing.
TEST_F(InstallerTest, ALanguageModelIsConvertedOrTheInstallFailsWithTheCause) {
  std::vector<ArchiveItem> items = fakeModelItems("pkg");
  items.push_back({"pkg/lm.txt", ArchiveItem::Type::file,
                   "\\data\\\nngram 1=3\nngram 2=2\n\n\\1-grams:\n-0.4771\t</s>\t0.0000\n"
                   "-99.0000\t<s>\t-0.3010\n-0.4771\thello\t-0.3010\n\n\\2-grams:\n"
                   "-0.3010\t<s> hello\n-0.3010\thello </s>\n\n\\end\\\n",
                   "", ""});
  archive_ = makeTar(items);
  serveHealthy();
  CatalogEntry e = entryFor(kTag, server_.url("/model.tar.gz"), archive_);
  e.languageModel = "lm.txt";
  const std::string limited = root_.path() + "/limited-converter";
  std::ofstream(limited) << "#!/bin/sh\nexec /usr/bin/prlimit --fsize=32 "
                         << CLIPWRIGHT_RECOGNIZER_PATH << " \"$@\"\n";
  ASSERT_EQ(::chmod(limited.c_str(), 0755), 0);
  const std::pair<std::string, std::string> failures[] = {
      {limited, "cannot install the xx-XX model: File too large"},
      {root_.path() + "/missing", "cannot install the xx-XX model: cannot run the converter \"" +
                                      root_.path() + "/missing\": No such file or directory"},
  };
  for (const auto& [converter, message] : failures) {
    SCOPED_TRACE(converter);
    options_.languageModelConverter = converter;
    const auto error = install({e});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), kInstallFailed);
    EXPECT_EQ(error->localizedDescription(), message);
    expectNoPartialModel();
  }
  options_.languageModelConverter = CLIPWRIGHT_RECOGNIZER_PATH;
  const auto error = install({e});
  ASSERT_FALSE(error.has_value()) << error->localizedDescription();
  const auto model = storedModel(store_, kTag);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->languageModel, store_ + "/" + kTag + "/lm.lm.bin");
  EXPECT_EQ(base::entryKind(store_ + "/" + kTag + "/lm.txt"), base::FileKind::missing);
}

// A small file system of our own for the store: full, or read-only.
class ScratchMount {
public:
  explicit ScratchMount(const std::string& dir, const char* options) : dir_(dir) {
    files::makeDirectories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
  }
  ~ScratchMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool remount(unsigned long flags, const char* options) {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | flags, options) == 0;
  }

private:
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(InstallerTest, FullFileSystem) {
  // Incompressible, so the archive is larger than the file system.
  archive_ = makeTar({{"pkg", ArchiveItem::Type::directory, "", "", ""},
                      {"pkg/hmm", ArchiveItem::Type::directory, "", "", ""},
                      {"pkg/hmm/means", ArchiveItem::Type::file, randomBytes(200000, 1), "", ""},
                      {"pkg/lm.bin", ArchiveItem::Type::file, "lm", "", ""},
                      {"pkg/words.dict", ArchiveItem::Type::file, "hello HH AH L OW\n", "", ""}});
  serveHealthy();
  const CatalogEntry e = entryFor(kTag, server_.url("/model.tar.gz"), archive_);
  const std::string data = root_.path() + "/data";
  ScratchMount fs(data, "size=64k");
  if (fs.mounted()) {
    const auto error = install({e});
    expectOutOfSpace(error);
    ASSERT_TRUE(fs.remount(0, "size=4m"));
    EXPECT_FALSE(install({e}).has_value());
    EXPECT_TRUE(storedModel(store_, kTag));
    return;
  }
  // No mount allowed: a file size limit makes writes fail the same way.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 32 * 1024;
  ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto error = install({e});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->localizedDescription(), "cannot install the xx-XX model: File too large");
  expectNoPartialModel();
  EXPECT_FALSE(install({e}).has_value());
}

TEST_F(InstallerTest, ReadOnlyFileSystem) {
  serveHealthy();
  const CatalogEntry e = entryFor(kTag, server_.url("/model.tar.gz"), archive_);
  const std::string data = root_.path() + "/data";
  ScratchMount fs(data, "size=4m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here; root ignores permissions";
  ASSERT_TRUE(fs.remount(MS_RDONLY, "size=4m"));
  const auto error = install({e});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->localizedDescription(), "cannot install the xx-XX model: Read-only file system");
  EXPECT_EQ(base::entryKind(store_), base::FileKind::missing);
  ASSERT_TRUE(fs.remount(0, "size=4m"));
  EXPECT_FALSE(install({e}).has_value());
  EXPECT_TRUE(storedModel(store_, kTag));
}

// ---------------------------------------------------------------------------
// The inventory over catalog and store.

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
// the request then ends in its error on the main thread.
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
    for (const std::string& name : listDir(store_))
      if (name.rfind(".lock-", 0) != 0) leftAtReturn.push_back(name);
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
