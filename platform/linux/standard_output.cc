#include "platform/linux/standard_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace clipwright::linux_platform {

namespace {
// Waits until `fd` takes more bytes; false when it cannot.
bool waitWritable(int fd) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;  // POLLERR and POLLHUP show in the next write
  }
}
}  // namespace

bool LineWriter::write(std::string_view bytes) {
  while (!failed_ && !bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd_)) continue;
    failed_ = true;  // closed, broken or full for good
  }
  return !failed_;
}

}  // namespace clipwright::linux_platform
