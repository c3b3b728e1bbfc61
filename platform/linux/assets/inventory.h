// The model inventory with its locations and installer settings spelled out,
// for tests and for anything that must not read the environment.
// makeModelInventory(converter) (model_inventory.h) is this with
// locationsFromEnvironment() and default settings.
#pragma once

#include <memory>

#include "platform/linux/assets/installer.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/model_inventory.h"

namespace clipwright::linux_platform {

struct InventoryOptions {
  ModelLocations locations;
  InstallerOptions installer;
  // Whether Debian's en-US model counts as installed.
  bool useDebianModel = true;
};

// The catalogs are read on first use. A catalog that cannot be read is left
// out of knownTags() and requestFor(); catalogFailure() gives its Error,
// every time.
std::unique_ptr<ModelInventory> makeModelInventory(InventoryOptions options);

}  // namespace clipwright::linux_platform
