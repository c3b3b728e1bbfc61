// The shipped catalog against the table it is written from
// (data/whisper-files.tsv, by scripts/catalog): every entry is one of the
// table's models, every file its row's hub path, size and SHA-256 exactly,
// so neither a mistyped checksum nor an entry nobody can trace can land.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "platform/base/text.h"
#include "platform/linux/assets/catalog.h"
#include "platform/linux/assets/files.h"

namespace clipwright::linux_platform {
namespace {

// The tab-separated cells of one line of a table, empty ones included.
std::vector<std::string> cellsOf(const std::string& line) {
  std::vector<std::string> cells;
  for (const std::string_view cell : base::split(line, '\t')) cells.emplace_back(cell);
  return cells;
}

Catalog shipped() {
  std::string text;
  EXPECT_EQ(files::readFile(CLIPWRIGHT_SHIPPED_CATALOG, text), 0);
  return parseCatalog(text, CLIPWRIGHT_SHIPPED_CATALOG);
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

}  // namespace
}  // namespace clipwright::linux_platform
