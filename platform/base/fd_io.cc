#include "platform/base/fd_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace clipwright::base {

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int readUpTo(int fd, void* data, std::size_t size, std::size_t& count) {
  count = 0;
  while (count < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(data) + count, size - count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    count += static_cast<std::size_t>(n);
  }
  return 0;
}

int readAll(int fd, std::string& contents, std::size_t maxBytes) {
  char buffer[65536];
  for (std::size_t read = 0; read < maxBytes;) {
    const std::size_t want = std::min(sizeof buffer, maxBytes - read);
    std::size_t got = 0;
    const int error = readUpTo(fd, buffer, want, got);
    contents.append(buffer, got);
    read += got;
    if (error) return error;
    if (got < want) break;
  }
  return 0;
}

}  // namespace clipwright::base
