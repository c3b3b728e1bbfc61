#include "platform/base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace clipwright::base {

namespace {
int refuse(mode_t mode, mode_t* found) {
  if (found) *found = mode;
  return S_ISDIR(mode) ? EISDIR : kNotRegularFile;
}
}  // namespace

int openRegularFile(const std::string& path, Fd& fd, mode_t* found) {
  struct stat st {};
  // Without a first look (the path cannot be stat'ed), the open says why.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refuse(st.st_mode, found);
  Fd opened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened) return errno;
  if (::fstat(opened.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode, found);
  fd = std::move(opened);
  return 0;
}

}  // namespace clipwright::base
