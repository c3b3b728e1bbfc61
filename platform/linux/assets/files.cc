#include "platform/linux/assets/files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace clipwright::linux_platform::files {

std::string systemMessage(int error) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the message, maybe not into buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

int readFile(const std::string& path, std::string& contents) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  contents.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    contents.append(buffer, std::size_t(n));
  }
  ::close(fd);
  return 0;
}

int makeDirectories(const std::string& path) {
  if (path.empty()) return ENOENT;
  std::size_t pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

namespace {
int removeOne(const char* path, const struct stat*, int type, struct FTW*) {
  const int r = (type == FTW_DP) ? ::rmdir(path) : ::unlink(path);
  return (r == 0 || errno == ENOENT) ? 0 : errno;
}

int syncOne(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type != FTW_F && type != FTW_D && type != FTW_DP) return ELOOP;
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return ELOOP;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  const int r = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}
}  // namespace

int removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  const int r = ::nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  return r < 0 ? errno : r;
}

int writeFileSynced(const std::string& path, const std::string& contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return e;
    }
    done += std::size_t(n);
  }
  const int r = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && r == 0) return errno;
  return r;
}

int syncTree(const std::string& root) {
  const int r = ::nftw(root.c_str(), syncOne, 16, FTW_PHYS);
  return r < 0 ? errno : r;
}

int syncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int r = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

Kind kindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Kind::missing;
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  return Kind::other;
}

}  // namespace clipwright::linux_platform::files
