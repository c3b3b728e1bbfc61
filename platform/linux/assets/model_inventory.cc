/*
 * Answers which speech model serves a language tag, where its files lie, and how to install it
 * when it is absent. A ModelChoice names either a catalogued model or a folder, and
 * WhisperInventory resolves it: a named model is looked for in the store, then in the hub cache,
 * while a folder is recognised by the digest of its config.json. Catalogs and the folder's result
 * are loaded on first use and then kept. Models found in the cache or a folder carry the expected
 * digests and a stamp file path, which verifyModelFiles needs later.
 */
#include "platform/linux/model_inventory.h"

#include <stdlib.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cstdlib>

#include "platform/base/file_status.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/hub.h"
#include "platform/linux/assets/inventory.h"
#include "platform/linux/assets/model_check.h"
#include "platform/linux/file_digest.h"
#include "whisper/languages.h"

namespace clipwright::linux_platform {

namespace {
// One install, run on a worker thread. It must be owned by a shared_ptr, because
// downloadAndInstall calls shared_from_this, and that reference keeps the members alive for the
// worker even if the caller drops the request.
class InstallRequest final : public AssetInstallationRequest,
                             public std::enable_shared_from_this<InstallRequest> {
public:
  InstallRequest(std::string storeDir, std::vector<CatalogEntry> entries, InstallerOptions options,
                 std::shared_ptr<InstallAbort> abort)
      : storeDir_(std::move(storeDir)),
        entries_(std::move(entries)),
        options_(options),
        abort_(std::move(abort)) {}

  Async<void> downloadAndInstall() override {
    // The worker keeps the request alive; the main thread only waits.
    co_await runOnThread(co_await asio::this_coro::executor, [self = shared_from_this()] {
      installModels(self->storeDir_, self->entries_, self->options_, self->progress_,
                    self->abort_.get());
    });
  }
  const Progress& progress() const override { return progress_; }

private:
  // These members are constant after construction, so the worker can read them without a lock;
  // progress_ changes while the worker runs and is read through progress().
  const std::string storeDir_;
  const std::vector<CatalogEntry> entries_;
  const InstallerOptions options_;
  const std::shared_ptr<InstallAbort> abort_;
  Progress progress_;
};

// The inventory's options, the catalogs read once when first needed, and
// the abort shared with its install requests.
class InstallingInventory : public ModelInventory {
public:
  // Acts on the one InstallAbort that this inventory hands to its requests, so it reaches them
  // together.
  bool abortInstallations() override { return abort_->abort(std::chrono::milliseconds(250)); }

protected:
  explicit InstallingInventory(InventoryOptions options) : options_(std::move(options)) {}

  const ReadableCatalogs& catalogs() {
    // An inventory that is never asked for a catalog reads none. The returned reference is valid
    // as long as the inventory is.
    if (!loaded_) {
      loaded_ = true;
      catalogs_ = loadReadableCatalogs(options_.locations.catalogDirs);
    }
    return catalogs_;
  }
  const Catalog& catalog() { return catalogs().catalog; }

  InventoryOptions options_;
  // Shared with the requests, which may outlive the inventory.
  const std::shared_ptr<InstallAbort> abort_ = std::make_shared<InstallAbort>();

private:
  bool loaded_ = false;
  ReadableCatalogs catalogs_;
};

// The model's language for a canonical tag: its language subtag's, when the
// Whisper models know that language.
std::optional<std::string> whisperLanguageOf(const std::string& tag) {
  // "en-US" gives "en"; a tag without a hyphen is taken whole, since substr accepts npos as the
  // length.
  const std::string language = tag.substr(0, tag.find('-'));
  const std::optional<std::string_view> code = whisper::modelLanguageFor(language);
  if (!code) return std::nullopt;
  return std::string(*code);
}

// Serves every known language from the one chosen model: the tag decides whether there is an
// answer and what modelLanguage is set to, while the choice decides the files.
class WhisperInventory final : public InstallingInventory {
public:
  explicit WhisperInventory(InventoryOptions options) : InstallingInventory(std::move(options)) {}

  std::vector<std::string> knownTags() override {
    if (failure()) return {};
    std::vector<std::string> tags;
    for (const whisper::Language& language : whisper::languages())
      tags.emplace_back(language.bcp47);
    // unique drops only equal neighbours, so the sort has to come first for languages that share a
    // bcp47 tag to yield one entry.
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
  }

  std::optional<Error> catalogFailure() override {
    // A failure that blocks the chosen model comes first; otherwise a catalog problem is reported
    // even though the model itself may be usable.
    if (const std::optional<Error> f = failure()) return f;
    return catalogs().failure;
  }

  std::optional<InstalledModel> installed(const std::string& tag) override {
    const std::optional<std::string> language = whisperLanguageOf(tag);
    if (!language) return std::nullopt;
    std::optional<FoundWhisperModel> found = find();
    if (!found) return std::nullopt;
    // find() returns by value, so moving out of it leaves the cached folder result intact. The tag
    // then becomes the one asked for.
    InstalledModel model = std::move(found->model);
    model.tag = tag;
    model.modelLanguage = *language;
    return model;
  }

  std::shared_ptr<AssetInstallationRequest> requestFor(
      const std::vector<std::string>& tags) override {
    // A null result means there is nothing to request: the choice is unusable or a folder, no
    // catalog offers the model, no tag has a known language, or the model is already there. One
    // known language among the tags is enough.
    if (failure() || !options_.choice.folder.empty()) return nullptr;
    const CatalogEntry* entry = catalog().findWhisper(options_.choice.name);
    if (!entry) return nullptr;
    bool wanted = false;
    for (const std::string& tag : tags) wanted = wanted || whisperLanguageOf(tag).has_value();
    if (!wanted || find()) return nullptr;
    return std::make_shared<InstallRequest>(
        options_.locations.storeDir, std::vector<CatalogEntry>{*entry}, options_.installer, abort_);
  }

private:
  // Why no locale can be served: a value of the variable that names
  // nothing, a folder without a catalogued model, a size no catalog lists
  // and no store holds.
  std::optional<Error> failure() {
    // The order matters: modelChoice leaves the name empty for an invalid value and for a folder,
    // so both must be settled before the name is looked up.
    if (options_.choice.invalid) return options_.choice.invalid;
    if (!options_.choice.folder.empty()) return folder().failure;
    if (!catalog().findWhisper(options_.choice.name) &&
        !storedWhisperModel(options_.locations.storeDir, options_.choice.name)) {
      // The catalog that failed may be the one that lists this model, so its error is given in
      // place of "no catalog offers it".
      if (catalogs().failure) return catalogs().failure;
      return Error(kAssetDomain, kModelChoice,
                   "cannot use the " + options_.choice.name + " model: no catalog offers it");
    }
    return std::nullopt;
  }

  const FolderModel& folder() {
    // Kept after the first call, because folderModel reads and hashes config.json. A later change
    // to the folder goes unnoticed by this inventory.
    if (!folder_)
      folder_ = folderModel(options_.choice.folder, catalog(), options_.locations.storeDir);
    return *folder_;
  }

  std::optional<FoundWhisperModel> find() {
    if (!options_.choice.folder.empty()) return folder().found;
    if (const CatalogEntry* entry = catalog().findWhisper(options_.choice.name))
      return findWhisperModel(options_, *entry);
    // No catalog lists it any more: a model installed earlier still serves.
    if (auto stored = storedWhisperModel(options_.locations.storeDir, options_.choice.name))
      return FoundWhisperModel{options_.choice.name, WhisperLocation::store, std::move(*stored)};
    return std::nullopt;
  }

  std::optional<FolderModel> folder_;
};

// The folder's SHA-256 of `path`, when it can be read.
std::optional<std::string> sha256Of(const std::string& path) {
  FileDigest digest;
  if (digestFile(path, digest) != 0) return std::nullopt;
  return digest.sha256;
}

// Builds the list that verifyModelFiles checks. The file paths are joined to dir, so dir should be
// absolute: readStamps drops a stamp whose path does not start with a slash.
InstalledModel modelIn(const std::string& dir, const CatalogEntry& entry,
                       const std::string& storeDir) {
  InstalledModel model;
  model.modelDir = dir;
  model.stampFile = stampFileFor(storeDir, dir);
  for (const CatalogFile& file : entry.files)
    model.digests.push_back(
        ModelFileDigest{dir + "/" + file.path, file.size.value_or(0), file.sha256});
  return model;
}
}  // namespace

// Ends in a name, a folder or an error, clearing the name in the last two cases. A null or empty
// value keeps the default choice.
ModelChoice modelChoice(const char* value) {
  ModelChoice choice;
  const std::string v = value ? value : "";
  if (v.empty()) return choice;
  // The three sizes are tested before the file system, so "small" means whisper-small even when a
  // folder of that name exists; "./small" reaches the folder test.
  if (v == "tiny" || v == "base" || v == "small") {
    choice.name = "whisper-" + v;
    return choice;
  }
  if (base::fileKind(v) == base::FileKind::directory) {
    // realpath allocates its result, which is freed once copied; on failure it is null, the given
    // spelling is used, and freeing null does nothing. A resolved path also leads to one stamp
    // file however the folder is spelled, since stampFileFor hashes the text.
    char* real = ::realpath(v.c_str(), nullptr);
    choice.name.clear();
    choice.folder = real ? real : v;
    std::free(real);
    return choice;
  }
  choice.name.clear();
  choice.invalid =
      Error(kAssetDomain, kModelChoice,
            "CLIPWRIGHT_SPEECH_MODEL is \"" + v + "\": it must be tiny, base, small or a folder");
  return choice;
}

ModelChoice modelChoiceFromEnvironment() {
  return modelChoice(std::getenv("CLIPWRIGHT_SPEECH_MODEL"));
}

std::optional<FoundWhisperModel> findWhisperModel(const InventoryOptions& options,
                                                  const CatalogEntry& entry) {
  // The store wins when both places hold the model.
  if (auto stored = storedWhisperModel(options.locations.storeDir, entry.tag))
    return FoundWhisperModel{entry.tag, WhisperLocation::store, std::move(*stored)};
  // A cached model is used where it lies; only its stamp file belongs under the store.
  if (auto snapshot = hubSnapshot(options.hubCache, entry))
    return FoundWhisperModel{entry.tag, WhisperLocation::hubCache,
                             modelIn(*snapshot, entry, options.locations.storeDir)};
  return std::nullopt;
}

FolderModel folderModel(const std::string& folder, const Catalog& catalog,
                        const std::string& storeDir) {
  const std::string context =
      "cannot use the folder \"" + folder + "\" that CLIPWRIGHT_SPEECH_MODEL names: ";
  const std::string config = folder + "/config.json";
  const std::optional<std::string> sha = sha256Of(config);
  if (!sha)
    return {std::nullopt, Error(kAssetDomain, kModelChoice,
                                context + "\"" + config + "\" is missing or unreadable")};
  std::string names;
  // The first entry whose config.json digest equals the folder's wins and gives the model its
  // name. The other files are not opened here; a wrong one shows up in verifyModelFiles.
  for (const CatalogEntry& entry : catalog.whisperModels) {
    for (const CatalogFile& file : entry.files)
      if (file.path == "config.json" && file.sha256 == *sha)
        return {
            FoundWhisperModel{entry.tag, WhisperLocation::folder, modelIn(folder, entry, storeDir)},
            std::nullopt};
    // Collects the tags for the error text, as in "whisper-tiny, whisper-base".
    names += (names.empty() ? "" : ", ") + entry.tag;
  }
  return {std::nullopt,
          Error(kAssetDomain, kModelChoice,
                context + "its config.json is that of no catalogued model (" +
                    (names.empty() ? std::string("none is catalogued") : names) + ")")};
}

std::unique_ptr<ModelInventory> makeModelInventory(InventoryOptions options) {
  return std::make_unique<WhisperInventory>(std::move(options));
}

std::unique_ptr<ModelInventory> makeModelInventory() {
  return makeModelInventory(InventoryOptions{
      locationsFromEnvironment(), {}, modelChoiceFromEnvironment(), hubCacheFromEnvironment()});
}

}  // namespace clipwright::linux_platform
