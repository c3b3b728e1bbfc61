#include "platform/linux/assets/installer.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/assets/assemble.h"
#include "platform/linux/assets/download.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/hub.h"
#include "platform/linux/assets/install_errors.h"
#include "platform/linux/assets/model_files.h"
#include "platform/linux/assets/progress_meter.h"
#include "platform/linux/assets/staging.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/assets/unpack.h"

namespace clipwright::linux_platform {

bool InstallAbort::abort(std::chrono::milliseconds wait) {
  requested_.store(true, std::memory_order_release);
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, wait, [this] { return running_ == 0; });
}

InstallAbort::Running::Running(InstallAbort* owner) : owner_(owner) {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  ++owner_->running_;
}

InstallAbort::Running::~Running() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  if (--owner_->running_ == 0) owner_->idle_.notify_all();
}

namespace {

DownloadSettings downloadSettings(const InstallerOptions& options) {
  DownloadSettings s;
  s.connectTimeout = options.connectTimeout;
  s.maxRedirects = options.maxRedirects;
  s.stallBytesPerSecond = options.stallBytesPerSecond;
  s.stallTimeout = options.stallTimeout;
  s.freeSpaceMargin = options.freeSpaceMargin;
  return s;
}

void installOne(const std::string& storeDir, const CatalogEntry& entry,
                const InstallerOptions& options, ProgressMeter& meter, std::size_t model,
                const std::function<bool()>& stopRequested) {
  const std::string& tag = entry.tag;
  if (!isValidTag(tag)) failInstall(tag, EINVAL);
  if (stopRequested()) failAborted(tag);
  checkInstall(tag, files::makeDirectories(storeDir));
  TagLock lock(storeDir, tag, true, stopRequested);
  if (!lock.held() && lock.error() == ECANCELED) failAborted(tag);
  if (!lock.held()) failInstall(tag, lock.error());
  removeStaleWorkingDirectories(storeDir, tag);
  if (storedModel(storeDir, tag)) return;  // another process was quicker

  StagingDirectory staging(storeDir, tag);
  const DownloadSettings settings = downloadSettings(options);
  // Every download first, each part on its own: a wrong or missing one fails
  // the install before any of the longer work after them.
  std::vector<std::vector<std::string>> fetched(entry.files.size());
  std::size_t slot = 0;
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    for (const CatalogPart& part : downloadsOf(entry.files[i])) {
      const DownloadObserver observer{
          [&, slot](std::uint64_t bytes) { meter.expect(model, slot, bytes); },
          [&, slot](std::uint64_t bytes) { meter.received(model, slot, bytes); }, stopRequested};
      CatalogFile whole;
      whole.url = part.url.empty() && !entry.repo.empty()
                      ? hubFileUrl(entry.repo, entry.revision, entry.files[i].path)
                      : part.url;
      whole.sha256 = part.sha256;
      whole.size = part.size;
      fetched[i].push_back(staging.downloadPath(slot++));
      download(tag, whole, fetched[i].back(), settings, observer);
    }
  }
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    const CatalogFile& file = entry.files[i];
    std::string source = fetched[i].front();
    if (fetched[i].size() > 1) {
      source = staging.path() + "/joined-" + std::to_string(i);
      checkInstall(tag, joinParts(fetched[i], source, stopRequested));
    }
    const auto progress = [&, i](double fraction) { meter.finishing(model, i, fraction); };
    if (file.unpack) {
      UnpackOptions unpack;
      unpack.stripComponents = file.stripComponents;
      unpack.progress = progress;
      unpack.stopRequested = stopRequested;
      unpackArchive(tag, source, staging.directory(file.path), unpack);
    } else if (file.decompress == Decompression::gzip) {
      const std::string decompressed = staging.path() + "/decompressed-" + std::to_string(i);
      storeDecompressed(tag, file.path, source, decompressed, progress, stopRequested);
      staging.placeFile(decompressed, file.path);
    } else {
      staging.placeFile(source, file.path);
    }
    ::unlink(source.c_str());
    meter.finishing(model, i, 1.0);
    if (stopRequested()) failAborted(tag);
  }
  const CatalogEntry installed =
      readyForEngine(entry, staging.modelRoot(), options.languageModelConverter, stopRequested);
  meter.finishing(model, entry.files.size(), 1.0);
  if (stopRequested()) failAborted(tag);
  staging.commit(installed, stopRequested);
}

}  // namespace

void installModels(const std::string& storeDir, const std::vector<CatalogEntry>& entries,
                   const InstallerOptions& options, Progress& progress, InstallAbort* abort) {
  // Counted from before the first check, so that abort() waits for this
  // install's working directory to be gone.
  const InstallAbort::Running running(abort);
  installModels(storeDir, entries, options, progress,
                [abort] { return abort && abort->requested(); });
}

void installModels(const std::string& storeDir, const std::vector<CatalogEntry>& entries,
                   const InstallerOptions& options, Progress& progress,
                   const std::function<bool()>& stopRequested) {
  ProgressMeter meter(progress, entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    installOne(storeDir, entries[i], options, meter, i, stopRequested);
    meter.complete(i);
  }
  meter.finish();
}

}  // namespace clipwright::linux_platform
