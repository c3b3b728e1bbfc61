/*
 * Spawns a helper and follows it until it is reaped, using a pidfd to learn that it ended and
 * waitpid to collect how. A successful start() sets the pid, and exited(), wait() and kill() each
 * reap the child and reset the pid to -1. exited() suspends a coroutine while it waits, whereas
 * wait() blocks its thread and can stop the child early through kill().
 */
#include "platform/linux/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace clipwright::linux_platform {

// Works on the raw waitpid status: 9 is a death by SIGKILL and gives "Killed", 256 gives "exit
// status 1".
std::string describeStatus(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return name ? name : "signal " + std::to_string(WTERMSIG(status));
  }
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

namespace {

// posix_spawn's attributes and file actions, destroyed however start() ends.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  // Each is set only after its init succeeded, so the destructor never touches an uninitialised
  // object.
  bool haveAttributes = false, haveActions = false;
  ~SpawnSetup() {
    if (haveAttributes) posix_spawnattr_destroy(&attributes);
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

int ChildProcess::start(const std::vector<std::string>& argv,
                        const std::vector<std::pair<int, int>>& descriptors) {
  if (pid_ > 0 || argv.empty()) return EINVAL;
  // Each descriptor is first copied above every number the child is given,
  // so that no dup2 onto one of them finds another still to be placed (and
  // none is dup2'ed onto itself, which would leave it close-on-exec).
  int above = 3;
  // Child numbers 3 and 5 make `above` 6, so the copies land on 6 or higher.
  for (const auto& [child, parent] : descriptors) above = std::max(above, child + 1);
  // The copies close when start() returns, on every path; the child holds its own by then.
  std::vector<base::Fd> copies;
  for (const auto& [child, parent] : descriptors) {
    const int copy = ::fcntl(parent, F_DUPFD_CLOEXEC, above);
    if (copy < 0) return errno;
    copies.emplace_back(copy);
  }

  SpawnSetup setup;
  if (int rc = posix_spawnattr_init(&setup.attributes)) return rc;
  setup.haveAttributes = true;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  // A signal mask and ignored signals survive exec, so both are reset here. These settings take
  // effect only through the flags set below.
  if (int rc = posix_spawnattr_setsigmask(&setup.attributes, &none)) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults)) return rc;
  if (int rc = posix_spawnattr_setpgroup(&setup.attributes, 0)) return rc;
  if (int rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK |
                                                               POSIX_SPAWN_SETSIGDEF |
                                                               POSIX_SPAWN_SETPGROUP))
    return rc;

  if (int rc = posix_spawn_file_actions_init(&setup.actions)) return rc;
  setup.haveActions = true;
  // The child runs these actions in the order added. /dev/null comes first so that a descriptor
  // given for 0, 1 or 2 replaces it, and the closing comes last because it also closes the copies
  // that dup2 reads from.
  for (int fd = 0; fd <= 2; ++fd)
    if (int rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                                  fd == 0 ? O_RDONLY : O_WRONLY, 0))
      return rc;
  for (std::size_t i = 0; i < descriptors.size(); ++i)
    if (int rc =
            posix_spawn_file_actions_adddup2(&setup.actions, copies[i].get(), descriptors[i].first))
      return rc;
  // Every descriptor of the tool is close-on-exec already; this holds even
  // for one a library opened without the flag.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, above)) return rc;

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attributes, args.data(),
                             environ))
    return rc;
  pid_ = pid;
  // Without a pidfd the exit is polled for instead (see exited()).
  pidfd_ = base::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  return 0;
}

Async<int> ChildProcess::exited(Executor ex) {
  int status = 0;
  if (pid_ <= 0) co_return status;
  if (pidfd_) {
    // The stream descriptor takes over the pidfd and closes it when the coroutine ends. A failed
    // wait can be ignored, because the waitpid loop below decides whether the child has ended.
    asio::posix::stream_descriptor exit(ex, pidfd_.release());
    std::error_code ignored;
    co_await exit.async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::redirect_error(asio::use_awaitable, ignored));
  }
  asio::steady_timer poll(ex);
  for (;;) {
    const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
    if (waited == pid_ || (waited < 0 && errno != EINTR)) break;
    // Still running: without a pidfd, or after a failed wait on it, look again every 10 ms.
    if (waited == 0) {
      poll.expires_after(std::chrono::milliseconds(10));
      std::error_code ignored;
      co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  pid_ = -1;
  co_return status;
}

ChildProcess::Ended ChildProcess::wait(const std::function<bool()>& stopRequested,
                                       std::chrono::milliseconds interval) {
  using How = Ended::How;
  if (pid_ <= 0) return {How::waitFailed, 0, ECHILD};
  // Without a pidfd the exit is looked for every interval instead.
  const int timeout = stopRequested || !pidfd_ ? static_cast<int>(interval.count()) : -1;
  for (;;) {
    // Asked before waitpid, so a stop request wins even over a child that has already ended.
    if (stopRequested && stopRequested()) {
      kill();
      return {How::aborted, 0, 0};
    }
    int status = 0;
    const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
    if (waited == pid_) {
      pid_ = -1;
      pidfd_.close();
      return {How::exited, status, 0};
    }
    if (waited < 0 && errno != EINTR) {
      // Saved first, since closing the pidfd may change errno.
      const int error = errno;
      pid_ = -1;  // reaped by someone else: nothing is left to kill
      pidfd_.close();
      return {How::waitFailed, 0, error};
    }
    // poll skips a negative descriptor, so without a pidfd this only sleeps for the interval. Its
    // result is not inspected; the next waitpid tells whether the child ended.
    pollfd exit{pidfd_ ? pidfd_.get() : -1, POLLIN, 0};
    if (::poll(&exit, 1, timeout) < 0 && errno != EINTR) {
      const int error = errno;
      kill();
      return {How::waitFailed, 0, error};
    }
  }
}

// SIGKILL cannot be caught, so the blocking waitpid needs no time limit. Clearing the pid keeps a
// later call from signalling a number the kernel may have reused; with no child, only the pidfd is
// closed.
void ChildProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  pidfd_.close();
}

}  // namespace clipwright::linux_platform
