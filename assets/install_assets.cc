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
    bool slept = true;
    try {
      co_await platform.sleepUntil(ContinuousClock::now() + kAssetPollInterval);
    } catch (...) {
      slept = false;
    }
    // A sleep cancelled under way: the next test ends the poller. One that
    // failed for any other reason (no timer could be made) ends it now, as
    // cycling without a sleep would flood the output and never let the
    // installation run. The installation goes on either way.
    if (!slept && !(co_await isCancelled())) co_return;
  }
}

}  // namespace clipwright
