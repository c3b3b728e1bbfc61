// exp and erf in forms the compiler vectorises (no calls, no branches), for
// the softmax and GELU loops over whole score rows and activations. Both are
// within a few float ulps of the library's functions (the tests bound them).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

// On x86-64 the loops over whole rows are also compiled for AVX2 and FMA
// (x86-64-v3), chosen when the process starts on a CPU that has them; other
// CPUs run the baseline's SSE2 form. The two differ in the last bits.
#if defined(__x86_64__)
#define WHISPER_VECTOR_LOOP __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define WHISPER_VECTOR_LOOP
#endif

namespace whisper::ops {

// e^x for x <= 0 (the softmax's shifted scores); x below -87 gives about
// e^-87 (1.6e-38), which the row's sum never notices.
inline float expNonPositive(float x) {
  x = std::max(x, -87.0f);
  constexpr float kLog2e = 1.44269504088896341f;
  // Nearest whole power of two: truncation of v - 0.5 rounds v <= 0 to nearest.
  const int n = static_cast<int>(x * kLog2e - 0.5f);
  const float k = static_cast<float>(n);
  // x - n ln 2 in two parts (Cody and Waite), |r| <= ln(2) / 2.
  const float r = (x - k * 0.693359375f) - k * -2.12194440e-4f;
  // Cephes' expf polynomial.
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float y = p * r * r + r + 1.0f;
  const int32_t bits = (n + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return y * scale;
}

// 1 + erf(x), from Abramowitz and Stegun's 7.1.26 for erfc (absolute error
// below 1.5e-7): for x < 0 it is erfc(-x) itself, so GELU's negative side
// keeps its small values instead of losing them to 1 - erf(|x|).
inline float onePlusErf(float x) {
  const float a = std::min(std::fabs(x), 9.0f);
  const float t = 1.0f / (1.0f + 0.3275911f * a);
  float p = 1.061405429f;
  p = p * t - 1.453152027f;
  p = p * t + 1.421413741f;
  p = p * t - 0.284496736f;
  p = p * t + 0.254829592f;
  const float erfc = p * t * expNonPositive(-a * a);
  return x < 0 ? erfc : 2.0f - erfc;
}

}  // namespace whisper::ops
