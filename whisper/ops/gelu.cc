#include "whisper/ops/gelu.h"

#include <algorithm>
#include <cstdint>

#include "whisper/ops/vector_math.h"

namespace whisper::ops {

// External linkage, like the other vector loops: in an unnamed namespace
// clang-16 gave this loop other low bits (a clone not chosen the same way).
WHISPER_VECTOR_LOOP void geluBlock(float* x, size_t n) {
  constexpr float kInverseSqrt2 = 0.70710678118654752f;
  for (size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * onePlusErf(x[i] * kInverseSqrt2);
}

void gelu(float* x, size_t n, ThreadPool* pool) {
  // Its cost against a multiply-add: some twenty.
  forBlocks(pool, blocksOf(static_cast<std::int64_t>(n), kGeluBlock),
            static_cast<std::int64_t>(n) * 20, [&](int block, int) {
              const size_t first = static_cast<size_t>(block) * kGeluBlock;
              geluBlock(x + first, std::min(kGeluBlock, n - first));
            });
}

}  // namespace whisper::ops
