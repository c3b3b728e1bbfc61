// The catalog's members for per-file models: files stored decompressed and
// files fetched in parts.
#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/linux/assets/catalog.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform {
namespace {

// Two well-formed but different checksums, 64 lowercase hexadecimal digits each. Nothing is
// downloaded in these tests, so they need not match any content; that they differ shows whether a
// part kept its own checksum.
const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOtherSha = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A catalog with one model whose only file is `file` (JSON object text).
std::string withFile(const std::string& file) {
  return R"({"format": 1, "models": [{"tag": "fr-FR", "files": [)" + file +
         R"(], "acousticModel": "am", "languageModel": "lm.txt", "dictionary": "words.txt"}]})";
}

// Builds a JSON object that serves both as a whole file and as an element of "parts". `extra` is
// pasted in after the checksum as it stands, so it must bring its own leading comma, as in `,
// "size": 3`. Nothing is escaped, so a quote in `url` or `sha` would end the JSON string early.
std::string part(const std::string& url, const std::string& sha, const std::string& extra = "") {
  return R"({"url": ")" + url + R"(", "sha256": ")" + sha + "\"" + extra + "}";
}

// Each block parses one accepted form of a file and checks both the parsed members and what
// downloadsOf() makes of them, since the two must agree on where the bytes come from.
TEST(CatalogFileMembersTest, ValidForms) {
  {
    SCOPED_TRACE("a gzipped plain file");
    const Catalog c =
        parseCatalog(withFile(part("https://e.org/words.txt.gz", kSha,
                                   R"(, "size": 12, "decompress": "gzip", "path": "words.txt")")),
                     "c.json");
    const CatalogFile& f = c.entries.at(0).files.at(0);
    EXPECT_EQ(f.decompress, Decompression::gzip);
    EXPECT_EQ(f.path, "words.txt");
    EXPECT_TRUE(f.parts.empty());
    // A file fetched whole comes out as a single download with the file's own url, checksum and
    // size, so a caller can treat both forms alike. The ASSERT guards the indexing below it.
    const std::vector<CatalogPart> d = downloadsOf(f);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].url, "https://e.org/words.txt.gz");
    EXPECT_EQ(d[0].sha256, kSha);
    EXPECT_EQ(d[0].size, std::optional<std::uint64_t>(12));
  }
  {
    SCOPED_TRACE("a gzipped file in parts, sizes known for some");
    const Catalog c = parseCatalog(
        withFile(R"({"parts": [)" + part("https://e.org/lm.gz.part-00", kSha, R"(, "size": 3)") +
                 ", " + part("http://e.org/lm.gz.part-01", kOtherSha) +
                 R"(], "decompress": "gzip", "path": "lm.txt"})"),
        "c.json");
    const CatalogFile& f = c.entries.at(0).files.at(0);
    EXPECT_EQ(f.decompress, Decompression::gzip);
    // With "parts" the file's own url stays empty; the addresses are in the parts.
    EXPECT_EQ(f.url, "");
    const std::vector<CatalogPart> d = downloadsOf(f);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].url, "https://e.org/lm.gz.part-00");
    EXPECT_EQ(d[0].size, std::optional<std::uint64_t>(3));
    EXPECT_EQ(d[1].url, "http://e.org/lm.gz.part-01");
    EXPECT_EQ(d[1].sha256, kOtherSha);
    // A part without "size" reports no size rather than 0, even when the part before it has one.
    EXPECT_EQ(d[1].size, std::nullopt);
  }
  {
    SCOPED_TRACE("an archive in parts, one part");
    const Catalog c =
        parseCatalog(withFile(R"({"parts": [)" + part("https://e.org/m.tar.part-00", kSha) +
                              R"(], "unpack": true, "stripComponents": 1})"),
                     "c.json");
    const CatalogFile& f = c.entries.at(0).files.at(0);
    EXPECT_TRUE(f.unpack);
    EXPECT_EQ(f.decompress, Decompression::none);
    // One part is enough for "parts"; the list need not have two.
    EXPECT_EQ(downloadsOf(f).size(), 1u);
  }
  {
    SCOPED_TRACE("a plain file as before");
    const Catalog c = parseCatalog(
        withFile(part("https://e.org/words.txt", kSha, R"(, "path": "words.txt")")), "c.json");
    EXPECT_EQ(c.entries.at(0).files.at(0).decompress, Decompression::none);
  }
}

// Each case pairs a file object with the cause expected at the very end of the message. The column
// is left unchecked here; catalog_test.cc checks exact positions.
TEST(CatalogFileMembersTest, MalformedMembersAreNamed) {
  // A valid part, so that in the cases using it the fault lies in what stands beside "parts", or
  // in what is missing there.
  const std::string p0 = part("https://e.org/a", kSha);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"parts": [], "path": "x"})", "\"parts\" must be a non-empty array"},
      {R"({"parts": {}, "path": "x"})", "\"parts\" must be a non-empty array"},
      {R"({"parts": "https://e.org/a", "path": "x"})", "\"parts\" must be a non-empty array"},
      {R"({"parts": [1], "path": "x"})", "a part must be an object"},
      {R"({"parts": [{"sha256": ")" + kSha + R"("}], "path": "x"})", "missing member \"url\""},
      {R"({"parts": [{"url": "https://e.org/a"}], "path": "x"})", "missing member \"sha256\""},
      {R"({"parts": [)" + part("https://e.org/a", "ABC") + R"(], "path": "x"})",
       "\"sha256\" must be 64 lowercase hexadecimal digits"},
      {R"({"parts": [)" + part("ftp://e.org/a", kSha) + R"(], "path": "x"})",
       "\"url\" must be an http or https URL"},
      {R"({"parts": [)" + part("https://e.org/a", kSha, R"(, "size": -1)") + R"(], "path": "x"})",
       "\"size\" must be a whole number from 0 to 9007199254740992"},
      {R"({"parts": [)" + part("https://e.org/a", kSha, R"(, "size": "3")") + R"(], "path": "x"})",
       "\"size\" must be a whole number from 0 to 9007199254740992"},
      {R"({"parts": [)" + part("https://e.org/a", kSha, R"(, "path": "y")") + R"(], "path": "x"})",
       "unknown member \"path\""},
      {R"({"parts": [)" + p0 + R"(], "url": "https://e.org/b", "path": "x"})",
       "\"url\" belongs in each of the \"parts\""},
      {R"({"parts": [)" + p0 + R"(], "sha256": ")" + kSha + R"(", "path": "x"})",
       "\"sha256\" belongs in each of the \"parts\""},
      {R"({"parts": [)" + p0 + R"(], "size": 4, "path": "x"})",
       "\"size\" belongs in each of the \"parts\""},
      {R"({"parts": [)" + p0 + R"(]})",
       "missing member \"path\" (where the file goes inside the model)"},
      {part("https://e.org/a", kSha, R"(, "decompress": "zip", "path": "x")"),
       "\"decompress\" must be \"gzip\""},
      {part("https://e.org/a", kSha, R"(, "decompress": "GZIP", "path": "x")"),
       "\"decompress\" must be \"gzip\""},
      {part("https://e.org/a", kSha, R"(, "decompress": "", "path": "x")"),
       "\"decompress\" must be \"gzip\""},
      {part("https://e.org/a", kSha, R"(, "decompress": true, "path": "x")"),
       "\"decompress\" must be a string"},
      {part("https://e.org/a", kSha, R"(, "decompress": null, "path": "x")"),
       "\"decompress\" must be a string"},
      {part("https://e.org/a", kSha, R"(, "decompress": "gzip", "unpack": true)"),
       "\"decompress\" applies only to a plain file (an archive is unpacked as it is)"},
      {part("https://e.org/a", kSha, R"(, "decompress": "gzip")"),
       "missing member \"path\" (where the file goes inside the model)"},
  };
  for (const auto& [file, cause] : cases) {
    SCOPED_TRACE(file);
    try {
      parseCatalog(withFile(file), "/c/catalog.json");
      // ADD_FAILURE records the failure without leaving the function, so the remaining cases still
      // run.
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.domain(), kAssetDomain);
      EXPECT_EQ(e.code(), kCatalogUnreadable);
      const std::string text = e.localizedDescription();
      // rfind with position 0 can match only at the start, which makes this a test for the prefix.
      EXPECT_EQ(text.rfind("cannot read the catalog /c/catalog.json: line 1, column ", 0), 0u)
          << text;
      // Compares the tail of the message with the cause. The min keeps the subtraction from
      // wrapping below zero: a message shorter than the cause is compared whole and fails as a
      // mismatch, where substr would otherwise throw std::out_of_range.
      EXPECT_EQ(text.substr(text.size() - std::min(text.size(), cause.size())), cause) << text;
    }
  }
}

}  // namespace
}  // namespace clipwright::linux_platform
