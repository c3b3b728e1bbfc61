/*
 * Shifts the scores by their maximum, exponentiates them, divides by their sum and zeroes the
 * masked tail.
 */
#include "whisper/ops/softmax.h"

#include <algorithm>

#include "whisper/ops/vector_math.h"

namespace whisper::ops {

WHISPER_VECTOR_LOOP void softmax(float* row, int n, int width) {
  // Eight partial maxima and sums, so that the loops vectorise.
  constexpr int kLanes = 8;
  float maxima[kLanes];
  // Reads row[0] unconditionally, so n must be at least 1.
  std::fill(maxima, maxima + kLanes, row[0]);
  int i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) maxima[l] = std::max(maxima[l], row[i + l]);
  }
  // The leftovers go to lane 0: with n = 11, elements 8 to 10.
  for (; i < n; ++i) maxima[0] = std::max(maxima[0], row[i]);
  const float max = *std::max_element(maxima, maxima + kLanes);

  // The largest score becomes exp(0) = 1, so for finite scores the sum is at least 1.
  for (i = 0; i < n; ++i) row[i] = expNonPositive(row[i] - max);
  float sums[kLanes] = {};
  for (i = 0; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) sums[l] += row[i + l];
  }
  for (; i < n; ++i) sums[0] += row[i];
  float sum = 0;
  for (float s : sums) sum += s;
  const float inverse = 1.0f / sum;
  for (i = 0; i < n; ++i) row[i] *= inverse;
  std::fill(row + n, row + width, 0.0f);
}

}  // namespace whisper::ops
