/*
 * Works out how many workers the machine can carry from the CPU affinity mask, the cgroup CPU
 * quotas and the available memory. systemWorkerLimits takes a fresh reading of all three, and
 * workerCount is plain arithmetic over that reading and the audio's duration. A source that cannot
 * be read does not fail the caller: its limit stays unset, or one CPU. The count from the
 * environment is parsed on its own and not checked against these limits.
 */
#include "platform/linux/frames/worker_count.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/error.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform::speech {

namespace {

// What one worker forked from a loaded model costs beyond the shared model
// pages: about 26 MB private when measured, more at its peak.
constexpr std::uint64_t kWorkerBytes = 64ull << 20;

// The quota of the cgroup `path` (relative to the cgroup v2 root) and its
// ancestors, the tightest one.
std::optional<unsigned> cgroupQuota(std::string path) {
  std::optional<unsigned> tightest;
  for (;;) {
    std::ifstream in("/sys/fs/cgroup" + path + "/cpu.max");
    std::string quota;
    double period = 0;
    if (in >> quota >> period && quota != "max" && period > 0) {
      char* end = nullptr;
      const double q = std::strtod(quota.c_str(), &end);
      if (end != quota.c_str() && *end == '\0' && q > 0) {
        // A quota of 150000 per period of 100000 is 1.5 CPUs, rounded up to 2.
        const auto cpus = static_cast<unsigned>(std::max(1.0, std::ceil(q / period)));
        tightest = std::min(tightest.value_or(cpus), cpus);
      }
    }
    // From "/a/b" the walk reads /a/b, /a and then the root as an empty path. The path has to
    // start with a slash.
    if (path.empty() || path == "/") break;
    path.erase(path.rfind('/'));
  }
  return tightest;
}

}  // namespace

WorkerLimits systemWorkerLimits() {
  WorkerLimits limits;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    limits.cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  // The "0::" entry is the cgroup v2 one; what follows is its path from the root.
  while (std::getline(cgroups, line))
    if (line.rfind("0::", 0) == 0) limits.cpuQuota = cgroupQuota(line.substr(3));
  limits.memAvailable = memAvailable();
  return limits;
}

std::optional<std::uint64_t> memAvailable() {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kb = 0;
    if (fields >> key >> kb && key == "MemAvailable:") return kb * 1024;
  }
  return std::nullopt;
}

bool memoryForAnotherWorker() {
  const std::optional<std::uint64_t> available = memAvailable();
  // An unknown amount counts as enough, so an unreadable meminfo does not hold workers back.
  return !available || *available >= kWorkerBytes;
}

unsigned workerCount(const WorkerLimits& limits, double durationSeconds) {
  unsigned count = std::max(1u, limits.cpus);
  if (limits.cpuQuota) count = std::min(count, std::max(1u, *limits.cpuQuota));
  // 40 s makes 3 stretches, so at most 4 workers; a NaN, infinite or non-positive duration leaves
  // one.
  const double stretches = std::isfinite(durationSeconds) && durationSeconds > 0
                               ? std::ceil(durationSeconds / 15.0)
                               : 0.0;
  // Compared as doubles, so that a huge duration is capped before the cast to unsigned.
  count = static_cast<unsigned>(std::min<double>(count, 1.0 + stretches));
  // 200 MiB holds 3 workers; less than one worker's share still gives 1.
  if (limits.memAvailable)
    count = static_cast<unsigned>(std::min<std::uint64_t>(
        count, std::max<std::uint64_t>(1, *limits.memAvailable / kWorkerBytes)));
  return std::clamp(count, 1u, kMaxWorkers);
}

std::optional<unsigned> workersFromEnvironment(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string text = value;
  unsigned count = 0;
  // Three digits at most keep the sum below 1000, so it cannot overflow; "007" passes as 7.
  bool digits = !text.empty() && text.size() <= 3;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) count = count * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits || count < 1 || count > kMaxWorkers) {
    // The value is quoted only when it is short printable ASCII, so that the
    // message always makes a valid event.
    const bool printable = text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
                             return c >= 0x20 && c < 0x7f;
                           });
    throw Error(kSpeechDomain, kBadWorkerCount,
                std::string(kWorkersVariable) + " must be a whole number from 1 to " +
                    std::to_string(kMaxWorkers) + (printable ? ", not \"" + text + "\"" : ""));
  }
  return count;
}

}  // namespace clipwright::linux_platform::speech
