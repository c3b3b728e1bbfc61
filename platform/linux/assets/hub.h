// Where the model hub's own client keeps the files it fetched, which the
// tool uses in place and never writes. (Where they are fetched from is
// hubFileUrl, download.h.)
#pragma once

#include <optional>
#include <string>

#include "platform/linux/assets/catalog.h"

namespace clipwright::linux_platform {

// The hub client's cache: $HF_HUB_CACHE, else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub. Relative
// values are ignored.
std::string hubCacheFromEnvironment();

// The snapshot folder of `entry`'s repository in the hub cache `cacheDir`
// (<cache>/models--<owner>--<name>/snapshots/<commit>) whose files all exist
// (often as links into ../../blobs/) with the sizes the catalog gives: the
// one refs/<revision> names first, then any other, in name order. Nothing
// in the cache is written.
std::optional<std::string> hubSnapshot(const std::string& cacheDir, const CatalogEntry& entry);

}  // namespace clipwright::linux_platform
