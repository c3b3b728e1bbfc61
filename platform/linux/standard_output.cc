#include "platform/linux/standard_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace clipwright::linux_platform {

namespace {
// How often a line that waits for room in a pipe looks again: the pipe says
// it is writable as soon as any room is free, not when enough is.
constexpr int kRoomPollMs = 10;

// How often a write that may block (a terminal's, on the host's own
// description) is cut short to look for a request to end the process.
constexpr long kWriteTickNs = 50'000'000;

// The signal that cuts such a write short: delivered to the writing thread
// alone, and caught by a handler that does nothing, without SA_RESTART.
int tickSignal() { return SIGRTMIN; }

void onTick(int) {}

// Whether `fd` is the master side of a pseudo-terminal: a new open of it
// would allocate another terminal, which nobody reads.
bool isPtyMaster(int fd) {
  unsigned number = 0;
  return ::ioctl(fd, TIOCGPTN, &number) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// A new open file description of `fd` (O_NONBLOCK on it is the writer's
// alone), when one can be had of the same file: a pipe, a FIFO, a terminal
// other than a pty's master.
base::Fd reopened(int fd, const struct stat& status) {
#ifdef CLIPWRIGHT_TEST_HOOKS
  // Test builds only: the reopen fails, as it does without /proc or on a
  // terminal that belongs to another user.
  if (std::getenv("CLIPWRIGHT_SPEECH_TEST_NO_REOPEN")) return {};
#endif
  if (!S_ISFIFO(status.st_mode) && !(S_ISCHR(status.st_mode) && ::isatty(fd) && !isPtyMaster(fd)))
    return {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  base::Fd own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat again {};
  if (!own || ::fstat(own.get(), &again) != 0 || !sameFile(status, again)) return {};
  return own;
}
}  // namespace

LineWriter::LineWriter(int fd, int interruptions, base::Fd owned, bool socket)
    : fd_(fd), interruptions_(interruptions), owned_(std::move(owned)), socket_(socket) {
  struct stat status {};
  const bool known = ::fstat(fd, &status) == 0;
  if (known && S_ISFIFO(status.st_mode)) {
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size > 0) capacity_ = static_cast<std::size_t>(size);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  blocking_ = !socket && flags >= 0 && !(flags & O_NONBLOCK);
  if (blocking_ && known && S_ISCHR(status.st_mode)) {
    struct sigaction action {};
    action.sa_handler = onTick;
    sigemptyset(&action.sa_mask);
    cutShort_ = ::sigaction(tickSignal(), &action, nullptr) == 0;
  }
}

std::unique_ptr<LineWriter> LineWriter::shared(int fd, int interruptions) {
  struct stat status {};
  if (::fstat(fd, &status) == 0) {
    if (S_ISSOCK(status.st_mode))
      return std::unique_ptr<LineWriter>(new LineWriter(fd, interruptions, base::Fd(), true));
    if (base::Fd own = reopened(fd, status)) {
      const int ownFd = own.get();
      return std::unique_ptr<LineWriter>(
          new LineWriter(ownFd, interruptions, std::move(own), false));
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
    if (cutShort_) return writeCutShort(bytes);
  }
  return ::write(fd_, bytes.data(), bytes.size());
}

// A write on a blocking device that poll said takes more, though perhaps
// not all of `bytes` (a terminal blocks until it has every byte): a timer
// cuts it short every tick, so that the caller looks for an interruption
// in between. A tick before the write begins cuts it at the next one. Cut
// short with nothing written, it fails with EAGAIN. Without a timer (none
// left to the process) it is a plain write.
long LineWriter::writeCutShort(std::string_view bytes) {
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = tickSignal();
  event._sigev_un._tid = static_cast<pid_t>(::gettid());
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
    return ::write(fd_, bytes.data(), bytes.size());
  const itimerspec every{{0, kWriteTickNs}, {0, kWriteTickNs}};
  sigset_t tick, mask;
  sigemptyset(&tick);
  sigaddset(&tick, tickSignal());
  ::timer_settime(timer, 0, &every, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &tick, &mask);
  const long n = ::write(fd_, bytes.data(), bytes.size());
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::timer_delete(timer);
  errno = n < 0 && error == EINTR ? EAGAIN : error;
  return n;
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
