// The processes of the machine as /proc shows them, for tests that check
// which processes a run starts and that none outlives it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace clipwright::testing {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string exe;                       // the executable's path, when it can be read
  std::vector<std::string> argv;         // the command line
  std::vector<std::string> environment;  // "NAME=value" entries
  bool has(const std::string& variable) const;
};

// Every live process (zombies left out) as it is now. Processes come and go
// while /proc is read: one that ends meanwhile is left out, and a scan that
// /proc cuts short (ESRCH) is made again.
std::vector<ProcessEntry> liveProcesses();

}  // namespace clipwright::testing
