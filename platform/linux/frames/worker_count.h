// How many recognizer workers one pass gets, and what the machine allows: the
// tool sizes a pass by it, the recognizer its workers and their threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace clipwright::linux_platform::speech {

// The environment variable that sets the count, overriding the rule below.
inline constexpr const char* kWorkersVariable = "CLIPWRIGHT_SPEECH_WORKERS";
inline constexpr unsigned kMaxWorkers = 64;

// What the machine allows this process.
struct WorkerLimits {
  unsigned cpus = 1;                          // sched_getaffinity
  std::optional<unsigned> cpuQuota;           // cgroup cpu.max, in whole CPUs (rounded up)
  std::optional<std::uint64_t> memAvailable;  // /proc/meminfo MemAvailable, bytes
};

// The limits of this process, read from the system.
WorkerLimits systemWorkerLimits();

// /proc/meminfo's MemAvailable in bytes, when it can be read.
std::optional<std::uint64_t> memAvailable();
// Whether the available memory holds one more worker (or cannot be read).
bool memoryForAnotherWorker();

// The smallest of: the CPUs, the CPU quota, 1 + ceil(duration / 15 s) (a
// worker per 15-s stretch is all a short file can use), and the
// workers that the available memory holds; never below 1.
unsigned workerCount(const WorkerLimits& limits, double durationSeconds);

// The count `CLIPWRIGHT_SPEECH_WORKERS` asks for: none when unset; throws an
// Error (speech domain) unless it is a whole number from 1 to kMaxWorkers.
std::optional<unsigned> workersFromEnvironment(const char* value);

}  // namespace clipwright::linux_platform::speech
