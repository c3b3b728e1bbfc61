/*
 * Takes a model from downloaded files to its final folder in the store, so that the folder's name
 * appears only by rename, after the content was checked and flushed. StagingDirectory creates a
 * private working directory, placeFile() moves downloads into its model tree, and commit()
 * records, syncs and renames that tree. StagingDirectory takes no lock itself: TagLock is what
 * keeps two users of one tag apart, and removeStaleWorkingDirectories() relies on it to tell an
 * abandoned directory from one in use.
 */
#include "platform/linux/assets/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/file_status.h"
#include "platform/error.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/install_errors.h"
#include "platform/linux/assets/model_check.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform {

TagLock::TagLock(const std::string& storeDir, const std::string& tag, bool wait,
                 const std::function<bool()>& stopRequested) {
  fd_ = base::Fd(::open((storeDir + "/.lock-" + tag).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd_) {
    error_ = errno;
    return;
  }
  int r;
  for (;;) {
    // Blocks in the kernel only when there is nobody to ask about stopping; otherwise each try
    // returns at once and the loop does the waiting.
    r = ::flock(fd_.get(), LOCK_EX | (wait && !stopRequested ? 0 : LOCK_NB));
    if (r == 0 || errno == EINTR) {
      if (r == 0) break;
      continue;
    }
    if (errno != EWOULDBLOCK || !wait) break;
    // The callback is set here: a wait without one blocks in flock and does not end in
    // EWOULDBLOCK.
    if (stopRequested()) {
      errno = ECANCELED;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (r != 0) {
    // Read errno before close() can change it; the closed descriptor is what makes held() false.
    error_ = errno;
    fd_.close();
  }
}

namespace {
constexpr std::string_view kPartialPrefix = ".partial-";
constexpr std::size_t kPartialSuffix = 7;  // "-XXXXXX" from mkdtemp
}  // namespace

StagingDirectory::StagingDirectory(const std::string& storeDir, const std::string& tag)
    : storeDir_(storeDir), tag_(tag) {
  std::string work = storeDir + "/" + std::string(kPartialPrefix) + tag + "-XXXXXX";
  // mkdtemp writes the unique suffix over the X's in place, so work then holds the real name.
  if (!::mkdtemp(work.data())) failInstall(tag, errno);
  // A real path (no symbolic link on it), so that every path inside it is
  // the one written to even when the store is reached through a link.
  char* real = ::realpath(work.c_str(), nullptr);
  if (!real) {
    // The destructor does not run when a constructor throws, so the directory is removed by hand,
    // with errno saved first.
    const int e = errno;
    files::removeTree(work);
    failInstall(tag, e);
  }
  work_ = real;
  ::free(real);
  root_ = work_ + "/model";
  if (::mkdir(root_.c_str(), 0755) != 0) {
    const int e = errno;
    files::removeTree(work_);
    failInstall(tag, e);
  }
}

StagingDirectory::~StagingDirectory() { files::removeTree(work_); }

std::string StagingDirectory::downloadPath(std::size_t index) const {
  return work_ + "/download-" + std::to_string(index);
}

void StagingDirectory::placeFile(const std::string& downloaded, const std::string& relative) {
  const std::string target = root_ + "/" + relative;
  checkInstall(tag_, files::makeDirectories(target.substr(0, target.rfind('/'))));
  // rename would silently replace an existing file, so the place must be empty beforehand.
  if (base::entryKind(target) != base::FileKind::missing)
    failUnsafe(tag_, "it would hold a second file at \"" + relative + "\"");
  if (::rename(downloaded.c_str(), target.c_str()) != 0) failInstall(tag_, errno);
}

namespace {
void verifyModel(const CatalogEntry& entry, const std::string& root) {
  for (const CatalogFile& file : entry.files)
    if (base::entryKind(root + "/" + file.path) != base::FileKind::file)
      throw Error(
          kAssetDomain, kModelIncomplete,
          "the " + entry.tag + " model is incomplete: it has no file \"" + file.path + "\"");
}
}  // namespace

void StagingDirectory::commit(const CatalogEntry& entry,
                              const std::function<bool()>& stopRequested) {
  verifyModel(entry, root_);
  std::vector<RecordedFile> recorded;
  checkInstall(tag_, engineFiles(entry, root_, recorded, stopRequested));
  // The manifest goes in before the sync, so that it reaches the disk with the files it lists.
  checkInstall(tag_,
               files::writeFileSynced(root_ + "/" + kManifestName, manifestFor(entry, recorded)));
  checkInstall(tag_, files::syncTree(root_, stopRequested));
  // The last moment a stop is heeded; from here on the model goes into place.
  if (stopRequested && stopRequested()) failAborted(tag_);

  // A directory of that name without a valid manifest is an earlier
  // incomplete model: move it out of the way into the working directory.
  const std::string final = storeDir_ + "/" + tag_;
  // rename cannot replace a directory that has entries. Once moved, the old one is deleted
  // together with work_ by the destructor.
  if (base::entryKind(final) != base::FileKind::missing &&
      ::rename(final.c_str(), (work_ + "/previous").c_str()) != 0)
    failInstall(tag_, errno);
  if (::rename(root_.c_str(), final.c_str()) != 0) failInstall(tag_, errno);
  // Flushing the parent directory makes the rename itself survive a crash.
  checkInstall(tag_, files::syncDirectory(storeDir_));
  // The files were checked as they arrived and a rename keeps their
  // stamps: the first load needs no hashing of its own.
  std::vector<ModelFileDigest> digests;
  // The digests carry paths under the final folder, since root_ no longer exists after the rename.
  for (const RecordedFile& file : recorded)
    digests.push_back(
        ModelFileDigest{final + "/" + file.path, file.digest.size, file.digest.sha256});
  recordStamps(stampFileFor(storeDir_, final), digests);
}

void removeStaleWorkingDirectories(const std::string& storeDir, const std::string& heldTag) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(storeDir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      // Requires at least one character of tag, which also keeps the length computed below from
      // wrapping around.
      if (name.substr(0, kPartialPrefix.size()) == kPartialPrefix &&
          name.size() > kPartialPrefix.size() + kPartialSuffix)
        names.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    // ".partial-whisper-tiny-AbC123" has 28 characters; without the 9 in front and the 7 at the
    // end, the 12 of "whisper-tiny" remain.
    const std::string tag =
        name.substr(kPartialPrefix.size(), name.size() - kPartialPrefix.size() - kPartialSuffix);
    if (!isValidTag(tag)) continue;
    // A second flock through a new descriptor would conflict with the caller's own lock, so the
    // held tag is cleared without trying.
    if (tag == heldTag) {
      files::removeTree(storeDir + "/" + name);
    } else {
      // The lock lasts until the removal is over, so no other holder of this tag can start
      // meanwhile.
      TagLock lock(storeDir, tag, false);
      if (lock.held()) files::removeTree(storeDir + "/" + name);
    }
  }
}

}  // namespace clipwright::linux_platform
