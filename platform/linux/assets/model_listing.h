// What a host shows its user before a run: every Whisper model the tool
// could use, where it lies and how large it is, the models an earlier
// version left in the store, and the catalogs that could not be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/assets/catalog.h"
#include "platform/linux/assets/inventory.h"
#include "platform/linux/assets/store.h"

namespace clipwright::linux_platform {

// One Whisper model: where it lies, if anywhere, and how large it is.
struct ListedWhisperModel {
  std::string name;                         // the catalog's: "whisper-tiny"
  std::optional<WhisperLocation> location;  // nullopt: can be installed
  std::string path = {};                    // the folder holding its files
  std::uint64_t bytes = 0;                  // of its files, or of its download when not found
  bool chosen = false;                      // the model CLIPWRIGHT_SPEECH_MODEL chooses
};

struct ModelListing {
  // Each catalog that exists but could not be read, in the order read.
  std::vector<CatalogError> brokenCatalogs;
  // One per catalogued Whisper model, in catalog order, where the tool would
  // take it from (the store, else the hub cache); then the chosen folder's
  // model, when it holds one.
  std::vector<ListedWhisperModel> whisper = {};
  // The store's models left by an earlier version, which runs ignore, by tag.
  std::vector<EarlierModel> earlier = {};
};

ModelListing listModels(const InventoryOptions& options);

// The listing as a person reads it on a terminal: one aligned row per model
// (name, engine, where it lies, size, path; the chosen Whisper model marked
// with "*"), then a line per catalog that could not be read.
std::string listingTable(const ModelListing& listing);

// A size as people read it: "151 MB", "64.6 MB", "835.6 kB", "1.23 GB".
std::string readableBytes(std::uint64_t bytes);

}  // namespace clipwright::linux_platform
