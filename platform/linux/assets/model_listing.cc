/*
 * Takes the tags from the inventory and finds for each the first source that has it: store,
 * Debian's model, then catalog. The catalogs are also read here directly, because download sizes
 * need the entries themselves and the inventory hands out only tags and installed models. Sizes
 * are reported whole or not at all.
 */
#include "platform/linux/assets/model_listing.h"

#include "platform/linux/assets/files.h"
#include "platform/linux/assets/store.h"

namespace clipwright::linux_platform {

namespace {

// One path that cannot be measured voids the sum, so a partial total is not passed off as the
// size.
std::optional<std::uint64_t> bytesOf(const std::vector<std::string>& paths) {
  std::uint64_t total = 0;
  for (const std::string& path : paths) {
    std::uint64_t bytes = 0;
    if (files::treeBytes(path, bytes) != 0) return std::nullopt;
    total += bytes;
  }
  return total;
}

// Parts of 100 bytes and of unknown size give no value, rather than 100.
std::optional<std::uint64_t> downloadBytes(const CatalogEntry& entry) {
  std::uint64_t total = 0;
  for (const CatalogFile& file : entry.files)
    for (const CatalogPart& part : downloadsOf(file)) {
      if (!part.size) return std::nullopt;
      total += *part.size;
    }
  return total;
}

}  // namespace

ModelListing listModels(const InventoryOptions& options) {
  ModelListing listing;
  // The entries as the inventory merges them: the first catalog to list a
  // tag wins.
  Catalog catalog;
  for (CatalogReading& reading : readCatalogs(options.locations.catalogDirs)) {
    if (reading.failure) listing.brokenCatalogs.push_back(std::move(*reading.failure));
    for (CatalogEntry& entry : reading.catalog.entries) catalog.add(std::move(entry));
  }
  const std::unique_ptr<ModelInventory> inventory = makeModelInventory(options);
  const std::string& store = options.locations.storeDir;
  for (const std::string& tag : inventory->knownTags()) {
    ListedModel model;
    model.tag = tag;
    // Asked directly, since installed() looks in the store too and would blur the two sources.
    if (storedModel(store, tag)) {
      model.source = ModelSource::store;
      model.bytes = bytesOf({store + "/" + tag});
    } else if (const std::optional<InstalledModel> installed = inventory->installed(tag)) {
      model.source = ModelSource::system;
      model.bytes =
          bytesOf({installed->acousticModelDir, installed->languageModel, installed->dictionary});
    } else if (const CatalogEntry* entry = catalog.find(tag)) {
      // The source keeps its default, catalog, and bytes stays empty.
      model.download = downloadBytes(*entry);
    } else {
      continue;  // gone since the inventory looked
    }
    listing.models.push_back(std::move(model));
  }
  return listing;
}

}  // namespace clipwright::linux_platform
