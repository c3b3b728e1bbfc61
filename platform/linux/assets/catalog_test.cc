/*
 * Tests the catalog reader on JSON text and on directories made for the test, and the lookup of
 * data directories from the environment. whisperModel and oneModel build valid entries that the
 * tests combine or spoil; parseCatalog gets them as strings, while the CatalogDirsTest cases write
 * them under a root of their own and go through loadCatalog or loadReadableCatalogs. Many expected
 * errors are compared by their full message, so a change of wording, line or column in the reader
 * or the JSON parser shows up here. The last test changes the process environment and relies on
 * ScopedEnv to put it back.
 */
#include "platform/linux/assets/catalog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "platform/base/executable_dir.h"
#include "platform/error.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform {
namespace {

const char* const kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A Whisper model's entry whose one file is config.json, from `repo`;
// `fileExtra` and `entryExtra` are appended to the file's and the entry's
// members.
std::string whisperModel(const std::string& name, const std::string& repo = "openai/whisper-tiny",
                         const std::string& fileExtra = "", const std::string& entryExtra = "") {
  // fileExtra lands after the checksum and entryExtra after the closing bracket of "files", so
  // each has to begin with a comma, as in , "unpack": true. The text stays on one line because the
  // malformed cases count columns in it: the name's value starts at column 11 and, after
  // "whisper-tiny", the repository's at 56.
  return "{\"model\": \"" + name + "\", \"engine\": \"whisper\", \"repo\": \"" + repo +
         "\", \"revision\": \"main\", \"files\": [{\"path\": \"config.json\", \"size\": 1983, "
         "\"sha256\": \"" +
         kSha + "\"" + fileExtra + "}]" + entryExtra + "}";
}

std::string oneModel(const std::string& name, const std::string& repo) {
  return R"({"format": 1, "models": [)" + whisperModel(name, repo) + "]}";
}

TEST(CatalogTest, ParsesEveryField) {
  const std::string text = std::string(R"({
  "format": 1,
  "models": [
    {
      "model": "whisper-tiny",
      "engine": "whisper",
      "repo": "openai/whisper-tiny",
      "revision": "main",
      "files": [
        {"path": "config.json", "size": 1983, "sha256": ")") +
                           kSha + R"("},
        {"path": "sub/model.safetensors", "size": 151061672, "sha256": ")" +
                           kSha +
                           R"("}
      ]
    },
    )" + whisperModel("whisper-base", "openai/whisper-base") +
                           R"(
  ]
})";
  const Catalog c = parseCatalog(text, "/x/catalog.json");
  ASSERT_EQ(c.whisperModels.size(), 2u);
  const CatalogEntry* tiny = c.findWhisper("whisper-tiny");
  ASSERT_NE(tiny, nullptr);
  EXPECT_EQ(tiny->repo, "openai/whisper-tiny");
  EXPECT_EQ(tiny->revision, "main");
  ASSERT_EQ(tiny->files.size(), 2u);
  EXPECT_EQ(tiny->files[0].path, "config.json");
  EXPECT_EQ(tiny->files[0].sha256, kSha);
  EXPECT_EQ(tiny->files[0].size, std::optional<std::uint64_t>(1983));
  EXPECT_EQ(tiny->files[0].url, "") << "fetched from the hub";
  EXPECT_EQ(tiny->files[1].path, "sub/model.safetensors");
  EXPECT_EQ(tiny->files[1].size, std::optional<std::uint64_t>(151061672));
  ASSERT_NE(c.findWhisper("whisper-base"), nullptr);
  EXPECT_EQ(c.findWhisper("whisper-base")->repo, "openai/whisper-base");
  EXPECT_EQ(c.findWhisper("whisper-small"), nullptr);
}

// A catalog written for an earlier version still gives its Whisper models:
// the PocketSphinx entries it holds, in every form that version read (and
// ones it would have refused), are skipped unread.
TEST(CatalogTest, EntriesOfAnEarlierVersionAreSkipped) {
  const std::string sha = kSha;
  // Earlier entries stand on both sides of the Whisper one, so the reader must go on past them and
  // past the model. The later ones would fail if they were read: a string for "files", a number
  // for the tag, an unknown member. Having "tag" without "model" is enough for them to be passed
  // over.
  const std::string text = R"({"format": 1, "models": [
    {"tag": "de-DE", "files": [
       {"url": "https://e.org/de.tar.gz", "sha256": ")" +
                           sha + R"(", "size": 12, "unpack": true, "stripComponents": 1},
       {"url": "https://e.org/words.dict.gz", "sha256": ")" +
                           sha + R"(", "decompress": "gzip", "path": "words.dict"},
       {"parts": [{"url": "https://e.org/lm.part-00", "sha256": ")" +
                           sha + R"(", "size": 3}], "path": "lm.txt"}],
     "acousticModel": "hmm", "languageModel": "lm.txt", "dictionary": "words.dict"},
    )" + whisperModel("whisper-tiny") +
                           R"(,
    {"tag": "de-DE", "files": "a second one, and malformed"},
    {"tag": 7},
    {"tag": "fr-FR", "files": [{"url": "file:///etc/passwd"}], "extra": true}]})";
  const Catalog c = parseCatalog(text, "/x/catalog.json");
  ASSERT_EQ(c.whisperModels.size(), 1u);
  EXPECT_EQ(c.whisperModels[0].tag, "whisper-tiny");
  EXPECT_NE(c.findWhisper("whisper-tiny"), nullptr);
  EXPECT_EQ(c.findWhisper("de-DE"), nullptr);

  // Only entries of that version: a catalog with no model, not a broken one.
  const Catalog old = parseCatalog(R"({"format": 1, "models": [{"tag": "it-IT", "files": []}]})",
                                   "/x/catalog.json");
  EXPECT_TRUE(old.whisperModels.empty());
}

struct MalformedCase {
  const char* name;
  std::string text;
  // Both count from 1. A column of 0 is not compared: for such a row the test checks the line and
  // the cause and lets the column be anything.
  std::size_t line, column;
  const char* cause;
};

TEST(CatalogTest, MalformedCatalogNamesFileAndPosition) {
  const std::string sha = kSha;
  const std::string head = "{\"format\": 1, \"models\": [\n";
  // Rows down to "too deep" are refused by json::parse, the rest by the checks on the parsed tree.
  // A wrong value is reported where it starts: in {"format": 2, ...} the 2 is character 12. A
  // missing member has no place of its own, so the enclosing object's start is given, column 1 for
  // a missing "format". An unknown member is reported at its value: for "extra" that is column 38,
  // where true begins, not 29, where the name does.
  const std::vector<MalformedCase> cases = {
      {"empty", "", 1, 1, "unexpected end of the document"},
      {"not json", "hello", 1, 1, "expected a value"},
      {"trailing comma", "{\"format\": 1, \"models\": [],\n}", 2, 1,
       "expected a member name in double quotes"},
      {"missing colon", "{\"format\" 1}", 1, 11, "expected ':' after a member name"},
      {"comment", "{\n  // models\n}", 2, 3, "expected a member name in double quotes"},
      {"single quotes", "{'format': 1}", 1, 2, "expected a member name in double quotes"},
      {"unterminated string", "{\"format", 1, 9, "unterminated string"},
      {"bad escape", "{\"a\\q\": 1}", 1, 4, "invalid escape in a string"},
      {"control character", "{\"a\tb\": 1}", 1, 4, "control character in a string"},
      {"invalid UTF-8", "{\"a\xC3(\": 1}", 1, 4, "invalid UTF-8"},
      {"overlong UTF-8", "{\"\xC0\xAF\": 1}", 1, 3, "invalid UTF-8"},
      {"lone surrogate", "{\"\\ud800x\": 1}", 1, 9, "unpaired surrogate in \\u escape"},
      {"lone low surrogate", "{\"\\udc00\": 1}", 1, 9, "unpaired surrogate in \\u escape"},
      {"leading zero", "{\"format\": 01}", 1, 13, "expected ',' or '}' in an object"},
      {"bare minus", "{\"format\": -}", 1, 13, "expected a digit"},
      {"no digit after the point", "{\"format\": 1.}", 1, 14, "expected a digit after '.'"},
      {"duplicate member", "{\"format\": 1,\n \"format\": 1}", 2, 2, "duplicate member \"format\""},
      {"text after the end", "{\"format\": 1, \"models\": []} x", 1, 29,
       "unexpected text after the end of the document"},
      {"too deep", std::string(100, '['), 1, 66, "nesting too deep"},
      {"top level array", "[]", 1, 1, "the catalog must be an object"},
      {"no format", "{\"models\": []}", 1, 1, "missing member \"format\""},
      {"future format", "{\"format\": 2, \"models\": []}", 1, 12,
       "\"format\" must be a whole number from 1 to 1"},
      {"unknown member", "{\"format\": 1, \"models\": [], \"extra\": true}", 1, 38,
       "unknown member \"extra\""},
      {"a model that is no object", head + "7]}", 2, 1, "a model must be an object"},
      {"neither a model nor an earlier tag", head + "{\"files\": []}]}", 2, 1,
       "missing member \"model\""},
      {"name with a slash", head + whisperModel("whisper/tiny") + "]}", 2, 11,
       "\"model\" must be a name of letters and hyphens such as \"whisper-tiny\""},
      {"name with dots", head + whisperModel("..") + "]}", 2, 11,
       "\"model\" must be a name of letters and hyphens such as \"whisper-tiny\""},
      {"duplicate name",
       head + whisperModel("whisper-tiny") + ",\n" + whisperModel("whisper-tiny") + "]}", 3, 1,
       "a second model named \"whisper-tiny\""},
      {"another engine", head + "{\"model\": \"whisper-tiny\", \"engine\": \"pocketsphinx\"}]}", 2,
       37, "\"engine\" must be \"whisper\""},
      {"repository without an owner", head + whisperModel("whisper-tiny", "whisper-tiny") + "]}", 2,
       56, "\"repo\" must name a hub repository as \"owner/name\""},
      {"repository leaving the hub", head + whisperModel("whisper-tiny", "../x") + "]}", 2, 56,
       "\"repo\" must name a hub repository as \"owner/name\""},
      {"another revision",
       head + "{\"model\": \"whisper-tiny\", \"engine\": \"whisper\", \"repo\": \"o/n\", "
              "\"revision\": \"v2\"}]}",
       2, 75, "\"revision\" must be \"main\""},
      {"a URL of its own",
       head + whisperModel("whisper-tiny", "o/n", ", \"url\": \"https://e.org/x\"") + "]}", 2, 0,
       "unknown member \"url\""},
      {"an archive to unpack",
       head + whisperModel("whisper-tiny", "o/n", ", \"unpack\": true") + "]}", 2, 0,
       "unknown member \"unpack\""},
      {"short checksum",
       head + "{\"model\": \"whisper-tiny\", \"engine\": \"whisper\", \"repo\": \"o/n\", "
              "\"revision\": \"main\", \"files\": [{\"path\": \"a\", \"size\": 1, \"sha256\": "
              "\"abc\"}]}]}",
       2, 128, "\"sha256\" must be 64 lowercase hexadecimal digits"},
      {"no size",
       head +
           "{\"model\": \"whisper-tiny\", \"engine\": \"whisper\", \"repo\": \"o/n\", "
           "\"revision\": \"main\", \"files\": [{\"path\": \"a\", \"sha256\": \"" +
           sha + "\"}]}]}",
       2, 0, "missing member \"size\""},
      {"negative size",
       head +
           "{\"model\": \"whisper-tiny\", \"engine\": \"whisper\", \"repo\": \"o/n\", "
           "\"revision\": \"main\", \"files\": [{\"path\": \"a\", \"size\": -1, \"sha256\": \"" +
           sha + "\"}]}]}",
       2, 0, "\"size\" must be a whole number from 0 to 9007199254740992"},
      {"path leaving the model",
       head +
           "{\"model\": \"whisper-tiny\", \"engine\": \"whisper\", \"repo\": \"o/n\", "
           "\"revision\": \"main\", \"files\": [{\"path\": \"../up\", \"size\": 1, \"sha256\": \"" +
           sha + "\"}]}]}",
       2, 0, "\"path\" must be a relative path inside the model"},
      {"two files at one path",
       head +
           "{\"model\": \"whisper-tiny\", \"engine\": \"whisper\", \"repo\": \"o/n\", "
           "\"revision\": \"main\", \"files\": [{\"path\": \"a\", \"size\": 1, \"sha256\": \"" +
           sha + "\"}, {\"path\": \"a\", \"size\": 1, \"sha256\": \"" + sha + "\"}]}]}",
       2, 0, "a second file at \"a\""},
      {"no files",
       head + "{\"model\": \"whisper-tiny\", \"engine\": \"whisper\", \"repo\": \"o/n\", "
              "\"revision\": \"main\", \"files\": []}]}",
       2, 0, "\"files\" must be a non-empty array"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parseCatalog(c.text, "/etc/cat/catalog.json");
      // ADD_FAILURE records the miss and lets the loop go on, where FAIL would return and leave
      // the later rows untried.
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.domain(), kAssetDomain);
      EXPECT_EQ(e.code(), kCatalogUnreadable);
      const std::string prefix = "cannot read the catalog /etc/cat/catalog.json: line " +
                                 std::to_string(c.line) + ", column ";
      // rfind with start 0 can match only at the beginning, so this is a starts-with test. It
      // covers the file and line of every row, whatever its column.
      EXPECT_EQ(e.localizedDescription().rfind(prefix, 0), 0u) << e.localizedDescription();
      if (c.column) {
        EXPECT_EQ(e.localizedDescription(), prefix + std::to_string(c.column) + ": " + c.cause);
      } else {
        const std::string tail = std::string(": ") + c.cause;
        const std::string& text = e.localizedDescription();
        // The length is tested first, as the subtraction would wrap around for a text shorter than
        // tail.
        EXPECT_TRUE(text.size() > tail.size() &&
                    text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            << text;
      }
    }
  }
}

TEST(CatalogTest, StringsDecodeEscapesAndUnicode) {
  const Catalog c = parseCatalog(
      std::string("{\"format\": 1, \"models\": [{\"model\": \"whisper-tiny\", \"engine\": "
                  "\"whisper\", \"repo\": \"o/\\u00fcber\", \"revision\": \"main\", \"files\": "
                  "[{\"size\": 1, \"sha256\": \"") +
          kSha + "\", \"path\": \"\xC3\xA9t\\u00e9/\\ud83d\\ude00\"}]}]}",
      "x");
  // Split in two because a hex escape takes in every hex digit after it: in one literal the b and
  // e of "ber" would become part of \xBC.
  EXPECT_EQ(c.whisperModels.at(0).repo,
            "o/\xC3\xBC"
            "ber");
  EXPECT_EQ(c.whisperModels.at(0).files.at(0).path, "\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80");
}

TEST(CatalogTest, TagAndPathShapes) {
  // tag and path are the expected results of the two checks, which are independent: "de/DE" is a
  // path but no tag, and ".." is neither.
  struct Row {
    const char* text;
    bool tag;
    bool path;
  };
  // Several rows break a single tag rule: "d" has a first subtag under two letters, "1de" starts
  // with a digit, "toolongsub" has 10 characters where 8 are allowed, and "de-" ends in an empty
  // subtag. No row is a tag but not a path, since a tag can hold neither a slash nor a dot.
  const Row rows[] = {
      {"de", true, true},       {"de-DE", true, true},  {"zh-Hant-TW", true, true},
      {"en-GB", true, true},    {"d", false, true},     {"de_DE", false, true},
      {"de-", false, true},     {"-de", false, true},   {"de/DE", false, true},
      {"..", false, false},     {".", false, false},    {"", false, false},
      {"/etc", false, false},   {"a//b", false, false}, {"a/./b", false, false},
      {"a/../b", false, false}, {"1de", false, true},   {"de-DE-toolongsub", false, true},
      {"a/b", false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(isValidTag(r.text), r.tag);
    EXPECT_EQ(isSafeRelativePath(r.text), r.path);
  }
}

class CatalogDirsTest : public ::testing::Test {
protected:
  // Makes a data directory under the test's root and returns its path, ready to pass to
  // loadCatalog. With no catalog the clipwright-speech directory is still made, so a test can put
  // something else at catalog.json.
  std::string dir(const std::string& name, const std::optional<std::string>& catalog) {
    const std::string d = root_.path() + "/" + name;
    // An ASSERT would not compile here, since it returns without a value.
    EXPECT_EQ(files::makeDirectories(d + "/clipwright-speech"), 0);
    if (catalog) root_.write(name + "/clipwright-speech/catalog.json", *catalog);
    return d;
  }
  const testing::TestDir root_{"catalog-test"};
};

// The directory order is the precedence: "whisper-tiny" is in both catalogs and keeps the
// repository of home, while "whisper-base", found only in later, is still added.
TEST_F(CatalogDirsTest, EarlierDirectoryWinsPerName) {
  const std::string home = dir("home", oneModel("whisper-tiny", "home/tiny"));
  const std::string none = dir("none", std::nullopt);
  const std::string later =
      dir("later", R"({"format": 1, "models": [)" + whisperModel("whisper-tiny", "later/tiny") +
                       ", " + whisperModel("whisper-base", "later/base") + "]}");
  // The first path does not exist at all and none exists without a catalog file; both are skipped
  // without an error.
  const Catalog c = loadCatalog({root_.path() + "/missing", home, none, later});
  ASSERT_EQ(c.whisperModels.size(), 2u);
  EXPECT_EQ(c.findWhisper("whisper-tiny")->repo, "home/tiny");
  EXPECT_EQ(c.findWhisper("whisper-base")->repo, "later/base");
}

TEST_F(CatalogDirsTest, MalformedLaterCatalogIsStillAnError) {
  const std::string good = dir("good", oneModel("whisper-tiny", "good/tiny"));
  const std::string bad = dir("bad", "{\"format\": 1,\n  \"models\": [}");
  try {
    loadCatalog({good, bad});
    FAIL() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.localizedDescription(), "cannot read the catalog " + bad +
                                            "/clipwright-speech/catalog.json: line 2, column 14: "
                                            "expected a value");
  }
  // A catalog path that is a directory cannot be read either.
  const std::string odd = dir("odd", std::nullopt);
  ASSERT_EQ(::mkdir((odd + "/clipwright-speech/catalog.json").c_str(), 0755), 0);
  try {
    loadCatalog({odd});
    FAIL() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.localizedDescription(),
              "cannot read the catalog " + odd + "/clipwright-speech/catalog.json: Is a directory");
  }
}

TEST_F(CatalogDirsTest, ReadableCatalogsSurviveBrokenOnesThatKeepTheFirstError) {
  // Fails on its format number, while the late one fails as JSON; the kept error must be the first
  // in directory order, not the last.
  const std::string brokenEarly = dir("early", "{\"format\": 2, \"models\": []}");
  const std::string good = dir("good", oneModel("whisper-tiny", "good/tiny"));
  const std::string brokenLate = dir("late", "[");
  const ReadableCatalogs loaded = loadReadableCatalogs({brokenEarly, good, brokenLate});
  ASSERT_EQ(loaded.catalog.whisperModels.size(), 1u);
  EXPECT_EQ(loaded.catalog.findWhisper("whisper-tiny")->repo, "good/tiny");
  ASSERT_TRUE(loaded.failure.has_value());
  EXPECT_EQ(loaded.failure->code(), kCatalogUnreadable);
  EXPECT_EQ(loaded.failure->localizedDescription().rfind(
                "cannot read the catalog " + brokenEarly + "/clipwright-speech/catalog.json: ", 0),
            0u)
      << loaded.failure->localizedDescription();
  EXPECT_FALSE(loadReadableCatalogs({good, root_.path() + "/missing"}).failure.has_value());
}

// What is not a regular file is not read (a FIFO would block the run for
// ever), and a file past the size limit is refused where it crosses it.
TEST_F(CatalogDirsTest, OnlyRegularFilesWithinTheLimitAreRead) {
  const std::string fifo = dir("fifo", std::nullopt);
  ASSERT_EQ(::mkfifo((fifo + "/clipwright-speech/catalog.json").c_str(), 0644), 0);
  const std::string big = dir("big", std::nullopt);
  {
    // Valid JSON all along: only its size is wrong. The first line ends 4
    // bytes before the limit, so the first byte past it is line 2, column 4.
    const std::string head = "{\"format\": 1, \"models\": []";
    // A named stream in a block of its own, so that it is closed and its bytes are written before
    // loadCatalog reads the file.
    std::ofstream out(big + "/clipwright-speech/catalog.json");
    out << head << std::string(kMaxCatalogBytes - 4 - head.size(), ' ') << "\n"
        << std::string(40, ' ') << "}";
  }
  const std::string atLimit = dir("at-limit", std::nullopt);
  {
    const std::string text = "{\"format\": 1, \"models\": []}";
    // Trailing newlines are whitespace to JSON, so filling up to the exact limit leaves the
    // document valid. The temporary stream closes at the end of the statement.
    std::ofstream(atLimit + "/clipwright-speech/catalog.json")
        << text << std::string(kMaxCatalogBytes - text.size(), '\n');
  }
  struct Row {
    const char* name;
    std::string dir;
    std::string message;  // "" when the catalog reads
  };
  const std::vector<Row> rows = {
      {"fifo", fifo,
       "cannot read the catalog " + fifo + "/clipwright-speech/catalog.json: not a regular file"},
      {"one byte past the limit", big,
       "cannot read the catalog " + big +
           "/clipwright-speech/catalog.json: line 2, column 4: the catalog is larger than " +
           std::to_string(kMaxCatalogBytes) + " bytes"},
      {"exactly at the limit", atLimit, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      loadCatalog({r.dir});
      // Reached only when nothing was thrown: a row that expects an error fails here because its
      // message is not empty.
      EXPECT_EQ(r.message, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), kCatalogUnreadable);
      EXPECT_EQ(e.localizedDescription(), r.message);
    }
  }
}

// Sets environment variables for one test and puts them back afterwards.
class ScopedEnv {
public:
  // nullopt unsets the variable, which is not the same as setting it to an empty string. The old
  // value is copied before the change, since the pointer from getenv may no longer hold once the
  // environment is modified.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Undone last to first, so that a variable set twice ends with the value it had before the first
  // set(): with saved values A then B, B is put back first and A last.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(LocationsTest, FollowXdgBaseDirectories) {
  const std::optional<std::string> exeDir = base::executableDirectory();
  ASSERT_TRUE(exeDir.has_value());
  // Kept with its ".." because the result is compared as text, not as a resolved path.
  const std::string exeShare = *exeDir + "/../share";
  const std::string sourceShare = CLIPWRIGHT_BUILD_TREE_DATA_DIR;

  struct Row {
    const char* name;
    // nullopt leaves the variable unset; the "relative home ignored" row passes an empty
    // XDG_DATA_DIRS, which must give the same defaults.
    std::optional<std::string> dataHome, dataDirs, home;
    std::string store;
    std::vector<std::string> catalogs;
  };
  // The user's directory comes first, then exeShare and sourceShare, then those of XDG_DATA_DIRS.
  // In the first row the trailing slashes go, and the relative and the empty entry are dropped,
  // which leaves /d/one and /d/two. In the last, /d/home appears in both variables and is listed
  // once, at its first place.
  const std::vector<Row> rows = {
      {"both set",
       "/d/home/",
       "/d/one:relative::/d/two/",
       "/h",
       "/d/home/clipwright-speech/models",
       {"/d/home", exeShare, sourceShare, "/d/one", "/d/two"}},
      {"defaults",
       std::nullopt,
       std::nullopt,
       "/h",
       "/h/.local/share/clipwright-speech/models",
       {"/h/.local/share", exeShare, sourceShare, "/usr/local/share", "/usr/share"}},
      {"relative home ignored",
       "rel/data",
       "",
       "/h",
       "/h/.local/share/clipwright-speech/models",
       {"/h/.local/share", exeShare, sourceShare, "/usr/local/share", "/usr/share"}},
      {"same dir twice",
       "/d/home",
       "/d/home:/d/x",
       "/h",
       "/d/home/clipwright-speech/models",
       {"/d/home", exeShare, sourceShare, "/d/x"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Declared inside the loop, so each row's changes are undone before the next row makes its
    // own.
    ScopedEnv env;
    env.set("XDG_DATA_HOME", r.dataHome);
    env.set("XDG_DATA_DIRS", r.dataDirs);
    env.set("HOME", r.home);
    const ModelLocations l = locationsFromEnvironment();
    EXPECT_EQ(l.storeDir, r.store);
    EXPECT_EQ(l.catalogDirs, r.catalogs);
  }
}

}  // namespace
}  // namespace clipwright::linux_platform
