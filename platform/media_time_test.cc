/*
 * Checks range ends through a table: each row's start and duration go through end() and then
 * seconds(), so addition, reduction and the invalid result are exercised together, and a last
 * comparison tests the sum as a rational, without rounding to double.
 */
#include "platform/media_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace clipwright {
namespace {

TEST(MediaTime, EndIsTheExactSumAcrossTimescales) {
  struct Row {
    const char* name;
    CMTime start, duration;
    double endSeconds;  // NaN: no finite end
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // In the row that reduces, big / 2 is 2^62 - 1, so the numerators add up to 2^63 - 2 over 2,
  // which becomes 2^62 - 1 over 1.
  const Row rows[] = {
      {"same timescale", CMTime::make(150, 100), CMTime::make(25, 100), 1.75},
      {"different timescales", CMTime::make(1, 3), CMTime::make(1, 6), 0.5},
      {"frames and samples", CMTime::make(123, 100), CMTime::make(8000, 16000), 1.73},
      {"negative start", CMTime::make(-625, 10000), CMTime::make(625, 10000), 0.0},
      {"large values that reduce", CMTime::make(big / 2, 2), CMTime::make(big / 2, 2),
       double(big / 2)},
      {"overflow gives no time", CMTime::make(big, 1), CMTime::make(big, 1), nan},
      {"invalid start", CMTime::invalid(), CMTime::make(1, 1), nan},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const double end = CMTimeRange{row.start, row.duration}.end().seconds();
    // NaN equals nothing, itself included, so these rows need their own test.
    if (std::isnan(row.endSeconds))
      EXPECT_TRUE(std::isnan(end)) << end;
    else
      EXPECT_DOUBLE_EQ(end, row.endSeconds);
  }
  EXPECT_EQ(CMTime::make(1, 3) + CMTime::make(1, 6), CMTime::make(1, 2));
}

}  // namespace
}  // namespace clipwright
