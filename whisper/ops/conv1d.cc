#include "whisper/ops/conv1d.h"

#include <algorithm>

#include "whisper/ops/gemm.h"

namespace whisper::ops {

int conv1dLength(int length, int stride) { return (length + 2 - 3) / stride + 1; }

void conv1d(const float* x, int length, int channelsIn, const float* w, const float* bias,
            int channelsOut, int stride, float* y, std::vector<float>& scratch) {
  const int outLength = conv1dLength(length, stride);
  const long columns = 3L * channelsIn;
  scratch.resize(static_cast<size_t>(outLength) * columns);
  // Row t holds, for each input channel i, x[t*stride + k - 1][i] at i*3 + k:
  // the weight's own layout, so the product is a linear layer over it.
  for (int t = 0; t < outLength; ++t) {
    float* row = scratch.data() + t * columns;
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
  linear(scratch.data(), outLength, static_cast<int>(columns), w, bias, channelsOut, y);
}

}  // namespace whisper::ops
