#include "platform/linux/model_inventory.h"

#include <sys/stat.h>

namespace clipwright::linux_platform {

namespace {
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class LocalInventory final : public ModelInventory {
public:
  std::vector<std::string> knownTags() override {
    std::vector<std::string> tags;
    if (debianEnglishModel()) tags.push_back("en-US");
    return tags;
  }
  std::optional<InstalledModel> installed(const std::string& tag) override {
    if (tag == "en-US") return debianEnglishModel();
    return std::nullopt;
  }
  std::shared_ptr<AssetInstallationRequest> requestFor(const std::vector<std::string>&) override {
    return nullptr;
  }
};
}  // namespace

std::optional<InstalledModel> debianEnglishModel() {
  const std::string base = "/usr/share/pocketsphinx/model/en-us";
  InstalledModel model{"en-US", base + "/en-us", base + "/en-us.lm.bin", base + "/cmudict-en-us.dict"};
  if (!exists(model.acousticModelDir) || !exists(model.languageModel) || !exists(model.dictionary))
    return std::nullopt;
  return model;
}

std::unique_ptr<ModelInventory> makeModelInventory() { return std::make_unique<LocalInventory>(); }

}  // namespace clipwright::linux_platform
