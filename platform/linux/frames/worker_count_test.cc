// The worker count rule and its environment variable.
#include "platform/linux/frames/worker_count.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/error.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform::speech {
namespace {

// Checks by table how workerCount combines CPUs, quota, memory and audio length, and which strings
// workersFromEnvironment accepts. Each table loop uses EXPECT checks under a SCOPED_TRACE, so one
// bad row is named and the rest still run. The test of systemWorkerLimits reads the machine it
// runs on, so it checks lower bounds instead of exact values.
constexpr std::uint64_t kMiB = 1ull << 20;

TEST(WorkerCount, SmallestOfCpusQuotaDurationAndMemory) {
  struct Row {
    const char* name;
    WorkerLimits limits;
    double seconds;
    unsigned count;
  };
  // The smallest bound wins, but never below 1. By length, 30.01 s gives 1 + ceil(30.01 / 15) = 4,
  // while 0 and NaN give 1. By memory, 192 MiB and one byte gives 3 at 64 MiB each.
  const Row rows[] = {
      {"one CPU", {1, std::nullopt, std::nullopt}, 3600, 1},
      {"CPUs bound a long file", {15, std::nullopt, std::nullopt}, 3600, 15},
      {"a quota below the CPUs", {15, 4u, std::nullopt}, 3600, 4},
      {"a quota above the CPUs", {2, 8u, std::nullopt}, 3600, 2},
      {"a 10-s clip: 1 + ceil(10 / 15)", {15, std::nullopt, std::nullopt}, 10, 2},
      {"exactly 15 s", {15, std::nullopt, std::nullopt}, 15, 2},
      {"just over 30 s", {15, std::nullopt, std::nullopt}, 30.01, 4},
      {"no length known", {15, std::nullopt, std::nullopt}, 0, 1},
      {"a length that is not a number", {15, std::nullopt, std::nullopt}, std::nan(""), 1},
      {"memory for three", {15, std::nullopt, 3 * 64 * kMiB + 1}, 3600, 3},
      {"memory for none still gets one", {15, std::nullopt, 10 * kMiB}, 3600, 1},
      {"more CPUs than the cap", {500, std::nullopt, std::nullopt}, 1e7, kMaxWorkers},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(workerCount(row.limits, row.seconds), row.count);
  }
}

TEST(WorkerCount, TheSystemsLimitsAreSane) {
  const WorkerLimits limits = systemWorkerLimits();
  EXPECT_GE(limits.cpus, 1u);
  if (limits.cpuQuota) EXPECT_GE(*limits.cpuQuota, 1u);
  // ASSERT, not EXPECT: it leaves the test before the next line dereferences an empty optional.
  ASSERT_TRUE(limits.memAvailable) << "no MemAvailable in /proc/meminfo";
  EXPECT_GT(*limits.memAvailable, 0u);
}

TEST(WorkerCount, EnvironmentVariable) {
  // A null pointer yields no count and no error, unlike the empty string below, which throws.
  EXPECT_EQ(workersFromEnvironment(nullptr), std::nullopt);
  struct Row {
    const char* value;
    std::optional<unsigned> count;  // none: an error
  };
  // Leading zeros are read as decimal, so "08" is 8. The last value exceeds even 64 bits and must
  // be an error, not wrap into range.
  const Row rows[] = {
      {"1", 1u},
      {"4", 4u},
      {"64", 64u},
      {"08", 8u},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"65", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"1e3", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("\"") + row.value + "\"");
    if (row.count) {
      EXPECT_EQ(workersFromEnvironment(row.value), row.count);
      continue;
    }
    try {
      workersFromEnvironment(row.value);
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), kSpeechDomain);
      EXPECT_EQ(error.code(), kBadWorkerCount);
      // rfind from position 0 matches only a prefix, so text may follow it.
      EXPECT_EQ(error.localizedDescription().rfind(
                    "CLIPWRIGHT_SPEECH_WORKERS must be a whole number from 1 to 64", 0),
                0u);
    }
  }
  // A value that would not make a valid event is not quoted.
  try {
    workersFromEnvironment("\xff\x01");
    ADD_FAILURE() << "accepted";
  } catch (const Error& error) {
    // Compared whole, so anything appended to the message fails.
    EXPECT_EQ(error.localizedDescription(),
              "CLIPWRIGHT_SPEECH_WORKERS must be a whole number from 1 to 64");
  }
}

}  // namespace
}  // namespace clipwright::linux_platform::speech
