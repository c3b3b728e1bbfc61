// Recognition models: which locales have one installed, which could be
// installed, and where an installed model's files are. Locale resolution and
// the recognizer ask this; the asset request comes from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace clipwright::linux_platform {

// What one file of a model held when the model was installed.
struct ModelFileDigest {
  std::string path;  // absolute
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// The Whisper model that serves one locale: the folder holding its files
// (config.json, generation_config.json, model.safetensors, vocab.json,
// added_tokens.json) and the model's language code for the locale.
struct InstalledModel {
  std::string tag;  // canonical BCP 47 tag, e.g. "en", "sr-Latn-RS"
  // The files as the catalog gives them, with absolute paths in modelDir;
  // checked before the model loads.
  std::vector<ModelFileDigest> digests = {};
  std::string modelDir = {};       // the folder holding the model's files
  std::string modelLanguage = {};  // the model's code, "en", "jw"
  // Where the stamps of the files' last hashing are kept (in the store), for
  // verifyModelFiles (platform/linux/assets/model_check.h).
  std::string stampFile = {};
};

class ModelInventory {
public:
  virtual ~ModelInventory() = default;
  // Canonical tags of every locale with a model installed or installable
  // from a catalog that could be read. Never fails.
  virtual std::vector<std::string> knownTags() = 0;
  // The error of a catalog that could not be read, if one could not: a tag
  // missing from knownTags() might have been listed there.
  virtual std::optional<Error> catalogFailure() { return std::nullopt; }
  // The installed model for a canonical tag, if there is one.
  virtual std::optional<InstalledModel> installed(const std::string& tag) = 0;
  // A request that installs the models of `tags` not yet installed (each
  // once), or nullptr when nothing is missing. Tags are canonical.
  virtual std::shared_ptr<AssetInstallationRequest> requestFor(
      const std::vector<std::string>& tags) = 0;
  // Stops every install of this inventory's requests: each ends at its next
  // check (well within a second) in an error, after removing its working
  // directory; installs asked for later stop at once. Returns once none is
  // running, true, or after a bounded wait (250 ms), false. Thread-safe; for
  // the end of the process on a signal. An inventory that never installs has
  // nothing to stop.
  virtual bool abortInstallations() { return true; }
};

// The models installed on this machine (in the store, the hub client's
// cache or the folder CLIPWRIGHT_SPEECH_MODEL names) and in the catalogs,
// from the environment's locations.
std::unique_ptr<ModelInventory> makeModelInventory();
}  // namespace clipwright::linux_platform
