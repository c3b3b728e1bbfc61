// The model inventory with its locations and installer settings spelled out,
// for tests and for anything that must not read the environment.
// makeModelInventory() (model_inventory.h) is this with
// locationsFromEnvironment() and default settings.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/assets/installer.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/model_inventory.h"

namespace clipwright::linux_platform {

// The Whisper model a run uses when CLIPWRIGHT_SPEECH_MODEL does not say.
inline constexpr const char* kDefaultWhisperModel = "whisper-base";

// The model chosen by CLIPWRIGHT_SPEECH_MODEL: tiny, base or small (the
// catalog's whisper-tiny, …) or the path of a folder holding one of those
// models. Unset or empty: kDefaultWhisperModel.
struct ModelChoice {
  std::string name = kDefaultWhisperModel;  // the catalog's name; empty for a folder
  std::string folder = {};                  // the folder named, as an absolute path
  // Set when the variable names nothing usable; the inventory then knows no
  // locale and gives this as its catalogFailure().
  std::optional<Error> invalid = {};
};

// The choice `value` names (the variable's value; nullptr when unset).
ModelChoice modelChoice(const char* value);
ModelChoice modelChoiceFromEnvironment();

struct InventoryOptions {
  ModelLocations locations;
  InstallerOptions installer;
  ModelChoice choice = {};
  // The hub client's cache (hubCacheFromEnvironment()); empty: none.
  std::string hubCache = {};
};

// The catalogs are read on first use. A catalog that cannot be read is left
// out of knownTags() and requestFor(); catalogFailure() gives its Error,
// every time.
//
// One model serves every locale: knownTags() lists
// the bare BCP 47 language subtag of each of its languages; installed(tag)
// and requestFor(tags) map a tag by its language subtag to the chosen model,
// found in the store, else in the hub cache (a snapshot whose files have
// the catalog's sizes, used in place), or in the chosen folder (identified
// by its config.json's SHA-256). requestFor() asks for at most one install,
// into the store. The model handed out is not yet checked: the reader calls
// verifyModelFiles (model_check.h) before reading it.
std::unique_ptr<ModelInventory> makeModelInventory(InventoryOptions options);

// Where a Whisper model was found, and its files there (tag and language
// left empty).
enum class WhisperLocation { store, hubCache, folder };
struct FoundWhisperModel {
  std::string name;  // the catalog's: "whisper-tiny"
  WhisperLocation location = WhisperLocation::store;
  InstalledModel model;
};

// The catalogued Whisper model `entry` in the store of `options`, else in
// its hub cache.
std::optional<FoundWhisperModel> findWhisperModel(const InventoryOptions& options,
                                                  const CatalogEntry& entry);

// The catalogued Whisper model in `folder`, told by its config.json; or the
// error (kAssetDomain, kModelChoice) saying why the folder holds none.
struct FolderModel {
  std::optional<FoundWhisperModel> found;
  std::optional<Error> failure;
};
FolderModel folderModel(const std::string& folder, const Catalog& catalog,
                        const std::string& storeDir);

}  // namespace clipwright::linux_platform
