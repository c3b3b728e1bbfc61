#include "assets/install_assets.h"

#include <cmath>

#include "output/event.h"

namespace clipwright {

Async<void> installAssets(Platform& platform, std::shared_ptr<AssetInstallationRequest> request) {
  if (!request) co_return;
  say(platform, {{"assets", 0}});
  Task<void> poller = startTask(platform.mainExecutor(), pollAssetProgress(platform, request));
  try {
    co_await request->downloadAndInstall();
  } catch (...) {
    poller.cancel();
    throw;
  }
  poller.cancel();
}

Async<void> pollAssetProgress(Platform& platform,
                              std::shared_ptr<AssetInstallationRequest> request) {
  for (;;) {
    // The test and the event run as one step on the main executor, so no
    // event can follow the cancellation.
    if (co_await isCancelled()) co_return;
    say(platform, {{"assets", std::fmin(request->progress().fractionCompleted(), 0.99)}});
    try {
      co_await sleepUntil(ContinuousClock::now() + kAssetPollInterval);
    } catch (const std::exception&) {
      // A cancelled sleep; the next test ends the poller.
    }
  }
}

}  // namespace clipwright
