// The model store: $XDG_DATA_HOME/clipwright-speech/models/<tag>/, one
// directory per installed model, each complete and verified (it appears by a
// single rename once everything in it is on disk). A model describes itself
// through a small manifest written into its directory before that rename, so
// an installed model stays usable when the catalog changes.
//
// Besides the models the store holds hidden entries of the installer:
// ".lock-<tag>" (flock'ed while a process installs <tag>) and
// ".partial-<tag>-XXXXXX/" (the private working directory of one install).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/assets/catalog.h"
#include "platform/linux/file_digest.h"
#include "platform/linux/model_inventory.h"

namespace clipwright::linux_platform {

inline constexpr const char* kManifestName = "clipwright-model.json";

// Where models and catalogs are found for this process.
struct ModelLocations {
  std::string storeDir;                  // …/clipwright-speech/models
  std::vector<std::string> catalogDirs;  // data directories, first wins
};

// From the environment: the store under $XDG_DATA_HOME (default
// ~/.local/share); catalogs in $XDG_DATA_HOME, then the share/ directory next
// to the executable (the catalog shipped with this binary) and, for a binary
// made by a build tree, the source tree's share/, then each of
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share). Relative values are
// ignored, as the XDG base directory rules require.
ModelLocations locationsFromEnvironment();

// The Whisper model `name` ("whisper-tiny") installed in the store, when its
// manifest is there and every file it records exists with its recorded size:
// modelDir the model's directory, the recorded digests and
// the model's stamp file. The caller fills in the tag and language.
std::optional<InstalledModel> storedWhisperModel(const std::string& storeDir,
                                                 const std::string& name);

// A model an earlier version of the tool installed (PocketSphinx's, in a
// folder named by its locale's tag, its manifest naming that tag), which
// no run reads any more: listed, so that its user can remove it.
struct EarlierModel {
  std::string tag;  // the folder's name, "de-DE"
  std::string path;
  std::optional<std::uint64_t> bytes;  // of its folder, when it could be read
};

// The store's models left by an earlier version, by tag.
std::vector<EarlierModel> earlierVersionModels(const std::string& storeDir);

// Removes the model of `tag` (a Whisper model's name or an earlier
// version's tag) from the store under the lock its installs take
// (waiting while one runs): its directory is first renamed into a fresh
// working directory (.partial-<tag>-XXXXXX), one step after which a run
// finds no model, and only then deleted there; so no run ever sees part of
// one. Working directories left by installs that died go with it. Returns
// 0, ENOENT when the store has no directory for `tag`, or an errno value. A
// deletion cut short leaves only the working directory, which the next
// install or removal removes.
int removeStoredModel(const std::string& storeDir, const std::string& tag);

// One file of a model as its manifest records it.
struct RecordedFile {
  std::string path;  // relative to the model's root
  FileDigest digest;
};

// The files of the model `entry` describes, assembled at `root`, with the
// digests their downloads were checked against (not hashed again). Returns
// 0 or an errno value (ECANCELED once `stopRequested` says so; ENOENT for a
// file missing, EIO for one of another size than the catalog's).
int engineFiles(const CatalogEntry& entry, const std::string& root,
                std::vector<RecordedFile>& recorded,
                const std::function<bool()>& stopRequested = nullptr);

// The manifest text for a model installed from `entry`, recording `files`.
std::string manifestFor(const CatalogEntry& entry, const std::vector<RecordedFile>& files);

}  // namespace clipwright::linux_platform
