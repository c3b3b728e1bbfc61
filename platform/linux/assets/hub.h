// The model hub's side of a Whisper model: where its files are fetched
// from, and where the hub's own client keeps the files it fetched, which the
// tool uses in place and never writes.
#pragma once

#include <optional>
#include <string>

#include "platform/linux/assets/catalog.h"

namespace clipwright::linux_platform {

// The URL of `path` at `revision` of the hub repository `repo`, as the
// hub's client builds it: <endpoint>/<repo>/resolve/<revision>/<path>, the
// endpoint being $HF_ENDPOINT (without trailing slashes) or
// https://huggingface.co.
std::string hubFileUrl(const std::string& repo, const std::string& revision,
                       const std::string& path);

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
