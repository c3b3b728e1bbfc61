// GELU in its exact form, x * Phi(x) = 0.5 x (1 + erf(x / sqrt 2)), as the
// reference model computes it (not the tanh approximation).
#pragma once

#include <cstddef>

#include "whisper/parallel.h"

namespace whisper::ops {

// Runs on `pool` when given, in blocks of kGeluBlock values (a multiple of
// any vector width, so that each value takes the same path as in one call).
inline constexpr size_t kGeluBlock = 1 << 14;
void gelu(float* x, size_t n, ThreadPool* pool = nullptr);

// gelu() of one block, on the calling thread.
void geluBlock(float* x, size_t n);

}  // namespace whisper::ops
