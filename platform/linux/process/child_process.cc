#include "platform/linux/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/scope_exit.h"

extern char** environ;

namespace clipwright::linux_platform {

std::string describeStatus(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return name ? name : "signal " + std::to_string(WTERMSIG(status));
  }
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

namespace {

// Fills in what the child is started with; 0 or the first failure.
int prepare(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes) {
  for (int fd = 0; fd <= 2; ++fd)
    if (const int e = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                       fd == 0 ? O_RDONLY : O_WRONLY, 0))
      return e;
  // Every descriptor of the tool is close-on-exec already; this holds even
  // for one a library opened without the flag.
  if (const int e = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) return e;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (const int e = posix_spawnattr_setsigdefault(&attributes, &all)) return e;
  if (const int e = posix_spawnattr_setsigmask(&attributes, &none)) return e;
  if (const int e = posix_spawnattr_setpgroup(&attributes, 0)) return e;
  return posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

}  // namespace

int ChildProcess::start(const std::vector<std::string>& argv) {
  if (pid_ > 0 || argv.empty()) return EINVAL;
  posix_spawn_file_actions_t actions;
  if (const int e = posix_spawn_file_actions_init(&actions)) return e;
  const base::ScopeExit destroyActions([&actions] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawnattr_t attributes;
  if (const int e = posix_spawnattr_init(&attributes)) return e;
  const base::ScopeExit destroyAttributes([&attributes] { posix_spawnattr_destroy(&attributes); });
  if (const int e = prepare(actions, attributes)) return e;

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (const int e =
          ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ))
    return e;
  pid_ = pid;
  // Close-on-exec, as every pidfd is. (Debian 12's <sys/pidfd.h> declares
  // pidfd_open without C linkage.)
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    const int error = errno;
    kill();
    return error;
  }
  return 0;
}

void ChildProcess::kill() {
  if (pid_ > 0) {
    // Not reaped yet, so the pid still names this child.
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

ChildProcess::Ended ChildProcess::wait(const std::function<bool()>& stopRequested,
                                       std::chrono::milliseconds interval) {
  using How = Ended::How;
  if (pid_ <= 0) return {How::waitFailed, 0, ECHILD};
  const int timeout = stopRequested ? static_cast<int>(interval.count()) : -1;
  for (;;) {
    if (stopRequested && stopRequested()) {
      kill();
      return {How::aborted, 0, 0};
    }
    pollfd exit{pidfd_, POLLIN, 0};
    const int ready = ::poll(&exit, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      const int error = errno;
      kill();
      return {How::waitFailed, 0, error};
    }
    if (ready == 0) continue;
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    const int error = errno;
    pid_ = -1;  // reaped, or by someone else: nothing is left to kill
    kill();     // closes the pidfd
    if (reaped < 0) return {How::waitFailed, 0, error};
    return {How::exited, status, 0};
  }
}

}  // namespace clipwright::linux_platform
