#include "whisper/ops/gelu.h"

#include "whisper/ops/vector_math.h"

namespace whisper::ops {

WHISPER_VECTOR_LOOP void gelu(float* x, size_t n) {
  constexpr float kInverseSqrt2 = 0.70710678118654752f;
  for (size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * onePlusErf(x[i] * kInverseSqrt2);
}

}  // namespace whisper::ops
