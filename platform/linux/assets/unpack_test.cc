/*
 * Checks the path rule with a table, then unpacks whole archives, made by the tests, into a
 * temporary directory. The fixture provides the directory, an empty `out` inside it and a place
 * for the archive beside `out`, so that entries landing in the wrong place can be seen. Expected
 * failures run in a try block: getting through it is reported as a failure, and the handler
 * compares the error's code and its message.
 */
#include "platform/linux/assets/unpack.h"

#include <gtest/gtest.h>

#include "platform/base/file_status.h"
#include "platform/error.h"
#include "platform/linux/assets/catalog.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/test_archive.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform {
namespace {

using testing::ArchiveItem;
using T = ArchiveItem::Type;

TEST(UnpackTest, StrippedEntryPaths) {
  struct Row {
    const char* path;
    int strip;
    const char* expected;  // nullptr: refused as unsafe
  };
  // An expected "" differs from nullptr: the path is acceptable, but stripping leaves nothing of
  // it. "pkg/../../a" is refused although its first component would be stripped.
  const Row rows[] = {
      {"pkg/hmm/mdef", 1, "hmm/mdef"},
      {"./pkg/hmm/mdef", 1, "hmm/mdef"},
      {"pkg//a", 1, "a"},
      {"a/./b", 0, "a/b"},
      {"pkg/", 1, ""},
      {"pkg/a", 2, ""},
      {"../a", 0, nullptr},
      {"pkg/../../a", 1, nullptr},
      {"/etc/passwd", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    try {
      const std::string out = strippedEntryPath("xx", r.path, r.strip);
      // Must be an ASSERT: it leaves the test before the next line would compare a string with a
      // null pointer.
      ASSERT_NE(r.expected, nullptr) << "accepted as " << out;
      EXPECT_EQ(out, r.expected);
    } catch (const Error& e) {
      ASSERT_EQ(r.expected, nullptr) << e.localizedDescription();
      EXPECT_EQ(e.code(), kArchiveUnsafe);
      EXPECT_EQ(e.localizedDescription(),
                std::string("the xx model archive holds an unsafe path \"") + r.path + "\"");
    }
  }
}

class UnpackDirTest : public ::testing::Test {
protected:
  // unpackArchive needs a destination that already exists.
  void SetUp() override { ASSERT_EQ(files::makeDirectories(root_.path() + "/out"), 0); }
  std::string archive(const std::vector<ArchiveItem>& items, bool gzip = true) {
    return root_.write("archive", testing::makeTar(items, gzip));
  }
  // GoogleTest constructs a new fixture for each test, so tests do not see each other's files.
  const testing::TestDir root_{"unpack-test"};
};

TEST_F(UnpackDirTest, EntriesLandUnderTheDestinationOnly) {
  std::vector<double> fractions;
  UnpackOptions options;
  options.stripComponents = 1;
  options.progress = [&](double f) { fractions.push_back(f); };
  unpackArchive("xx", archive(testing::fakeModelItems("pkg")), root_.path() + "/out", options);
  std::string text;
  ASSERT_EQ(files::readFile(root_.path() + "/out/words.dict", text), 0);
  EXPECT_EQ(text, "hello HH AH L OW\n");
  EXPECT_EQ(base::entryKind(root_.path() + "/out/hmm"), base::FileKind::directory);
  // The first check shows that "pkg" was stripped, the second that nothing landed beside `out`.
  EXPECT_EQ(base::entryKind(root_.path() + "/out/pkg"), base::FileKind::missing);
  EXPECT_EQ(base::entryKind(root_.path() + "/pkg"), base::FileKind::missing);
  ASSERT_FALSE(fractions.empty());
  for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_LE(fractions[i - 1], fractions[i]);
  // Only an upper bound: the last report follows a data block, and the end of the archive may
  // still be unread then.
  EXPECT_LE(fractions.back(), 1.0);
}

TEST_F(UnpackDirTest, LinkWhereTheArchiveHasADirectoryIsNotFollowed) {
  // The destination holds a link where the archive has a directory: the
  // link is replaced, and the entry below it is not written through it.
  ASSERT_EQ(files::makeDirectories(root_.path() + "/victim"), 0);
  ASSERT_EQ(::symlink((root_.path() + "/victim").c_str(), (root_.path() + "/out/hmm").c_str()), 0);
  unpackArchive("xx", archive({{"hmm", T::directory, "", "", ""}, {"hmm/x", T::file, "x", "", ""}}),
                root_.path() + "/out", {});
  EXPECT_EQ(base::entryKind(root_.path() + "/victim/x"), base::FileKind::missing);
  EXPECT_EQ(base::entryKind(root_.path() + "/out/hmm"), base::FileKind::directory);
  // Needed besides the check on the victim, which would also pass if the entry had not been
  // unpacked at all.
  EXPECT_EQ(base::entryKind(root_.path() + "/out/hmm/x"), base::FileKind::file);
}

TEST_F(UnpackDirTest, StopRequestEndsItBetweenEntries) {
  int asked = 0;
  UnpackOptions options;
  options.stripComponents = 1;
  // Answers false twice and true the third time. The count is still 3 at the end only if that
  // answer throws at once, without another header or block being asked about.
  options.stopRequested = [&] { return ++asked >= 3; };
  try {
    unpackArchive("xx", archive(testing::fakeModelItems("pkg")), root_.path() + "/out", options);
    ADD_FAILURE() << "unpacked";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kInstallAborted);
    EXPECT_EQ(e.localizedDescription(), "cannot install the xx model: interrupted");
  }
  EXPECT_EQ(asked, 3);  // nothing read after the request
}

// A file costs its apparent size however few of its bytes are data, so a
// small archive cannot make the store hold (and every load hash) far more
// than the bound.
TEST_F(UnpackDirTest, SparseFilesCountWithTheirApparentSize) {
  constexpr std::int64_t GiB = std::int64_t{1} << 30, MiB = std::int64_t{1} << 20;
  // Five bytes of data at GiB - 5 end exactly at 1 GiB, while the archive itself stays tiny. It is
  // left without gzip so that the header text can be found and changed below.
  const std::string sparseGiB =
      testing::makeTar({{"big", T::file, "hello", "", "", GiB, GiB - 5}}, false);
  // The same entry with the size in its header made 100 bytes (same length,
  // so the archive stays well formed); its data still lands at 1 GiB.
  std::string pastItsSize = sparseGiB;
  const std::string declared = "GNU.sparse.realsize=1073741824";
  const std::size_t at = pastItsSize.find(declared);
  // If the header were written in another form, the test would stop here and not in replace, which
  // throws when given npos.
  ASSERT_NE(at, std::string::npos);
  // The zeros keep the number at ten digits. A pax record begins with its own length, so a shorter
  // value would make the record malformed.
  pastItsSize.replace(at, declared.size(), "GNU.sparse.realsize=0000000100");
  struct Row {
    const char* name;
    std::string archive;
    bool refused;
  };
  // The first row is refused on its declared size. The second is charged 512 + 100 bytes at its
  // header and goes over when its block reaches 1 GiB. The third costs 512 + 1048576 bytes, well
  // below 16777216.
  const Row rows[] = {
      {"a sparse file of 1 GiB", sparseGiB, true},
      {"data past the size its header declares", pastItsSize, true},
      {"a sparse file within the bound",
       testing::makeTar({{"small", T::file, "hello", "", "", MiB, MiB - 5}}, false), false},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Below 64 KiB, 32 times the archive's size is under 2 MiB, so the 16 MiB minimum decides the
    // limit and the message can be compared exactly.
    ASSERT_LT(r.archive.size(), 64u << 10);
    // Each row gets its own directory, so a file left by one is not measured in the next.
    const std::string out = root_.path() + "/out" + std::to_string(n++);
    ASSERT_EQ(files::makeDirectories(out), 0);
    try {
      unpackArchive("xx", root_.write("sparse.tar", r.archive), out, {});
      EXPECT_FALSE(r.refused) << "unpacked";
    } catch (const Error& e) {
      EXPECT_TRUE(r.refused) << e.localizedDescription();
      EXPECT_EQ(e.code(), kArchiveUnsafe);
      EXPECT_EQ(e.localizedDescription(),
                "the xx model archive unpacks to more than 16777216 bytes");
    }
    // Refused rows are measured too: the charge has to come before the write, or an oversized file
    // would already be on disk. A file that does not exist counts as 0.
    for (const char* name : {"big", "small"}) {
      const std::uint64_t size = base::fileSize(out + "/" + name).value_or(0);
      EXPECT_LE(size, std::uint64_t{16} << 20) << name;
    }
    if (!r.refused) {
      std::string bytes;
      ASSERT_EQ(files::readFile(out + "/small", bytes), 0);
      ASSERT_EQ(bytes.size(), std::size_t(MiB));
      // The first nonzero byte sits where the data starts, so the hole before it reads as zeros.
      EXPECT_EQ(bytes.find_first_not_of('\0'), std::size_t(MiB - 5));
      EXPECT_EQ(bytes.substr(MiB - 5), "hello");
    }
  }
}

TEST_F(UnpackDirTest, DamagedArchiveIsCorruptNotAFileSystemError) {
  // Starts like gzip data and then breaks off into nonsense. The explicit length is needed because
  // the literal contains a zero byte, where a plain C string would end.
  const std::string path = root_.write("archive", std::string("\x1f\x8b\x08\x00garbage", 11));
  try {
    unpackArchive("xx", path, root_.path() + "/out", {});
    ADD_FAILURE() << "unpacked";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kDownloadCorrupt);
    // Only the beginning is compared, as the rest is libarchive's own wording.
    EXPECT_EQ(e.localizedDescription().rfind("the xx model archive is damaged: ", 0), 0u)
        << e.localizedDescription();
  }
}

}  // namespace
}  // namespace clipwright::linux_platform
