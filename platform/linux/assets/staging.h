// The store's side of an install: the per-tag lock, the private working
// directory a model is assembled in, and the one rename that puts a checked
// model into place. Leftovers of installs that died are removed here too.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/base/fd.h"
#include "platform/linux/assets/catalog.h"

namespace clipwright::linux_platform {

// An exclusive flock on <store>/.lock-<tag>, held while the object lives.
class TagLock {
public:
  // Waits for the lock when `wait`, else gives up at once when it is taken.
  // While waiting, `stopRequested` is asked every 50 ms; true gives up with
  // ECANCELED.
  TagLock(const std::string& storeDir, const std::string& tag, bool wait,
          const std::function<bool()>& stopRequested = {});
  bool held() const { return bool(fd_); }
  int error() const { return error_; }  // errno when not held

private:
  base::Fd fd_;  // closing it releases the lock
  int error_ = 0;
};

// <store>/.partial-<tag>-XXXXXX/: downloads and model/ of one install, made
// on the store's file system so the finished model moves by rename. The
// directory and whatever is left in it are removed on destruction. Throws an
// Error (kAssetDomain, kInstallFailed) when the store cannot be written.
class StagingDirectory {
public:
  StagingDirectory(const std::string& storeDir, const std::string& tag);
  ~StagingDirectory();
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;

  // The working directory, as a real path (no symbolic links in it).
  const std::string& path() const { return work_; }
  // Where the model's tree is assembled (path() + "/model").
  const std::string& modelRoot() const { return root_; }
  // A fresh path for the `index`th downloaded file.
  std::string downloadPath(std::size_t index) const;
  // Moves a downloaded file to `relative` inside the model; a second file
  // at the same place is refused as unsafe (kArchiveUnsafe).
  void placeFile(const std::string& downloaded, const std::string& relative);
  // Checks the files `entry` names, writes the manifest, flushes the tree
  // and renames it to <store>/<tag>. Throws kModelIncomplete when a named
  // file is missing, kInstallAborted when `stopRequested` (asked between
  // MiBs hashed and flushed) says so before the rename.
  void commit(const CatalogEntry& entry, const std::function<bool()>& stopRequested = nullptr);

private:
  std::string storeDir_, tag_, work_, root_;
};

// Removes working directories left by installs that died. One of `heldTag`
// is stale because the caller holds that lock; one of another tag only when
// its lock can be taken now.
void removeStaleWorkingDirectories(const std::string& storeDir, const std::string& heldTag);

}  // namespace clipwright::linux_platform
