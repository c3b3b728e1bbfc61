// Helper processes the tool starts and waits for: started with posix_spawn
// into a clean state (nothing of the tool's descriptors, signal handlers or
// mask), waited for on a pidfd so that a stop request is seen while the
// helper works, and always reaped by their owner. Also the one place that
// says in words how a process ended.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace clipwright::linux_platform {

// "exit status 1", "Segmentation fault", "Killed": how a process ended, as
// waitpid reported it.
inline std::string describeStatus(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return name ? name : "signal " + std::to_string(WTERMSIG(status));
  }
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// One helper process, owned from its start until it is reaped. The child
// gets /dev/null on 0, 1 and 2 and no other descriptor, every signal at its
// default disposition, an empty signal mask, and a process group of its
// own, so that a signal sent to the tool's group (Ctrl-C) is the tool's to
// answer. It is started from the calling thread: a child that sets
// PR_SET_PDEATHSIG dies when that thread ends.
class ChildProcess {
public:
  // Starts argv[0] (a path, not searched for) with `argv` and this
  // process's environment. startError() says whether that worked.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Kills and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // 0, or the errno value of the step that failed to start the child (or
  // to open its pidfd; the child is then already killed and reaped).
  int startError() const { return startError_; }
  pid_t pid() const { return pid_; }

  struct Ended {
    enum class How {
      exited,      // it ended on its own; `status` as waitpid reported it
      aborted,     // stopRequested() said so: it was killed and reaped
      waitFailed,  // waiting failed with `error`; it was killed and reaped
    };
    How how = How::exited;
    int status = 0;
    int error = 0;
  };

  // Waits until the child ends and reaps it. `stopRequested`, when given, is
  // asked at least every `interval`; once it says true the child is killed
  // and reaped at once.
  Ended wait(const std::function<bool()>& stopRequested,
             std::chrono::milliseconds interval = std::chrono::milliseconds(50));

private:
  void killAndReap();

  pid_t pid_ = -1;  // -1 once reaped, or when it never started
  int pidfd_ = -1;  // -1 once closed
  int startError_ = 0;
};

}  // namespace clipwright::linux_platform
