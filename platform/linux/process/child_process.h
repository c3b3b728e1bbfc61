// Child processes of the tool: started with posix_spawn into a clean state
// (nothing of the tool's descriptors, signal handlers or mask), waited for
// on a pidfd so that a stop request is seen while the child works, killed
// and reaped by their owner. Also the one place that says in words how a
// process ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace clipwright::linux_platform {

// "exit status 1", "Segmentation fault", "Killed": how a process ended, as
// waitpid reported it.
std::string describeStatus(int status);

class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess() { kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path, not searched for) with `argv` and the tool's
  // environment. The child gets /dev/null on 0, 1 and 2 and no other
  // descriptor, every signal at its default disposition, an empty signal
  // mask, and a process group of its own, so that a signal sent to the
  // tool's group (Ctrl-C) is the tool's alone to answer. It is started from
  // the calling thread: a child that sets PR_SET_PDEATHSIG dies when that
  // thread ends. Returns 0, or the errno value of the step that failed
  // (opening its pidfd too; the child is then killed and reaped).
  [[nodiscard]] int start(const std::vector<std::string>& argv);

  bool running() const { return pid_ > 0; }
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

  // Blocks the calling thread (a worker's, never the main executor's) until
  // the child ends, and reaps it. `stopRequested`, when given, is asked at
  // least every `interval`; once it says true the child is killed and
  // reaped at once.
  Ended wait(const std::function<bool()>& stopRequested,
             std::chrono::milliseconds interval = std::chrono::milliseconds(50));

  // Kills the child if it still runs, and reaps it: waits only for a child
  // it has just killed.
  void kill();

private:
  pid_t pid_ = -1;  // -1: never started, or reaped
  int pidfd_ = -1;  // -1: none, or closed
};

}  // namespace clipwright::linux_platform
