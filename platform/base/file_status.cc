/*
 * Maps the results of stat and lstat to a FileKind; the two lookups differ only in whether a link
 * is followed.
 */
#include "platform/base/file_status.h"

#include <sys/stat.h>

namespace clipwright::base {

namespace {
FileKind kindOf(int result, const struct stat& st) {
  // Comes first because the mode means something only after a successful call.
  if (result != 0) return FileKind::missing;
  if (S_ISREG(st.st_mode)) return FileKind::file;
  if (S_ISDIR(st.st_mode)) return FileKind::directory;
  return FileKind::other;
}
}  // namespace

FileKind fileKind(const std::string& path) {
  struct stat st {};
  return kindOf(::stat(path.c_str(), &st), st);
}

FileKind entryKind(const std::string& path) {
  struct stat st {};
  return kindOf(::lstat(path.c_str(), &st), st);
}

// Directories and devices also get the size stat reports, so callers check the kind first if it
// matters.
std::optional<std::uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace clipwright::base
