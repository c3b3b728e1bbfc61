/*
 * Exercises joining, decompression and the decompression limit on real files in a test directory,
 * and checks both the results and what is left on disk. Most decompression failures go through
 * gunzipError, which turns a thrown Error into a value, so that tables of cases can compare codes
 * and messages. The stop test also covers hashing and tree flushing, because it holds these steps
 * to the same rule as the two functions of assemble.h. Output names carry a counter where a test
 * runs several times, since a target must not exist beforehand.
 */
#include "platform/linux/assets/assemble.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <sstream>

#include "platform/error.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/assets/test_model.h"
#include "platform/linux/error_codes.h"
#include "platform/linux/file_digest.h"

namespace clipwright::linux_platform {
namespace {

using testing::gzipBytes;

// What gunzipFile threw, as the "t" model's download "x.gz"; none when it
// decompressed.
std::optional<Error> gunzipError(const std::string& source, const std::string& target,
                                 std::uint64_t limit,
                                 const std::function<bool()>& stopRequested = nullptr) {
  // Only Error is caught; any other exception escapes and fails the test.
  try {
    gunzipFile(source, target, limit, "t", "x.gz", nullptr, stopRequested);
    return std::nullopt;
  } catch (const Error& error) {
    return error;
  }
}

class AssembleTest : public ::testing::Test {
protected:
  // A failed read is recorded by EXPECT and does not end the test, so the comparison that follows
  // may report a second failure.
  std::string read(const std::string& path) {
    std::string bytes;
    EXPECT_EQ(files::readFile(path, bytes), 0) << path;
    return bytes;
  }

  const testing::TestDir dir_{"assemble-test"};
};

TEST_F(AssembleTest, JoinsPartsInOrderUsingThemUp) {
  const std::string big(3 << 20, 'x');  // longer than one copy buffer
  const std::string target = dir_.path() + "/joined";
  ASSERT_EQ(joinParts({dir_.write("a", "first,"), dir_.write("b", big), dir_.write("c", ""),
                       dir_.write("d", "last")},
                      target),
            0);
  EXPECT_EQ(read(target), "first," + big + "last");
  // The listing shows that the later parts were removed and the first was renamed, not copied.
  EXPECT_EQ(testing::listDir(dir_.path()), std::vector<std::string>{"joined"});
  // No parts at all still makes a target, an empty one.
  ASSERT_EQ(joinParts({}, dir_.path() + "/none"), 0);
  EXPECT_EQ(read(dir_.path() + "/none"), "");
}

TEST_F(AssembleTest, JoiningFailsOnAMissingPartOrAnExistingTarget) {
  // The first part has already become the target when the second fails to open, so the error comes
  // from the middle of the work.
  EXPECT_EQ(joinParts({dir_.write("a", "1"), dir_.path() + "/missing"}, dir_.path() + "/one"),
            ENOENT);
  const std::string existing = dir_.write("existing", "keep");
  EXPECT_EQ(joinParts({dir_.write("b", "2")}, existing), EEXIST);
  EXPECT_EQ(read(existing), "keep");
}

TEST_F(AssembleTest, GunzipDecompressesOneOrMoreMembers) {
  // About 200 kB of text, well below the 1 MiB limit passed below, so the limit plays no part
  // here.
  const std::string text = "\\data\\\nngram 1=3\n" + std::string(200000, 'w');
  const std::pair<const char*, std::string> cases[] = {
      {"one member", gzipBytes(text)},
      {"two members", gzipBytes(text.substr(0, 1000)) + gzipBytes(text.substr(1000))},
      {"an empty member", gzipBytes("")},
  };
  int n = 0;
  for (const auto& [name, gz] : cases) {
    SCOPED_TRACE(name);
    const std::string target = dir_.path() + "/out" + std::to_string(n++);
    const std::uint64_t written =
        gunzipFile(dir_.write("in" + std::to_string(n), gz), target, 1 << 20, "t", "x.gz");
    // The empty member counts as a valid file that yields nothing, unlike a file of zero bytes,
    // which is refused as damaged.
    const std::string expected = std::string(name) == "an empty member" ? "" : text;
    EXPECT_EQ(read(target), expected);
    EXPECT_EQ(written, expected.size());
  }
}

TEST_F(AssembleTest, GunzipReportsDamagedData) {
  const std::string good = gzipBytes(std::string(50000, 'a') + "some words to compress");
  std::string flippedBody = good;
  flippedBody[good.size() / 2] ^= 0x55;
  std::string flippedCrc = good;
  flippedCrc[good.size() - 6] ^= 0x01;  // the CRC-32 precedes the 4-byte length
  std::string flippedLength = good;
  flippedLength[good.size() - 1] ^= 0x01;
  // The cases fail at different points. "missing trailer" holds all the compressed data but never
  // reaches the end of its member; "trailing garbage" decompresses one whole member and then fails
  // on the header of a second; the wrong CRC and length show only once all the data is out.
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"not gzip", "plain text, not compressed\n"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"header only", good.substr(0, 10)},
      {"missing trailer", good.substr(0, good.size() - 8)},
      {"damaged body", flippedBody},
      {"wrong CRC", flippedCrc},
      {"wrong length", flippedLength},
      {"trailing garbage", good + "garbage"},
      {"zip instead of gzip", std::string("PK\x03\x04", 4) + good},
  };
  int n = 0;
  for (const auto& [name, gz] : cases) {
    SCOPED_TRACE(name);
    const std::optional<Error> error =
        gunzipError(dir_.write("in" + std::to_string(n), gz),
                    dir_.path() + "/out" + std::to_string(n), 1 << 20);
    ++n;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), kDownloadCorrupt);
    // Exceeding the limit has the same error code, so the longer prefix is what proves that the
    // data itself was found damaged.
    const std::string prefix = "the t model download is corrupt: \"x.gz\" cannot be decompressed: ";
    EXPECT_EQ(error->localizedDescription().rfind(prefix, 0), 0u) << error->localizedDescription();
    EXPECT_GT(error->localizedDescription().size(), prefix.size()) << "says what is wrong";
  }
}

TEST_F(AssembleTest, GunzipStopsAtTheLimit) {
  const std::string bomb = gzipBytes(std::string(10 << 20, '\0'));  // 10 MiB in ~10 KiB
  ASSERT_LT(bomb.size(), 64u << 10);
  const std::string source = dir_.write("bomb.gz", bomb);
  struct Case {
    std::uint64_t limit;
    bool tooLarge;
  };
  // A limit equal to the decompressed size is allowed; one byte less is not. With 10 MiB - 1, nine
  // output blocks of 1 MiB are written and the tenth is refused, as only 1 MiB - 1 remains.
  const Case cases[] = {
      {(10 << 20) - 1, true},
      {1, true},
      {0, true},
      {10 << 20, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    const std::string target = dir_.path() + "/out" + std::to_string(n++);
    const std::optional<Error> error = gunzipError(source, target, c.limit);
    EXPECT_EQ(error.has_value(), c.tooLarge);
    if (error)
      EXPECT_EQ(error->localizedDescription(),
                "the t model download is corrupt: \"x.gz\" decompresses to more than " +
                    std::to_string(c.limit) + " bytes");
    // Never more than the limit on disk.
    struct stat st {};
    // The target exists even at limit 0, because it is created before anything is decompressed and
    // is not removed on failure.
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_LE(std::uint64_t(st.st_size), c.limit);
  }
}

TEST_F(AssembleTest, GunzipReportsProgressUpToTheWholeFile) {
  std::string text;
  // The numbers repeat only after 100003 steps, much further back than deflate's 32 KiB window
  // reaches, so the text stays large when compressed and the input buffer must be refilled.
  for (long long i = 0; text.size() < (8 << 20); ++i)
    text += std::to_string(i * 7919 % 100003) + " ";
  const std::string gz = gzipBytes(text);
  ASSERT_GT(gz.size(), 2u << 20);  // several reads
  std::vector<double> seen;
  gunzipFile(dir_.write("in", gz), dir_.path() + "/out", 1u << 30, "t", "x.gz",
             [&seen](double f) { seen.push_back(f); });
  ASSERT_GE(seen.size(), 2u);
  // Each report follows a read of at least one byte, so the fractions rise strictly. The last is 1
  // because the bytes read then equal the size taken at the start.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  EXPECT_GT(seen.front(), 0.0);
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);
}

TEST_F(AssembleTest, GunzipFailsOnSystemErrors) {
  const std::optional<Error> missing =
      gunzipError(dir_.path() + "/missing.gz", dir_.path() + "/out", 100);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->code(), kInstallFailed);
  EXPECT_EQ(missing->localizedDescription(),
            "cannot install the t model: No such file or directory");
  // The source is good here, so the exclusive creation of the target is the only thing that can
  // fail, and the old content must survive it.
  const std::string existing = dir_.write("existing", "keep");
  const std::optional<Error> exists =
      gunzipError(dir_.write("in.gz", gzipBytes("x")), existing, 100);
  ASSERT_TRUE(exists.has_value());
  EXPECT_EQ(exists->localizedDescription(), "cannot install the t model: File exists");
  EXPECT_EQ(read(existing), "keep");
}

// Each long step of an install asks for a stop before every block of its
// work, and stops at the first yes: a stop request part-way through ends it
// without another block read or written.
TEST_F(AssembleTest, EveryLongStepStopsPartWay) {
  const std::string part(3 << 20, 'p');  // three copy buffers each
  const std::string gz = dir_.write("big.gz", gzipBytes(std::string(16 << 20, 'z')));
  const std::string big = dir_.write("big", std::string(16 << 20, 'b'));
  ASSERT_EQ(files::makeDirectories(dir_.path() + "/tree/a/b"), 0);
  dir_.write("tree/a/b/large", std::string(24 << 20, 't'));  // several flushes
  dir_.write("tree/a/small", "s");
  struct Row {
    const char* name;
    // Runs the step; 0 when it finished, ECANCELED when it stopped.
    std::function<int(const std::function<bool()>&)> step;
  };
  int n = 0;
  const Row rows[] = {
      {"joining parts",
       [&](const std::function<bool()>& stop) {
         // Each row runs twice, and joining uses its parts up, so every run writes new parts under
         // a new name. The first part is only renamed; the asks come from appending the other two.
         const std::string name = "joined" + std::to_string(n++);
         std::vector<std::string> parts;
         for (int i = 0; i < 3; ++i)
           parts.push_back(dir_.write(name + "-part" + std::to_string(i), part));
         return joinParts(parts, dir_.path() + "/" + name, stop);
       }},
      {"decompressing",
       [&](const std::function<bool()>& stop) {
         // Maps the thrown error to the errno style of the other rows. EIO stands for any failure
         // but a stop, so a wrong error code cannot pass as one.
         const std::optional<Error> error =
             gunzipError(gz, dir_.path() + "/out" + std::to_string(n++), 1u << 30, stop);
         if (!error) return 0;
         return error->code() == kInstallAborted ? ECANCELED : EIO;
       }},
      {"hashing",
       [&](const std::function<bool()>& stop) {
         FileDigest digest;
         return digestFile(big, digest, stop);
       }},
      {"flushing a tree",
       [&](const std::function<bool()>& stop) {
         return files::syncTree(dir_.path() + "/tree", stop);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int blocks = 0;
    // The count is never negative, so this first run is never stopped; it shows that the step can
    // finish and counts how often it asks.
    ASSERT_EQ(r.step([&blocks] { return ++blocks < 0; }), 0);
    ASSERT_GE(blocks, 4);  // so that the third ask is part-way
    int asked = 0;
    EXPECT_EQ(r.step([&asked] { return ++asked == 3; }), ECANCELED);
    // Exactly three: after the yes, the step must not ask again.
    EXPECT_EQ(asked, 3);
  }
}

TEST(DecompressionLimitTest, ScalesWithTheDownloadWithinBounds) {
  constexpr std::uint64_t MiB = 1 << 20;
  // 5296 bytes scale to 105920, far below the lower bound. 300 MiB would give 6000 MiB and is cut
  // to 4096. The last row would wrap if it were simply multiplied by twenty.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 64 * MiB},
      {5296, 64 * MiB},                 // kk-KZ's language model
      {4 * MiB, 80 * MiB},              // twenty times
      {108872897, 2177457940},          // ru-RU's language model, joined
      {300 * MiB, 4096 * MiB},          // capped
      {std::uint64_t(-1), 4096 * MiB},  // no overflow
  };
  for (const auto& [compressed, limit] : cases) {
    SCOPED_TRACE(compressed);
    EXPECT_EQ(decompressionLimit(compressed), limit);
  }
}

}  // namespace
}  // namespace clipwright::linux_platform
