// Installs catalogued models into the store, blocking the calling thread.
// A model is either absent from the store or complete and verified: it is
// assembled in a private directory inside the store (same file system),
// checked against the catalog, flushed to disk and renamed into place while
// the installing process holds that tag's lock. Two processes installing the
// same model therefore never collide; the second finds it installed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/linux/assets/catalog.h"
#include "platform/platform.h"

namespace clipwright::linux_platform {

struct InstallerOptions {
  // A transfer that stays below 1 byte/s for this long is abandoned.
  std::chrono::seconds stallTimeout{30};
  std::chrono::seconds connectTimeout{30};
  long maxRedirects = 5;
};

// Installs the models of `entries` not yet in `storeDir`, one after the
// other. `progress` rises from its current value towards 1.0 as bytes arrive
// (over the bytes expected for all of them; unpacking is the last part of
// each model), never goes backwards, and is 1.0 only once every model is
// installed. Throws an Error (kAssetDomain) at the first failure, leaving no
// partial model for that tag.
void installModels(const std::string& storeDir, const std::vector<CatalogEntry>& entries,
                   const InstallerOptions& options, Progress& progress);

}  // namespace clipwright::linux_platform
