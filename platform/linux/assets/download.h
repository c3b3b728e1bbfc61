// One catalogued file fetched over HTTP or HTTPS (libcurl) into a new file:
// redirects followed up to a limit, the body stored as sent, its length and
// SHA-256 checked against the catalog. The transfer never writes past a
// catalogued size, nor fills the file system.
// A failure leaves the partly written file to the caller's working directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/linux/assets/catalog.h"

namespace clipwright::linux_platform {

struct DownloadSettings {
  std::chrono::seconds connectTimeout{30};
  long maxRedirects = 5;
  // A transfer slower than `stallBytesPerSecond` for `stallTimeout` is
  // abandoned as stalled.
  long stallBytesPerSecond = 1024;
  std::chrono::seconds stallTimeout{60};
  // For a file without a catalogued size: a declared length larger than the
  // free space is refused before anything is written, and the transfer
  // stops before it would leave less than this free.
  std::uint64_t freeSpaceMargin = std::uint64_t{64} << 20;
};

// Called on the downloading thread.
struct DownloadObserver {
  // The server's declared length, for a file without a catalogued size.
  std::function<void(std::uint64_t bytes)> announced;
  // Bytes just written to the file.
  std::function<void(std::uint64_t bytes)> received;
  // Asked at every callback and at least every 100 ms; true ends the
  // transfer in an Error (kInstallAborted).
  std::function<bool()> stopRequested;
};

// Fetches `file` of the `tag` model into `path`, which must not exist yet.
// Throws an Error (kAssetDomain): kDownloadFailed for the server or the
// network, kDownloadCorrupt for bytes other than the catalogued ones,
// kInstallFailed for the file system, kInstallAborted when stopped.
void download(const std::string& tag, const CatalogFile& file, const std::string& path,
              const DownloadSettings& settings, const DownloadObserver& observer);

}  // namespace clipwright::linux_platform
