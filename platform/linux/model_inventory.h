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

// Which recognizer reads an installed model.
enum class ModelEngine { kPocketSphinx, kWhisper };

// The files a recognizer needs for one locale: PocketSphinx's three, or the
// folder of a Whisper model (config.json, generation_config.json,
// model.safetensors, vocab.json, added_tokens.json) with the model's language
// code for the locale.
struct InstalledModel {
  std::string tag;               // canonical BCP 47 tag, e.g. "en-US", "sr-Latn-RS"
  std::string acousticModelDir;  // -hmm
  std::string languageModel;     // -lm
  std::string dictionary;        // -dict
  // Checked before the model loads. Empty when nothing was recorded:
  // Debian's model (its package manager owns it) and models installed by a
  // version of the tool that recorded none.
  std::vector<ModelFileDigest> digests = {};
  ModelEngine engine = ModelEngine::kPocketSphinx;
  std::string modelDir = {};       // Whisper: the folder holding the model's files
  std::string modelLanguage = {};  // Whisper: the model's code, "en", "jw"
  // Whisper: where the stamps of the files' last hashing are kept (in the
  // store), for verifyModelFiles (platform/linux/assets/model_check.h); the
  // digests above are then the catalog's, with absolute paths in modelDir.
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

// Debian's en-US model from pocketsphinx-en-us, when it is installed.
std::optional<InstalledModel> debianEnglishModel();

}  // namespace clipwright::linux_platform

namespace clipwright::linux_platform {
// The models installed on this machine (Debian's en-US model, and models in
// the store) and in the catalogs, from the environment's locations. ARPA
// language models are converted at install by `languageModelConverter`
// (recognizerExecutable(), in its conversion mode).
std::unique_ptr<ModelInventory> makeModelInventory(std::string languageModelConverter);
}  // namespace clipwright::linux_platform
