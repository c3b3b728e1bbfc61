/*
 * Gathers the known speech models with their place and size, and prints them as a text table.
 * listModels merges the catalogs, looks each model up with the inventory's own functions, then
 * adds a chosen folder and the models of an earlier version; listingTable turns the result into
 * aligned rows. The ModelListing is all that passes between the two. Broken catalogs do not stop
 * the listing: their errors travel along and are printed below the table.
 */
#include "platform/linux/assets/model_listing.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/linux/assets/store.h"

namespace clipwright::linux_platform {

ModelListing listModels(const InventoryOptions& options) {
  ModelListing listing;
  // The entries as the inventory merges them: the first catalog to list a
  // tag wins.
  Catalog catalog;
  for (CatalogReading& reading : readCatalogs(options.locations.catalogDirs)) {
    // The error and the entries of one reading are both kept, so a catalog with a failure still
    // contributes whatever entries it yielded.
    if (reading.failure) listing.brokenCatalogs.push_back(std::move(*reading.failure));
    for (CatalogEntry& entry : reading.catalog.whisperModels) catalog.add(std::move(entry));
  }
  for (const CatalogEntry& entry : catalog.whisperModels) {
    ListedWhisperModel model{entry.tag, std::nullopt};
    // With a folder chosen, no catalogued row is marked; the folder's own row below gets the mark.
    model.chosen = options.choice.folder.empty() && options.choice.name == entry.tag;
    if (const std::optional<FoundWhisperModel> found = findWhisperModel(options, entry)) {
      model.location = found->location;
      model.path = found->model.modelDir;
    }
    // This is the catalogued size, not what lies on disk; a file without a size adds nothing, so
    // the sum can be low.
    for (const CatalogFile& file : entry.files) model.bytes += file.size.value_or(0);
    listing.whisper.push_back(std::move(model));
  }
  if (!options.choice.folder.empty()) {
    const FolderModel folder =
        folderModel(options.choice.folder, catalog, options.locations.storeDir);
    // The folder's row is added to the catalogued ones, so the same model name can appear twice
    // with different places.
    if (folder.found) {
      ListedWhisperModel model{folder.found->name, WhisperLocation::folder,
                               folder.found->model.modelDir};
      for (const ModelFileDigest& d : folder.found->model.digests) model.bytes += d.size;
      model.chosen = true;
      listing.whisper.push_back(std::move(model));
    }
  }

  listing.earlier = earlierVersionModels(options.locations.storeDir);
  return listing;
}

}  // namespace clipwright::linux_platform

namespace clipwright::linux_platform {

// Units are decimal and keep about three digits: 1500 gives "1.5 kB", 45,900,000 "45.9 MB",
// 967,000,000 "967 MB" and 1,500,000,000 "1.50 GB".
std::string readableBytes(std::uint64_t bytes) {
  char text[32];
  const double b = double(bytes);
  if (bytes < 1000)
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < 1000000)
    std::snprintf(text, sizeof text, "%.1f kB", b / 1e3);
  else if (bytes < 100000000)
    std::snprintf(text, sizeof text, "%.1f MB", b / 1e6);
  else if (bytes < 1000000000)
    std::snprintf(text, sizeof text, "%.0f MB", b / 1e6);
  else
    std::snprintf(text, sizeof text, "%.2f GB", b / 1e9);
  return text;
}

namespace {

// Columns are counted in characters, not bytes: a path may hold any UTF-8.
std::size_t width(const std::string& text) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "é" is the two
  // bytes C3 A9 and has width 1.
  return std::size_t(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

const char* whereName(const std::optional<WhisperLocation>& location) {
  if (!location) return "not installed";
  switch (*location) {
    case WhisperLocation::store:
      return "installed";
    case WhisperLocation::hubCache:
      return "hub cache";
    case WhisperLocation::folder:
      break;
  }
  return "folder";
}

}  // namespace

std::string listingTable(const ModelListing& listing) {
  using Row = std::array<std::string, 5>;
  std::vector<Row> rows{{"MODEL", "ENGINE", "WHERE", "SIZE", "PATH"}};
  // A model without a location would have to be fetched, so its size reads, for example, "967 MB
  // to download".
  for (const ListedWhisperModel& m : listing.whisper)
    rows.push_back({m.name + (m.chosen ? " *" : ""), "whisper", whereName(m.location),
                    readableBytes(m.bytes) + (m.location ? "" : " to download"), m.path});
  for (const EarlierModel& m : listing.earlier)
    rows.push_back(
        {m.tag, "pocketsphinx", "earlier version", m.bytes ? readableBytes(*m.bytes) : "", m.path});
  std::array<std::size_t, 5> widths{};
  for (const Row& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  std::string text;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the widest cell plus two spaces: a cell 5 wide in a column 8 wide gets 8 - 5 + 2 =
      // 5. The last column needs no padding.
      if (i + 1 < row.size()) line += std::string(widths[i] - width(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  for (const CatalogError& broken : listing.brokenCatalogs)
    text += broken.localizedDescription() + "\n";
  return text;
}

}  // namespace clipwright::linux_platform
