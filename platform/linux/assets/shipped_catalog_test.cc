// The shipped catalog against the tables it is written from
// (data/pocketsphinx-profile-files.tsv and data/whisper-files.tsv, by
// scripts/catalog): every entry is one of the tables' profiles or models,
// every file and part its row's URL (or hub path), size and SHA-256 exactly,
// so neither a mistyped checksum nor an entry nobody can trace can land.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "platform/base/text.h"
#include "platform/linux/assets/catalog.h"
#include "platform/linux/assets/files.h"

namespace clipwright::linux_platform {
namespace {

struct Row {
  std::string profile, file, sha256, fileName, url;
  std::uint64_t bytes = 0;
};

// The tab-separated cells of one line of a table, empty ones included.
std::vector<std::string> cellsOf(const std::string& line) {
  std::vector<std::string> cells;
  for (const std::string_view cell : base::split(line, '\t')) cells.emplace_back(cell);
  return cells;
}

std::vector<Row> readTable() {
  std::string text;
  EXPECT_EQ(files::readFile(CLIPWRIGHT_PROFILE_TABLE, text), 0);
  std::vector<Row> rows;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "profile\tsection\tfile\tbytes\tsha256\tfile-name\turl");
  while (std::getline(in, line)) {
    std::vector<std::string> cells = cellsOf(line);
    EXPECT_EQ(cells.size(), 7u) << line;
    if (cells.size() != 7) continue;
    rows.push_back({cells[0], cells[2], cells[4], cells[5], cells[6], std::stoull(cells[3])});
  }
  return rows;
}

Catalog shipped() {
  std::string text;
  EXPECT_EQ(files::readFile(CLIPWRIGHT_SHIPPED_CATALOG, text), 0);
  return parseCatalog(text, CLIPWRIGHT_SHIPPED_CATALOG);
}

const std::map<std::string, std::string> kProfileOfTag = {
    {"ca-ES", "ca-es"}, {"de-DE", "de"},         {"el-GR", "el-gr"}, {"en-IN", "en-in"},
    {"es-ES", "es"},    {"es-MX", "es-mexican"}, {"fr-FR", "fr"},    {"hi-IN", "hi"},
    {"it-IT", "it"},    {"kk-KZ", "kz"},         {"nl-NL", "nl"},    {"pt-BR", "pt-br"},
    {"ru-RU", "ru"},    {"zh-CN", "zh-cn"},
};

// Rows whose file-name is only a label in the profile's definition: de's
// language model is gzipped ARPA text like every other profile's, and is
// stored as text to be converted, whatever the label says.
const std::set<std::pair<std::string, std::string>> kLabelOnly = {
    {"de_pocketsphinx-cmu", "base_language_model.txt.gz"},
};

bool endsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

TEST(ShippedCatalogTest, OffersEveryTableLocaleButEnglish) {
  std::set<std::string> tags;
  for (const CatalogEntry& e : shipped().entries) tags.insert(e.tag);
  std::set<std::string> expected;
  for (const auto& [tag, profile] : kProfileOfTag) expected.insert(tag);
  EXPECT_EQ(tags, expected);  // en-US is Debian's package
}

TEST(ShippedCatalogTest, EveryFileIsTheTablesFile) {
  const std::vector<Row> table = readTable();
  const Catalog catalog = shipped();
  ASSERT_FALSE(catalog.entries.empty());
  for (const CatalogEntry& entry : catalog.entries) {
    SCOPED_TRACE(entry.tag);
    const auto profile = kProfileOfTag.find(entry.tag);
    if (profile == kProfileOfTag.end()) {
      ADD_FAILURE() << "no profile of the table vouches for " << entry.tag;
      continue;
    }
    std::vector<const Row*> rows;
    for (const Row& r : table)
      if (r.profile == profile->second + "_pocketsphinx-cmu") rows.push_back(&r);
    ASSERT_FALSE(rows.empty());

    // The catalog's downloads are the profile's rows, in order, exactly.
    std::size_t next = 0;
    for (const CatalogFile& file : entry.files) {
      const std::vector<CatalogPart> downloads = downloadsOf(file);
      EXPECT_EQ(file.parts.size() > 1, downloads.size() > 1);
      for (const CatalogPart& d : downloads) {
        ASSERT_LT(next, rows.size()) << "more downloads than the table lists";
        const Row& row = *rows[next++];
        SCOPED_TRACE(row.file);
        EXPECT_EQ(d.url, row.url);
        EXPECT_EQ(d.sha256, row.sha256);
        EXPECT_EQ(d.size, std::optional<std::uint64_t>(row.bytes));
        // Compressed downloads are stored decompressed under the download's
        // name without ".gz", the name the table gives (labels aside).
        std::string base = row.file;
        if (const std::size_t p = base.find(".gz.part-"); p != std::string::npos)
          base.resize(p + 3);
        if (endsWith(base, ".gz")) {
          EXPECT_EQ(file.decompress, Decompression::gzip);
          const std::string stored = base.substr(0, base.size() - 3);
          EXPECT_EQ(file.path, stored);
          if (!row.fileName.empty() && !kLabelOnly.count({row.profile, base}))
            EXPECT_EQ(row.fileName, stored) << "the table names the file otherwise";
        } else {
          EXPECT_EQ(file.decompress, Decompression::none);
          EXPECT_EQ(file.path, row.file);
        }
        EXPECT_FALSE(file.unpack);
      }
    }
    EXPECT_EQ(next, rows.size()) << "the table lists files the catalog lacks";

    // What the engine is given: never a compressed file.
    EXPECT_EQ(entry.acousticModel, "acoustic_model");
    EXPECT_EQ(entry.dictionary, "base_dictionary.txt");
    EXPECT_EQ(entry.languageModel, "base_language_model.txt");
    bool dictionary = false, languageModel = false;
    for (const CatalogFile& file : entry.files) {
      dictionary = dictionary || file.path == entry.dictionary;
      languageModel = languageModel || file.path == entry.languageModel;
    }
    EXPECT_TRUE(dictionary && languageModel);
  }
}

std::vector<std::vector<std::string>> readTsv(const char* path, std::size_t columns) {
  std::string text;
  EXPECT_EQ(files::readFile(path, text), 0) << path;
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells = cellsOf(line);
    EXPECT_EQ(cells.size(), columns) << line;
    if (cells.size() == columns) rows.push_back(std::move(cells));
  }
  return rows;
}

// The three multilingual models, each with the five files the Whisper
// engine reads, as the table recorded them from a download.
TEST(ShippedCatalogTest, WhisperModelsAreTheTablesFiles) {
  const auto rows = readTsv(CLIPWRIGHT_WHISPER_TABLE, 6);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"model", "repo", "revision", "file", "bytes", "sha256"}));
  const Catalog catalog = shipped();
  std::vector<std::string> names;
  for (const CatalogEntry& e : catalog.whisperModels) names.push_back(e.tag);
  EXPECT_EQ(names, (std::vector<std::string>{"whisper-tiny", "whisper-base", "whisper-small"}));

  std::size_t next = 1;
  for (const CatalogEntry& entry : catalog.whisperModels) {
    SCOPED_TRACE(entry.tag);
    EXPECT_EQ(entry.engine, ModelEngine::kWhisper);
    EXPECT_EQ(entry.repo, "openai/" + entry.tag);
    EXPECT_EQ(entry.revision, "main");
    std::set<std::string> paths;
    for (const CatalogFile& file : entry.files) {
      ASSERT_LT(next, rows.size()) << "more files than the table lists";
      const std::vector<std::string>& row = rows[next++];
      SCOPED_TRACE(row[3]);
      EXPECT_EQ(row[0], entry.tag);
      EXPECT_EQ(row[1], entry.repo);
      EXPECT_EQ(row[2].size(), 40u) << "the commit the files were taken from";
      EXPECT_EQ(file.path, row[3]);
      EXPECT_EQ(file.size, std::optional<std::uint64_t>(std::stoull(row[4])));
      EXPECT_EQ(file.sha256, row[5]);
      EXPECT_TRUE(file.url.empty()) << "fetched from the hub, wherever HF_ENDPOINT points";
      paths.insert(file.path);
    }
    EXPECT_EQ(paths, (std::set<std::string>{"config.json", "generation_config.json", "vocab.json",
                                            "added_tokens.json", "model.safetensors"}));
  }
  EXPECT_EQ(next, rows.size()) << "the table lists files the catalog lacks";
}

TEST(ShippedCatalogTest, RussianLanguageModelComesInFiveParts) {
  const Catalog catalog = shipped();
  const CatalogEntry* ru = catalog.find("ru-RU");
  ASSERT_NE(ru, nullptr);
  const CatalogFile* lm = nullptr;
  for (const CatalogFile& f : ru->files)
    if (f.path == "base_language_model.txt") lm = &f;
  ASSERT_NE(lm, nullptr);
  ASSERT_EQ(lm->parts.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_TRUE(endsWith(lm->parts[i].url, ".part-0" + std::to_string(i))) << lm->parts[i].url;
}

}  // namespace
}  // namespace clipwright::linux_platform
