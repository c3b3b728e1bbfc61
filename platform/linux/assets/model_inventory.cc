/*
 * Answers which models exist for which tags, drawing on the store directory, Debian's en-US model
 * and the catalogs. A caller takes names from knownTags(), files ready to use from installed(),
 * and an installation of what is still absent from requestFor(). Catalogs are read on first need
 * and kept, while the store and Debian's files are looked up again for each question. Requests
 * share one abort object with the inventory that made them.
 */
#include "platform/linux/model_inventory.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <unordered_set>

#include "platform/base/file_status.h"
#include "platform/linux/assets/inventory.h"

namespace clipwright::linux_platform {

namespace {
bool exists(const std::string& path) { return base::fileKind(path) != base::FileKind::missing; }

// shared_from_this() needs a shared_ptr owner, which requestFor() provides; without one it throws
// std::bad_weak_ptr.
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
  const std::string storeDir_;
  const std::vector<CatalogEntry> entries_;
  const InstallerOptions options_;
  const std::shared_ptr<InstallAbort> abort_;
  Progress progress_;
};

class StoreInventory final : public ModelInventory {
public:
  explicit StoreInventory(InventoryOptions options) : options_(std::move(options)) {}

  std::vector<std::string> knownTags() override {
    const Catalog& c = catalog();
    std::vector<std::string> tags = storedTags(options_.locations.storeDir);
    if (options_.useDebianModel && debianEnglishModel()) tags.push_back("en-US");
    for (const CatalogEntry& e : c.entries) tags.push_back(e.tag);
    // std::unique drops only neighbouring duplicates, so the sort has to come first; a tag both
    // stored and catalogued then appears once.
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
  }

  // The store is asked first, so a stored en-US model hides Debian's.
  std::optional<InstalledModel> installed(const std::string& tag) override {
    if (auto model = storedModel(options_.locations.storeDir, tag)) return model;
    if (options_.useDebianModel && tag == "en-US") return debianEnglishModel();
    return std::nullopt;
  }

  // Tags no catalog lists, repeats and installed tags are skipped without an error: an absent
  // fr-FR given twice plus an unknown tag makes a request for one entry. When nothing is left the
  // result is null, not an empty request.
  std::shared_ptr<AssetInstallationRequest> requestFor(
      const std::vector<std::string>& tags) override {
    const Catalog& c = catalog();
    std::vector<CatalogEntry> missing;
    std::unordered_set<std::string> listed;
    for (const std::string& tag : tags) {
      const CatalogEntry* entry = c.find(tag);
      if (!entry || listed.count(tag) || installed(tag)) continue;
      listed.insert(tag);
      missing.push_back(*entry);
    }
    if (missing.empty()) return nullptr;
    return std::make_shared<InstallRequest>(options_.locations.storeDir, std::move(missing),
                                            options_.installer, abort_);
  }

  std::optional<Error> catalogFailure() override {
    // The load fills in the failure, so it has to happen before the field is read.
    catalog();
    return catalogs_.failure;
  }

  // One call covers the requests this inventory handed out, since they all hold abort_.
  bool abortInstallations() override { return abort_->abort(std::chrono::milliseconds(250)); }

private:
  // Reads the catalogs once; this inventory does not notice directories that change afterwards.
  const Catalog& catalog() {
    if (!loaded_) {
      loaded_ = true;
      catalogs_ = loadReadableCatalogs(options_.locations.catalogDirs);
    }
    return catalogs_.catalog;
  }

  InventoryOptions options_;
  // Shared with the requests, which may outlive the inventory.
  const std::shared_ptr<InstallAbort> abort_ = std::make_shared<InstallAbort>();
  bool loaded_ = false;
  ReadableCatalogs catalogs_;
};
}  // namespace

std::optional<InstalledModel> debianEnglishModel() {
  const std::string base = CLIPWRIGHT_DEBIAN_MODEL_DIR;
  InstalledModel model{"en-US", base + "/en-us", base + "/en-us.lm.bin",
                       base + "/cmudict-en-us.dict"};
  // All three paths must be there; a partly installed model counts as none.
  if (!exists(model.acousticModelDir) || !exists(model.languageModel) || !exists(model.dictionary))
    return std::nullopt;
  return model;
}

std::unique_ptr<ModelInventory> makeModelInventory(InventoryOptions options) {
  return std::make_unique<StoreInventory>(std::move(options));
}

std::unique_ptr<ModelInventory> makeModelInventory(std::string languageModelConverter) {
  InventoryOptions options{locationsFromEnvironment(), {}, true};
  options.installer.languageModelConverter = std::move(languageModelConverter);
  return makeModelInventory(std::move(options));
}

}  // namespace clipwright::linux_platform
