// Child processes of the tool: started with posix_spawn, waited for on the
// main executor without blocking it, killed and reaped by their owner. The
// one place that starts a program and reads how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/fd.h"
#include "platform/runtime.h"

namespace clipwright::linux_platform {

// "exit status 1", "Segmentation fault", "Killed": how a process ended, as
// waitpid reported it.
std::string describeStatus(int status);

class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess() { kill(); }
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv[0]` with `argv`, the tool's environment, 0-2 on /dev/null
  // and each `{child, parent}` of `descriptors` as descriptor `child` (every
  // other descriptor of the tool is close-on-exec). The child starts with
  // no signal blocked, default dispositions and a process group of its own,
  // so that a terminal's Ctrl-C is the tool's alone to answer. Returns 0, or
  // the errno value of what failed.
  [[nodiscard]] int start(const std::vector<std::string>& argv,
                          const std::vector<std::pair<int, int>>& descriptors = {});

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

  // Waits on `ex`, without blocking it, until the process has ended; reaps
  // it and returns its wait status.
  Async<int> exited(Executor ex);

  // Kills the process if it still runs, and reaps it: waits only for a
  // process it has just killed.
  void kill();

private:
  pid_t pid_ = -1;  // -1: never started, or reaped
  base::Fd pidfd_;  // none without pidfd_open (kernels before 5.3)
};

}  // namespace clipwright::linux_platform
