/*
 * Takes a snapshot of the running processes by walking the numeric directories of /proc and
 * parsing a few files in each. A process can vanish between any two reads, so a missing or cut-off
 * file leads to a skipped or partly filled entry, not to an error. Only a failure to list /proc
 * itself makes the scan start over.
 */
#include "tests/support/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <tuple>

#include "platform/base/fd.h"
#include "platform/base/fd_io.h"

namespace clipwright::testing {

namespace {

// The whole of a /proc file; empty when the process went meanwhile.
std::string readProcFile(const std::string& path) {
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes;
  if (fd) std::ignore = base::readAll(fd.get(), bytes);  // what came before a failure counts
  return bytes;
}

std::vector<std::string> nulSeparated(const std::string& bytes) {
  // The NUL after the last string adds no empty part: "a\0b\0" gives "a" and "b". Empty arguments
  // in between are kept.
  std::vector<std::string> parts;
  std::istringstream in(bytes);
  for (std::string part; std::getline(in, part, '\0');) parts.push_back(part);
  return parts;
}

// Fills in `entry` from /proc/<pid>; false for a zombie or a process gone.
bool read(pid_t pid, ProcessEntry& entry) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = readProcFile(dir + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' ends
  // it. From "42 (a) b) S 7 ..." the text after it is "S 7 ...", giving state S and parent 7.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  rest >> state >> entry.parent;
  if (!rest || state == 'Z' || state == 'X') return false;
  entry.pid = pid;
  char exe[4096];
  // readlink writes no terminating NUL, hence the explicit length. If the link can't be read,
  // `exe` stays empty and the entry still counts.
  const ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe);
  if (n > 0) entry.exe.assign(exe, static_cast<std::size_t>(n));
  entry.argv = nulSeparated(readProcFile(dir + "/cmdline"));
  entry.environment = nulSeparated(readProcFile(dir + "/environ"));
  // An empty command line, as kernel threads have, leaves the process out.
  return !entry.argv.empty();
}

}  // namespace

bool ProcessEntry::has(const std::string& variable) const {
  return std::find(environment.begin(), environment.end(), variable) != environment.end();
}

std::vector<ProcessEntry> liveProcesses() {
  for (int attempt = 0;; ++attempt) {
    std::vector<ProcessEntry> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    int error = 0;
    for (;;) {
      // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      const dirent* e = ::readdir(proc);
      if (e == nullptr) {
        error = errno;
        break;
      }
      // Names that aren't numbers, such as "self", give 0 and are skipped.
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      ProcessEntry entry;
      if (pid > 0 && read(pid, entry)) found.push_back(std::move(entry));
    }
    ::closedir(proc);
    // After 101 cut-short scans the last partial list is returned, so the loop can't run for ever.
    if (error == 0 || attempt == 100) return found;
  }
}

}  // namespace clipwright::testing
