#include "platform/linux/assets/installer.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/assets/download.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/install_errors.h"
#include "platform/linux/assets/progress_meter.h"
#include "platform/linux/assets/staging.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/assets/unpack.h"

namespace clipwright::linux_platform {

namespace {

DownloadSettings downloadSettings(const InstallerOptions& options) {
  DownloadSettings s;
  s.connectTimeout = options.connectTimeout;
  s.maxRedirects = options.maxRedirects;
  s.stallBytesPerSecond = 1;
  s.stallTimeout = options.stallTimeout;
  return s;
}

void installOne(const std::string& storeDir, const CatalogEntry& entry,
                const InstallerOptions& options, ProgressMeter& meter, std::size_t model) {
  const std::string& tag = entry.tag;
  if (!isValidTag(tag)) failInstall(tag, EINVAL);
  checkInstall(tag, files::makeDirectories(storeDir));
  TagLock lock(storeDir, tag, true);
  if (!lock.held()) failInstall(tag, lock.error());
  if (storedModel(storeDir, tag)) return;  // another process was quicker
  removeStaleWorkingDirectories(storeDir, tag);

  StagingDirectory staging(storeDir, tag);
  const DownloadSettings settings = downloadSettings(options);
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    const DownloadObserver observer{
        [&, i](std::uint64_t bytes) { meter.expect(model, i, bytes); },
        [&, i](std::uint64_t bytes) { meter.received(model, i, bytes); }};
    download(tag, entry.files[i], staging.downloadPath(i), settings, observer);
  }
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    const CatalogFile& file = entry.files[i];
    if (file.unpack) {
      unpackArchive(tag, staging.downloadPath(i), staging.directory(file.path),
                    file.stripComponents,
                    [&](double fraction) { meter.unpacked(model, 0.9 * fraction); });
      ::unlink(staging.downloadPath(i).c_str());
    } else {
      staging.placeFile(staging.downloadPath(i), file.path);
    }
  }
  staging.commit(entry);
}

}  // namespace

void installModels(const std::string& storeDir, const std::vector<CatalogEntry>& entries,
                   const InstallerOptions& options, Progress& progress) {
  ProgressMeter meter(progress, entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    installOne(storeDir, entries[i], options, meter, i);
    meter.complete(i);
  }
  meter.finish();
}

}  // namespace clipwright::linux_platform
