// Room and rights in the store's file system: a download of unknown size
// keeps space free, an entry that cannot fit is refused before it starts,
// and a file system that fills up or is read-only fails the install and
// leaves nothing.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include "platform/linux/assets/installer_test_fixture.h"

namespace clipwright::linux_platform {
namespace {

// Without a catalogued size nothing tells how much is coming: the transfer
// stops before the store's file system would run out of room.
TEST_F(InstallerTest, DownloadWithoutSizeKeepsFreeSpace) {
  serveHealthy();
  options_.freeSpaceMargin = std::uint64_t{1} << 62;  // more than any disk has
  CatalogEntry e = entryFor(kTag, kRepo, fakeModelFiles(), false);
  const auto error = install({e});
  expectOutOfSpace(error);
  // A catalogued size is a bound of its own: the margin does not apply.
  EXPECT_FALSE(install({entryFor(kTag)}).has_value());
  expectInstalledFakeModel();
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
  // Weights larger than the file system holds, of a size neither the
  // catalog nor the server tells: the store fills while they arrive.
  std::vector<FakeFile> model = fakeModelFiles();
  model.back().bytes = randomBytes(400000, 2);
  serveModel(server_, kRepo, model);
  CannedResponse unsized;
  unsized.body = model.back().bytes;
  unsized.sendContentLength = false;
  server_.route(kWeights, unsized);
  CatalogEntry e = entryFor(kTag, kRepo, model);
  e.files.back().size.reset();
  options_.freeSpaceMargin = 0;
  const std::string data = root_.path() + "/data";
  ScratchMount fs(data, "size=64k");
  if (fs.mounted()) {
    const auto error = install({e});
    expectOutOfSpace(error);
    ASSERT_TRUE(fs.remount(0, "size=4m"));
    EXPECT_FALSE(install({e}).has_value());
    EXPECT_TRUE(storedWhisperModel(store_, kTag));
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
  EXPECT_EQ(error->localizedDescription(), "cannot install the whisper-fake model: File too large");
  expectNoPartialModel();
  EXPECT_FALSE(install({e}).has_value());
}

// A catalogued entry larger than the whole file system is refused before
// anything is fetched or written, with the figures statvfs gives.
TEST_F(InstallerTest, AnEntryLargerThanTheFreeSpaceIsRefusedUpFront) {
  std::vector<FakeFile> model = fakeModelFiles();
  model.back().bytes = randomBytes(200000, 1);
  serveModel(server_, kRepo, model);
  const CatalogEntry e = entryFor(kTag, kRepo, model);
  ScratchMount fs(root_.path() + "/data", "size=64k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (the hook's test covers it)";
  const auto error = install({e});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), kNotEnoughSpace);
  EXPECT_EQ(error->localizedDescription(),
            "not enough space for the whisper-fake model: it needs " + sizeText(installNeed(e)) +
                ", " + "66 kB are free");
  EXPECT_EQ(server_.requests(kWeights), 0);
  for (const std::string& name : listDir(store_)) EXPECT_EQ(name, ".lock-" + kTag);
}

TEST_F(InstallerTest, ReadOnlyFileSystem) {
  serveHealthy();
  const CatalogEntry e = entryFor(kTag);
  const std::string data = root_.path() + "/data";
  ScratchMount fs(data, "size=4m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here; root ignores permissions";
  ASSERT_TRUE(fs.remount(MS_RDONLY, "size=4m"));
  const auto error = install({e});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->localizedDescription(),
            "cannot install the whisper-fake model: Read-only file system");
  EXPECT_EQ(base::entryKind(store_), base::FileKind::missing);
  ASSERT_TRUE(fs.remount(0, "size=4m"));
  EXPECT_FALSE(install({e}).has_value());
  EXPECT_TRUE(storedWhisperModel(store_, kTag));
}

}  // namespace
}  // namespace clipwright::linux_platform
