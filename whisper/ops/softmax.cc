#include "whisper/ops/softmax.h"

#include <algorithm>
#include <cmath>

namespace whisper::ops {

void softmax(float* row, int n, int width) {
  float max = row[0];
  for (int i = 1; i < n; ++i) max = std::max(max, row[i]);
  float sum = 0;
  for (int i = 0; i < n; ++i) {
    row[i] = std::exp(row[i] - max);
    sum += row[i];
  }
  const float inverse = 1.0f / sum;
  for (int i = 0; i < n; ++i) row[i] *= inverse;
  std::fill(row + n, row + width, 0.0f);
}

}  // namespace whisper::ops
