// GELU in its exact form, x * Phi(x) = 0.5 x (1 + erf(x / sqrt 2)), as the
// reference model computes it (not the tanh approximation).
#pragma once

#include <cstddef>

namespace whisper::ops {

void gelu(float* x, size_t n);

}  // namespace whisper::ops
