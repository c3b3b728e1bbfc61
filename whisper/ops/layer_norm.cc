/*
 * Normalises rows in blocks of up to 64, reading a whole row for its mean and variance before
 * writing any of it, which is what lets y be x.
 */
#include "whisper/ops/layer_norm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace whisper::ops {

void layerNorm(const float* x, int rows, int width, const float* gamma, const float* beta, float* y,
               float epsilon, ThreadPool* pool) {
  constexpr int kRows = 64;
  forBlocks(pool, blocksOf(rows, kRows), static_cast<std::int64_t>(rows) * width * 4,
            [&](int block, int) {
              const int end = std::min(rows, (block + 1) * kRows);
              for (int r = block * kRows; r < end; ++r) {
                const float* in = x + static_cast<long>(r) * width;
                float* out = y + static_cast<long>(r) * width;
                // Summed in double, so that rounding does not build up over a wide row.
                double sum = 0;
                for (int i = 0; i < width; ++i) sum += in[i];
                const double mean = sum / width;
                double squares = 0;
                for (int i = 0; i < width; ++i) squares += (in[i] - mean) * (in[i] - mean);
                // Epsilon keeps a constant row finite: its squares are 0, each in[i] - shift is 0,
                // and the output is just beta.
                const float scale = static_cast<float>(1.0 / std::sqrt(squares / width + epsilon));
                const float shift = static_cast<float>(mean);
                for (int i = 0; i < width; ++i)
                  out[i] = (in[i] - shift) * scale * gamma[i] + beta[i];
              }
            });
}

}  // namespace whisper::ops
