// Installs catalogued models into the store, blocking the calling thread.
// Each file is fetched from the hub (hubFileUrl, download.h) and stored as
// downloaded.
// A model is either absent from the store or complete and verified: it is
// assembled in a private directory inside the store (same file system),
// checked against the catalog, flushed to disk and renamed into place while
// the installing process holds that tag's lock. Two processes installing the
// same model therefore never collide; the second finds it installed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/assets/catalog.h"
#include "platform/platform.h"

namespace clipwright::linux_platform {

struct InstallerOptions {
  // A transfer that stays below `stallBytesPerSecond` for `stallTimeout` is
  // abandoned.
  std::chrono::seconds stallTimeout{60};
  long stallBytesPerSecond = 1024;
  std::chrono::seconds connectTimeout{30};
  long maxRedirects = 5;
  // A file without a catalogued size stops before the store's file system
  // would have less than this free.
  std::uint64_t freeSpaceMargin = std::uint64_t{64} << 20;
  // For tests: the bytes free on the file system of the directory given,
  // in place of what statvfs says.
  std::function<std::optional<std::uint64_t>(const std::string& dir)> freeSpace;
};

// The bytes an install of `entry` writes to the store: its files, which are
// stored as downloaded (catalogued sizes; a file without one counts nothing
// here and keeps its margin while it arrives), less the partial downloads
// of an earlier attempt (`heldBytes`).
std::uint64_t installNeed(const CatalogEntry& entry, std::uint64_t heldBytes = 0);

// "967 MB", "12.3 kB", "512 bytes": decimal units, as disks are sold,
// tenths below ten of a unit.
enum class Rounding { nearest, up, down };
std::string sizeText(std::uint64_t bytes, Rounding rounding = Rounding::nearest);

// Lets another thread stop the installs that use it: each checks it a few
// milliseconds apart in every long step (transfers, flushing at commit) and
// while it waits for a tag's lock, then ends in an Error (kInstallAborted)
// after removing its working directory. Once aborted it stays aborted:
// later installs stop at once.
class InstallAbort {
public:
  // Asks every install using this to stop and waits until none is running
  // any more or `wait` has passed. True when none is running. Thread-safe.
  bool abort(std::chrono::milliseconds wait);
  bool requested() const { return requested_.load(std::memory_order_acquire); }

  // Marks one install as running for as long as it lives.
  class Running {
  public:
    explicit Running(InstallAbort* owner);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

  private:
    InstallAbort* owner_;
  };

private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

// Installs the models of `entries` not yet in `storeDir`, one after the
// other. `progress` rises from its current value towards 1.0 as bytes arrive
// (over the bytes expected for all of them; committing is the last part of
// each model), never goes backwards, and is 1.0 only once every model is
// installed. Throws an Error (kAssetDomain) at the first failure, leaving no
// partial model for that tag: kDownloadOffline under HF_HUB_OFFLINE when a
// model would need downloading, kNotEnoughSpace before anything is written
// when the store's file system has less room than installNeed(), or the
// errors of the steps. Downloads that stop part-way are kept in
// <store>/.resume-<tag>/ and resumed by the next install of that tag. `abort`, when given, can stop
// it from another thread.
void installModels(const std::string& storeDir, const std::vector<CatalogEntry>& entries,
                   const InstallerOptions& options, Progress& progress,
                   InstallAbort* abort = nullptr);

// The same, stopped when `stopRequested` says so: it is asked on the
// installing thread wherever an InstallAbort would be.
void installModels(const std::string& storeDir, const std::vector<CatalogEntry>& entries,
                   const InstallerOptions& options, Progress& progress,
                   const std::function<bool()>& stopRequested);

}  // namespace clipwright::linux_platform
