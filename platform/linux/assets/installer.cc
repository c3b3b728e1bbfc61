#include "platform/linux/assets/installer.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "platform/base/scope_exit.h"
#include "platform/linux/assets/download.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/install_errors.h"
#include "platform/linux/assets/progress_meter.h"
#include "platform/linux/assets/staging.h"
#include "platform/linux/assets/store.h"

namespace clipwright::linux_platform {

bool InstallAbort::abort(std::chrono::milliseconds wait) {
  requested_.store(true, std::memory_order_release);
  std::unique_lock lock(mutex_);
  // True when no install is running, at once if none was; false when one is still running after
  // `wait`. The request stands either way.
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
  // Notified with the mutex held, so the waiting abort() cannot return, and its caller cannot
  // destroy the owner, before the notification is done.
  if (--owner_->running_ == 0) owner_->idle_.notify_all();
}

std::uint64_t installNeed(const CatalogEntry& entry, std::uint64_t heldBytes) {
  std::uint64_t need = 0;
  for (const CatalogFile& file : entry.files) need += file.size.value_or(0);
  return need > heldBytes ? need - heldBytes : 0;
}

std::string sizeText(std::uint64_t bytes, Rounding rounding) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const std::uint64_t unit = bytes < 1000000 ? 1000 : 1000000;
  const char* name = unit == 1000 ? " kB" : " MB";
  // Tenths below ten units, so that small figures still tell apart.
  const std::uint64_t step = bytes < 10 * unit ? unit / 10 : unit;
  const std::uint64_t steps = rounding == Rounding::up     ? (bytes + step - 1) / step
                              : rounding == Rounding::down ? bytes / step
                                                           : (bytes + step / 2) / step;
  if (step == unit) return std::to_string(steps) + name;
  return std::to_string(steps / 10) + "." + std::to_string(steps % 10) + name;
}

namespace {

// Where the downloads of `tag` are kept until its install succeeds, so that
// one cut short is resumed by the next install.
std::string resumeDirectory(const std::string& storeDir, const std::string& tag) {
  return storeDir + "/.resume-" + tag;
}

// The name of the `slot`th file of an entry in its resume directory: a
// changed catalog (another checksum) never resumes an older file.
std::string resumeName(std::size_t slot, const CatalogFile& file) {
  return std::to_string(slot) + "-" + file.sha256;
}

// Removes what the resume directory holds besides `keep` and their state.
void removeOtherPartials(const std::string& dir, const std::set<std::string>& keep) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string state = downloadStatePath("");
      const bool isState = name.size() > state.size() &&
                           name.compare(name.size() - state.size(), state.size(), state) == 0;
      const std::string data = isState ? name.substr(0, name.size() - state.size()) : name;
      if (!keep.count(data)) names.push_back(name);
    }
    ::closedir(d);
  }
  for (const std::string& name : names) files::removeTree(dir + "/" + name);
}

std::optional<std::uint64_t> statvfsFreeBytes(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return std::uint64_t(st.f_bavail) * std::uint64_t(st.f_frsize);
}

DownloadSettings downloadSettings(const InstallerOptions& options) {
  DownloadSettings s;
  s.hub = hubEnvironment();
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
  // Another process was quicker.
  if (storedWhisperModel(storeDir, tag)) return;
  const DownloadSettings settings = downloadSettings(options);
  if (settings.hub.offline)
    throw Error(kAssetDomain, kDownloadOffline,
                "cannot install the " + tag +
                    " model: it is not installed, and HF_HUB_OFFLINE forbids downloading it");

  // What earlier attempts left to resume, and nothing else.
  const std::string resumeDir = resumeDirectory(storeDir, tag);
  std::set<std::string> names;
  std::uint64_t held = 0;
  for (std::size_t slot = 0; slot < entry.files.size(); ++slot) {
    names.insert(resumeName(slot, entry.files[slot]));
    held += resumableBytes(resumeDir + "/" + resumeName(slot, entry.files[slot]));
  }
  removeOtherPartials(resumeDir, names);

  // Room for the whole install, before any byte of it is written.
  const std::uint64_t need = installNeed(entry, held);
  const auto available =
      options.freeSpace ? options.freeSpace(storeDir) : statvfsFreeBytes(storeDir);
  if (available && need > *available) {
    std::string needs = sizeText(need), free = sizeText(*available);
    if (needs == free)
      needs = sizeText(need, Rounding::up), free = sizeText(*available, Rounding::down);
    throw Error(kAssetDomain, kNotEnoughSpace,
                "not enough space for the " + tag + " model: it needs " + needs + ", " + free +
                    (*available == 1 ? " is" : " are") + " free");
  }

  StagingDirectory staging(storeDir, tag);
  checkInstall(tag, files::makeDirectories(resumeDir));
  // Kept after a failure only while it holds something to resume.
  const base::ScopeExit dropEmpty([&resumeDir] { ::rmdir(resumeDir.c_str()); });
  // Every download first: a wrong or missing one fails the install before
  // any file is placed. Each is fetched into the resume directory and moved
  // into the working directory once verified.
  std::vector<std::string> fetched;
  for (std::size_t slot = 0; slot < entry.files.size(); ++slot) {
    const DownloadObserver observer{
        [&, slot](std::uint64_t bytes) { meter.expect(model, slot, bytes); },
        [&, slot](std::uint64_t bytes) { meter.received(model, slot, bytes); }, stopRequested};
    CatalogFile file = entry.files[slot];
    file.url = hubFileUrl(settings.hub, entry.repo, file.path);
    const std::string partial = resumeDir + "/" + resumeName(slot, file);
    download(tag, file, partial, settings, observer);
    fetched.push_back(staging.downloadPath(slot));
    if (::rename(partial.c_str(), fetched.back().c_str()) != 0) failInstall(tag, errno);
  }
  files::removeTree(resumeDir);
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    staging.placeFile(fetched[i], entry.files[i].path);
    meter.finishing(model, i, 1.0);
    if (stopRequested()) failAborted(tag);
  }
  staging.commit(entry, stopRequested);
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
  // `stopRequested` must be callable here, since installOne() calls it without testing for an
  // empty function. An exception from one model ends the loop: earlier models stay committed and
  // later ones are not tried.
  ProgressMeter meter(progress, entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    installOne(storeDir, entries[i], options, meter, i, stopRequested);
    // Also reached when the model was already in the store, so its share of the progress is still
    // completed.
    meter.complete(i);
  }
  meter.finish();
}

}  // namespace clipwright::linux_platform
