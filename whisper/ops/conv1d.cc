#include "whisper/ops/conv1d.h"

#include <algorithm>
#include <cstdint>

#include "whisper/ops/gemm.h"

namespace whisper::ops {

int conv1dLength(int length, int stride) { return (length + 2 - 3) / stride + 1; }

namespace {

// Row t holds, for each input channel i, x[t*stride + k - 1][i] at i*3 + k:
// the weight's own layout, so the product is a linear layer over it.
void im2colRow(const float* x, int length, int channelsIn, int stride, int t, float* row) {
  for (int k = 0; k < 3; ++k) {
    const int source = t * stride + k - 1;
    if (source < 0 || source >= length) {
      for (int i = 0; i < channelsIn; ++i) row[i * 3 + k] = 0.0f;
    } else {
      const float* in = x + static_cast<long>(source) * channelsIn;
      for (int i = 0; i < channelsIn; ++i) row[i * 3 + k] = in[i];
    }
  }
}

}  // namespace

void conv1d(const float* x, int length, int channelsIn, const float* w, const float* bias,
            int channelsOut, int stride, float* y, std::vector<float>& scratch, ThreadPool* pool) {
  const int outLength = conv1dLength(length, stride);
  const long columns = 3L * channelsIn;
  scratch.resize(static_cast<size_t>(outLength) * columns);
  forBlocks(pool, blocksOf(outLength, kRowBlock), static_cast<std::int64_t>(outLength) * columns,
            [&](int block, int) {
              const int end = std::min(outLength, (block + 1) * kRowBlock);
              for (int t = block * kRowBlock; t < end; ++t)
                im2colRow(x, length, channelsIn, stride, t, scratch.data() + t * columns);
            });
  linear(scratch.data(), outLength, static_cast<int>(columns), w, bias, channelsOut, y, pool);
}

}  // namespace whisper::ops
