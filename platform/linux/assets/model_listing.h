// What a host shows its user before a run: every locale the tool could use,
// where its model comes from and how large it is, and the catalogs that
// could not be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/assets/catalog.h"
#include "platform/linux/assets/inventory.h"

namespace clipwright::linux_platform {

enum class ModelSource {
  store,    // installed by this tool
  system,   // Debian's model
  catalog,  // can be installed
};

struct ListedModel {
  std::string tag;
  ModelSource source = ModelSource::catalog;
  // An installed model: the bytes of its files, when they could be read.
  std::optional<std::uint64_t> bytes;
  // A catalogued one: the bytes its install downloads, when the catalog
  // gives the size of every download.
  std::optional<std::uint64_t> download;
};

struct ModelListing {
  // Each catalog that exists but could not be read, in the order read.
  std::vector<CatalogError> brokenCatalogs;
  // One per locale, in the order the tool resolves identifiers against them;
  // the store wins over Debian's model, an installed model over a catalog.
  std::vector<ListedModel> models;
};

ModelListing listModels(const InventoryOptions& options);

}  // namespace clipwright::linux_platform
