// Layer normalisation over each row: (x - mean) / sqrt(var + eps) * gamma + beta.
#pragma once

namespace whisper::ops {

inline constexpr float kLayerNormEpsilon = 1e-5f;

// y may be x.
void layerNorm(const float* x, int rows, int width, const float* gamma, const float* beta, float* y,
               float epsilon = kLayerNormEpsilon);

}  // namespace whisper::ops
