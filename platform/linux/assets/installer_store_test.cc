// The store the installer fills: reached through a link, manifests it reads
// back, models already there, leftovers of killed installs, installs of one
// model at once.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "platform/linux/assets/installer_test_fixture.h"
#include "platform/linux/assets/inventory.h"
#include "platform/linux/assets/test_earlier_model.h"

namespace clipwright::linux_platform {
namespace {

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

// A store reached through a symbolic link (a home directory on another
// disk) takes models all the same, in the directory the link leads to.
TEST_F(InstallerTest, StoreReachedThroughASymbolicLink) {
  serveHealthy();
  ASSERT_EQ(files::makeDirectories(root_.path() + "/elsewhere"), 0);
  ASSERT_EQ(::symlink((root_.path() + "/elsewhere").c_str(), (root_.path() + "/data").c_str()), 0);
  ASSERT_FALSE(install({entryFor(kTag)}).has_value());
  expectInstalledFakeModel();
  EXPECT_EQ(base::entryKind(root_.path() + "/elsewhere/clipwright-speech/models/" + kTag),
            base::FileKind::directory);
  for (const std::string& name : listDir(store_))
    EXPECT_TRUE(name == kTag || name == ".stamps" || name.rfind(".lock-", 0) == 0) << name;
}

// A FIFO in place of the manifest must not block whoever looks for the
// model: it is no model, and the next install replaces it.
TEST_F(InstallerTest, ManifestThatIsNoRegularFileIsNoModel) {
  serveHealthy();
  const CatalogEntry e = entryFor(kTag);
  ASSERT_FALSE(install({e}).has_value());
  const std::string manifest = store_ + "/" + kTag + "/" + kManifestName;
  ASSERT_EQ(::unlink(manifest.c_str()), 0);
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0);
  EXPECT_FALSE(storedWhisperModel(store_, kTag).has_value());
  ASSERT_FALSE(install({e}).has_value());
  expectInstalledFakeModel();
}

// The files a manifest records are read back whole, each with the size it
// has on disk, or the manifest is no model's.
TEST_F(InstallerTest, ManifestDigestsAreReadOrTheManifestIsRefused) {
  serveHealthy();
  ASSERT_FALSE(install({entryFor(kTag)}).has_value());
  const std::string manifest = store_ + "/" + kTag + "/" + kManifestName;
  const std::string head =
      "{\"model\": \"whisper-fake\", \"engine\": \"whisper\", \"repo\": \"test/whisper-fake\"";
  const std::string sha(64, 'a');
  const std::string config =
      "{\"path\": \"config.json\", \"size\": " + std::to_string(fakeModelFiles()[0].bytes.size()) +
      ", \"sha256\": \"" + sha + "\"}";
  struct Row {
    const char* name;
    std::string members;  // after the head
    bool model;
  };
  const Row rows[] = {
      {"one file", ", \"files\": [" + config + "]", true},
      {"no files", "", false},
      {"an empty list", ", \"files\": []", false},
      {"not an array", ", \"files\": {}", false},
      {"an entry that is no object", ", \"files\": [1]", false},
      {"no sha256", ", \"files\": [{\"path\": \"config.json\", \"size\": 14}]", false},
      {"short sha256",
       ", \"files\": [{\"path\": \"config.json\", \"size\": 14, \"sha256\": \"abc\"}]", false},
      {"another size than the file's",
       ", \"files\": [{\"path\": \"config.json\", \"size\": 15, \"sha256\": \"" + sha + "\"}]",
       false},
      {"fractional size",
       ", \"files\": [{\"path\": \"config.json\", \"size\": 1.5, \"sha256\": \"" + sha + "\"}]",
       false},
      {"path outside the model",
       ", \"files\": [{\"path\": \"../config.json\", \"size\": 14, \"sha256\": \"" + sha + "\"}]",
       false},
      {"another engine", ", \"engine\": \"pocketsphinx\", \"files\": [" + config + "]", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::unlink(manifest.c_str()), 0);
    std::string text = head + row.members + "}";
    if (std::string(row.name) == "another engine")
      text = "{\"model\": \"whisper-fake\"" + row.members + "}";
    ASSERT_EQ(files::writeFileSynced(manifest, text), 0);
    const auto model = storedWhisperModel(store_, kTag);
    ASSERT_EQ(model.has_value(), row.model);
    if (model) {
      ASSERT_EQ(model->digests.size(), 1u);
      EXPECT_EQ(model->digests[0].path, store_ + "/" + kTag + "/config.json");
      EXPECT_EQ(model->digests[0].size, fakeModelFiles()[0].bytes.size());
      EXPECT_EQ(model->digests[0].sha256, sha);
    }
  }
}

TEST_F(InstallerTest, AlreadyInstalledModelIsSkippedAndCountsAsDone) {
  serveHealthy();
  const CatalogEntry e = entryFor(kTag);
  ASSERT_FALSE(install({e}).has_value());
  ASSERT_FALSE(install({e}).has_value());  // expects 1.0 at the end
  EXPECT_EQ(server_.requests(kWeights), 1);
}

TEST_F(InstallerTest, LeftoversOfKilledInstallsAreRemovedUnlessLocked) {
  serveHealthy();
  ASSERT_EQ(files::makeDirectories(store_ + "/.partial-whisper-fake-abc123/model"), 0);
  ASSERT_EQ(files::makeDirectories(store_ + "/.partial-whisper-tiny-def456/model"), 0);
  ASSERT_EQ(files::makeDirectories(store_ + "/.partial-fr-zzz999"), 0);
  // An incomplete model directory (no manifest) from some earlier mishap.
  ASSERT_EQ(files::makeDirectories(store_ + "/whisper-fake/sub"), 0);
  // A live install of whisper-tiny holds its lock.
  const int held =
      ::open((store_ + "/.lock-whisper-tiny").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_FALSE(install({entryFor(kTag)}).has_value());
  expectInstalledFakeModel();
  std::vector<std::string> left;
  for (const std::string& n : listDir(store_))
    if (n.rfind(".lock-", 0) != 0 && n != ".stamps") left.push_back(n);
  EXPECT_EQ(left, (std::vector<std::string>{".partial-whisper-tiny-def456", "whisper-fake"}));
  ::close(held);
}

// A leftover of any depth goes, and an install whose model is already there
// still clears what died before it.
TEST_F(InstallerTest, DeepLeftoversAreRemovedEvenWhenTheModelIsInstalled) {
  serveHealthy();
  const CatalogEntry e = entryFor(kTag);
  ASSERT_FALSE(install({e}).has_value());
  for (const char* name : {"/.partial-whisper-fake-abc123", "/.partial-de-DE-def456"}) {
    ASSERT_EQ(files::makeDirectories(store_ + name), 0);
    makeDeepTree(store_ + name, 2000);
  }
  ASSERT_FALSE(install({e}).has_value());
  EXPECT_EQ(server_.requests(kWeights), 1);
  for (const std::string& name : listDir(store_))
    EXPECT_TRUE(name == kTag || name == ".stamps" || name.rfind(".lock-", 0) == 0)
        << "left in the store: " << name;
}

// What an earlier version left is told by its manifest, which names the
// folder's locale: nothing else in the store counts, a Whisper model least
// of all, and each is removed like any model.
TEST_F(InstallerTest, ModelsOfAnEarlierVersionAreToldByTheirManifest) {
  serveHealthy();
  ASSERT_FALSE(install({entryFor(kTag)}).has_value());
  const std::uint64_t frBytes = testing::writeEarlierModel(store_, "fr-FR", 3);
  const std::uint64_t itBytes = testing::writeEarlierModel(store_, "it-IT");
  struct Row {
    const char* name;
    std::string folder;
    std::string manifest;  // "" for none
  };
  const Row others[] = {
      {"no manifest", "de-DE", ""},
      {"a manifest naming another locale", "pt-BR", "{\"tag\": \"pt-PT\"}"},
      {"a manifest that is no object", "es-ES", "[\"es-ES\"]"},
      {"a Whisper model's manifest with a tag", "nl-NL",
       "{\"tag\": \"nl-NL\", \"model\": \"nl-NL\", \"engine\": \"whisper\"}"},
      {"a name that is no tag", "fr_CA", "{\"tag\": \"fr_CA\"}"},
  };
  for (const Row& row : others) {
    ASSERT_EQ(files::makeDirectories(store_ + "/" + row.folder), 0) << row.name;
    if (!row.manifest.empty())
      ASSERT_EQ(
          files::writeFileSynced(store_ + "/" + row.folder + "/" + kManifestName, row.manifest), 0)
          << row.name;
  }
  ASSERT_EQ(files::writeFileSynced(store_ + "/ru-RU", "{\"tag\": \"ru-RU\"}"), 0);  // a file

  std::vector<std::string> found;
  for (const EarlierModel& m : earlierVersionModels(store_))
    found.push_back(m.tag + " " + m.path + " " + std::to_string(m.bytes.value_or(0)));
  EXPECT_EQ(found, (std::vector<std::string>{
                       "fr-FR " + store_ + "/fr-FR " + std::to_string(frBytes),
                       "it-IT " + store_ + "/it-IT " + std::to_string(itBytes),
                   }));

  EXPECT_EQ(removeStoredModel(store_, "fr-FR"), 0);
  EXPECT_EQ(base::entryKind(store_ + "/fr-FR"), base::FileKind::missing);
  EXPECT_EQ(earlierVersionModels(store_).size(), 1u);
  expectInstalledFakeModel();  // the Whisper model beside it is untouched
  for (const Row& row : others)
    EXPECT_EQ(base::entryKind(store_ + "/" + row.folder), base::FileKind::directory) << row.name;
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
  serveHealthy();
  const CannedResponse slow =
      TestHttpServer::trickled(fakeModelFiles().back().bytes, 256, std::chrono::milliseconds(30));
  server_.route(kWeights, slow);
  const CatalogEntry e = entryFor(kTag);

  InventoryOptions options;
  options.locations.storeDir = store_;
  options.installer = options_;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Progress p;
    try {
      installModels(store_, {e}, options_, p);
      ::_exit(storedWhisperModel(store_, kTag) ? 0 : 2);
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
  EXPECT_EQ(server_.requests(kWeights), 1);
  expectInstalledFakeModel();
  for (const std::string& name : listDir(store_))
    EXPECT_TRUE(name == kTag || name == ".stamps" || name.rfind(".lock-", 0) == 0) << name;
}

}  // namespace
}  // namespace clipwright::linux_platform
