// Layer normalisation over each row: (x - mean) / sqrt(var + eps) * gamma + beta.
#pragma once

#include "whisper/parallel.h"

namespace whisper::ops {

inline constexpr float kLayerNormEpsilon = 1e-5f;

// y may be x. Runs on `pool` when given, a block of rows at a time.
void layerNorm(const float* x, int rows, int width, const float* gamma, const float* beta, float* y,
               float epsilon = kLayerNormEpsilon, ThreadPool* pool = nullptr);

}  // namespace whisper::ops
