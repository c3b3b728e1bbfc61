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
  // One per PocketSphinx locale, in the order the tool resolves identifiers
  // against them; the store wins over Debian's model, an installed model
  // over a catalog.
  std::vector<ListedModel> models;
  // One per catalogued Whisper model, in catalog order, where the tool would
  // take it from (the store, else the hub cache); then the chosen folder's
  // model, when it holds one.
  std::vector<ListedWhisperModel> whisper = {};
};

ModelListing listModels(const InventoryOptions& options);

// The listing as a person reads it on a terminal: one aligned row per model
// (name, engine, where it lies, size; the chosen Whisper model marked with
// "*"), then a line per catalog that could not be read.
std::string listingTable(const ModelListing& listing);

// A size as people read it: "151 MB", "64.6 MB", "835.6 kB", "1.23 GB".
std::string readableBytes(std::uint64_t bytes);

}  // namespace clipwright::linux_platform
