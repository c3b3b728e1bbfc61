/*
 * Creates, reads, measures, removes and flushes files and trees with direct system calls,
 * returning 0 or an error code instead of throwing. The tree walks keep their own list of pending
 * work rather than recursing, and open entries without following links. Writing a file and
 * flushing its directory are separate calls, so a caller that needs the name itself to last must
 * make both.
 */
#include "platform/linux/assets/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/fd_io.h"
#include "platform/base/regular_file.h"
#include "platform/error.h"

namespace clipwright::linux_platform::files {

std::string systemMessage(int error) {
  if (error == kNotRegularFile) return "not a regular file";
  return clipwright::systemMessage(error);
}

int readFile(const std::string& path, std::string& contents, std::size_t maxBytes) {
  base::Fd fd;
  // When the open fails, `contents` keeps what it held; it is cleared only once there is a file to
  // read.
  if (const int error = base::openRegularFile(path, fd)) return error;
  contents.clear();
  return base::readAll(fd.get(), contents, maxBytes);
}

int makeDirectories(const std::string& path) {
  if (path.empty()) return ENOENT;
  std::size_t pos = 0;
  for (;;) {
    // The search starts after the previous slash, so a leading one yields no empty prefix: "/a/b"
    // makes "/a", then "/a/b". At the end `pos` is npos and the prefix is the whole path.
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    if (pos == std::string::npos) break;
  }
  // EEXIST is accepted above even where a plain file has the name, so the last component is
  // checked here.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

namespace {
// Removes every entry of the directory `fd` but its non-empty
// subdirectories, whose names it adds to `pending`. The first errno, or 0.
int removeEntries(int fd, std::vector<std::string>& pending) {
  // fdopendir() takes over the descriptor it is given and closedir() closes it, so the stream gets
  // a duplicate and the caller's `fd` stays usable.
  base::Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return errno;
  DIR* dir = ::fdopendir(copy.get());
  if (!dir) return errno;
  copy.release();                                     // the stream owns it now
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the type of an entry. A link counts as a non-directory, so
    // the link is unlinked and not its target.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(name, isDir);
  }
  ::closedir(dir);
  int error = 0;
  // Entries are removed only after the listing is complete, since changing a directory while
  // reading it can make readdir() miss some.
  for (const auto& [name, isDir] : entries) {
    if (::unlinkat(fd, name.c_str(), isDir ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) continue;
    // A directory that still has contents is work for later, not an error; only the first real
    // error is kept and the rest are still tried.
    if (isDir && (errno == ENOTEMPTY || errno == EEXIST))
      pending.push_back(name);
    else if (!error)
      error = errno;
  }
  return error;
}
}  // namespace

// Iterative, holding two descriptors at most and going back up through
// "..", so that neither the depth of the tree nor PATH_MAX limits it.
int removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  struct Level {
    std::string name;  // in the level above
    std::vector<std::string> pending;
  };
  // The path from the root down to the open directory; `fd` is the directory of the last level.
  // For root/a/b the levels are root, a and b; once b is empty, the walk reopens a, removes b from
  // it and drops the level.
  std::vector<Level> levels(1);
  int error = removeEntries(fd.get(), levels.back().pending);
  for (;;) {
    Level& level = levels.back();
    if (!level.pending.empty()) {
      std::string name = std::move(level.pending.back());
      // Taken off the list before the open, so a directory that cannot be opened is skipped and
      // not tried for ever.
      level.pending.pop_back();
      base::Fd child(
          ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (!error) error = errno;
        continue;
      }
      fd = std::move(child);
      levels.push_back(Level{std::move(name), {}});
      const int e = removeEntries(fd.get(), levels.back().pending);
      if (!error) error = e;
      continue;
    }
    if (levels.size() == 1) break;
    base::Fd parent(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return errno;
    fd = std::move(parent);
    // `fd` must already be the parent here, because the name is relative to it. `level` is still
    // valid, as it is popped only afterwards.
    if (::unlinkat(fd.get(), level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !error)
      error = errno;
    levels.pop_back();
  }
  fd.close();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !error) error = errno;
  return error;
}

int treeBytes(const std::string& path, std::uint64_t& bytes) {
  bytes = 0;
  struct stat st {};
  // stat() follows a link given as `path` itself, while symlink_status() below does not follow
  // those inside the tree.
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISREG(st.st_mode)) bytes = std::uint64_t(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (!error && fs::is_regular_file(status)) bytes += it->file_size(error);
  }
  return error.value();
}

int writeFileSynced(const std::string& path, const std::string& contents) {
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return errno;
  if (const int e = base::writeAll(fd.get(), contents)) return e;
  const int r = ::fsync(fd.get()) == 0 ? 0 : errno;
  // Closed explicitly because close() can report an error too; one from fsync() takes precedence.
  const int closed = fd.close();
  return r ? r : closed;
}

namespace {

// Flushes the open file `fd` of `size` bytes: all of it is queued for
// writing at once, then waited for a few MiB at a time, so that a stop
// request is seen between the waits; the last fsync adds what is left (the
// metadata, the device's cache).
int syncFile(int fd, off_t size, const std::function<bool()>& stopRequested) {
  constexpr off_t kStep = off_t{4} << 20;
  // A length of 0 means up to the end of the file. Where the call is not supported, or the file
  // has 4 MiB or less, fsync() does all the work.
  if (size > kStep && ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0) {
    // A file of 10 MiB is waited for at 0, 4 and 8 MiB, with the stop request asked before each.
    for (off_t at = 0; at < size; at += kStep) {
      if (stopRequested && stopRequested()) return ECANCELED;
      const unsigned flags =
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
      if (::sync_file_range(fd, at, kStep, flags) != 0) break;  // fsync says why
    }
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

struct EntryNames {
  int error = 0;
  std::vector<std::string> names;  // without "." and ".."
};

EntryNames entryNames(int fd) {
  EntryNames out;
  // Duplicated for the same reason as in removeEntries(): syncTree() still has to fsync the
  // descriptor it passed.
  base::Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  DIR* dir = copy ? ::fdopendir(copy.get()) : nullptr;
  if (!dir) {
    out.error = errno;
    return out;
  }
  copy.release();  // the stream owns it now
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.names.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

int syncTree(const std::string& root, const std::function<bool()>& stopRequested) {
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    if (stopRequested && stopRequested()) return ECANCELED;
    const std::string path = std::move(pending.back());
    pending.pop_back();
    // Nothing but files and directories is opened at all; O_NOFOLLOW and the
    // second look catch an entry replaced in between.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ELOOP;
    // O_NONBLOCK keeps the open from waiting for a writer should a FIFO have taken the entry's
    // place.
    const base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno;
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
      const EntryNames entries = entryNames(fd.get());
      if (entries.error) return entries.error;
      // The children are queued and the directory is flushed at once, before them; success is
      // returned only when the list is empty.
      for (const std::string& name : entries.names) pending.push_back(path + "/" + name);
      if (::fsync(fd.get()) != 0) return errno;
    } else if (S_ISREG(st.st_mode)) {
      if (const int e = syncFile(fd.get(), st.st_size, stopRequested)) return e;
    } else {
      return ELOOP;
    }
  }
  return 0;
}

int syncDirectory(const std::string& path) {
  // The entries of a directory are data of their own: flushing a new file does not by itself make
  // its name last.
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace clipwright::linux_platform::files
