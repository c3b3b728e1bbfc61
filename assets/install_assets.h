// Installing missing speech assets before recognition, with progress.
#pragma once

#include <chrono>
#include <memory>

#include "platform/platform.h"

namespace clipwright {

inline constexpr std::chrono::milliseconds kAssetPollInterval{300};

// With no request, returns at once and writes nothing. Otherwise writes
// {"assets":0}, starts the progress poller, awaits the installation and
// cancels the poller (without waiting for it) whether the installation
// succeeded or failed; a failure is rethrown unchanged.
Async<void> installAssets(Platform& platform, std::shared_ptr<AssetInstallationRequest> request);

// The poller: until cancelled, writes the completed fraction (capped at
// 0.99) and sleeps 0.3 s on the continuous clock from the moment the event
// has been written. A sleep that fails other than by cancellation ends it.
// Never fails.
Async<void> pollAssetProgress(Platform& platform,
                              std::shared_ptr<AssetInstallationRequest> request);

}  // namespace clipwright
