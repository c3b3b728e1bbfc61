#include "platform/linux/standard_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace clipwright::linux_platform {

namespace {
// How often a line that waits for room in a pipe looks again: the pipe says
// it is writable as soon as any room is free, not when enough is.
constexpr int kRoomPollMs = 10;
}  // namespace

LineWriter::LineWriter(int fd, int interruptions, base::Fd owned, bool socket)
    : fd_(fd), interruptions_(interruptions), owned_(std::move(owned)), socket_(socket) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size > 0) capacity_ = static_cast<std::size_t>(size);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  blocking_ = !socket && flags >= 0 && !(flags & O_NONBLOCK);
}

std::unique_ptr<LineWriter> LineWriter::shared(int fd, int interruptions) {
  struct stat status {};
  if (::fstat(fd, &status) == 0) {
    if (S_ISSOCK(status.st_mode))
      return std::unique_ptr<LineWriter>(new LineWriter(fd, interruptions, base::Fd(), true));
    if (S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(fd))) {
      // A new open file description: O_NONBLOCK on it is the writer's alone.
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      base::Fd own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (own) {
        const int ownFd = own.get();
        return std::unique_ptr<LineWriter>(
            new LineWriter(ownFd, interruptions, std::move(own), false));
      }
    }
  }
  return std::make_unique<LineWriter>(fd, interruptions);
}

// Waits until the descriptor takes more (or, for a line waiting for room,
// until it is time to look again), until it breaks, or until the process is
// asked to end, which wins over the other two.
LineWriter::Ready LineWriter::await(bool forRoom) {
  for (;;) {
    pollfd fds[2] = {{fd_, static_cast<short>(forRoom ? 0 : POLLOUT), 0},
                     {interruptions_, POLLIN, 0}};
    const int n = ::poll(fds, 2, forRoom ? kRoomPollMs : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::broken;
    if (fds[1].revents != 0) return Ready::interrupted;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Ready::broken;
    return Ready::yes;
  }
}

// Whether a line not yet begun may be: one that the pipe could hold whole
// waits until the pipe has room for all of it. PIPE_BUF bytes or fewer go
// whole or not at all anyway; more than the pipe holds can only go in parts.
bool LineWriter::roomFor(std::size_t size) const {
  if (capacity_ == 0 || size <= PIPE_BUF || size > capacity_) return true;
  int unread = 0;
  if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread < 0) return true;
  return capacity_ - std::min(capacity_, static_cast<std::size_t>(unread)) >= size;
}

// One write that never blocks: what it wrote, or -1 with errno (EAGAIN when
// the descriptor takes nothing now).
long LineWriter::put(std::string_view bytes) {
  if (socket_) return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (blocking_) {
    pollfd p{fd_, POLLOUT, 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0) return -1;
    if (n == 0 || !(p.revents & POLLOUT)) {
      errno = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? EPIPE : EAGAIN;
      return -1;
    }
    if (capacity_ > 0) bytes = bytes.substr(0, PIPE_BUF);
  }
  return ::write(fd_, bytes.data(), bytes.size());
}

Written LineWriter::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (failed_) return Written::dropped;
  const bool wait = waiting_.load();
  bool begun = false;
  while (!line.empty()) {
    if (!begun && !roomFor(line.size())) {
      if (!wait) return Written::dropped;
      const Ready ready = await(true);
      if (ready == Ready::interrupted) return Written::interrupted;
      if (ready == Ready::broken) {
        failed_ = true;
        return Written::dropped;
      }
      continue;
    }
    const long n = put(line);
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      begun = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Given up with a part of the line out, the writing ends: nothing
      // may follow that part.
      if (!wait) {
        failed_ = begun;
        return Written::dropped;
      }
      const Ready ready = await(false);
      if (ready == Ready::yes) continue;
      if (ready == Ready::interrupted) {
        failed_ = begun;
        return Written::interrupted;
      }
    }
    failed_ = true;  // closed, broken or full for good
    return Written::dropped;
  }
  return Written::whole;
}

}  // namespace clipwright::linux_platform
