#include "whisper/ops/attention.h"

#include <algorithm>
#include <cmath>

#include "whisper/ops/gemm.h"
#include "whisper/ops/softmax.h"

namespace whisper::ops {

void attention(const AttentionShape& shape, const float* q, const float* k, const float* v,
               float* out, std::vector<float>& scratch, float* probabilities) {
  const int width = shape.heads * shape.headDim;
  const long scores = static_cast<long>(shape.queries) * shape.keys;
  if (!probabilities) scratch.resize(static_cast<size_t>(scores));
  const float scale = 1.0f / std::sqrt(static_cast<float>(shape.headDim));
  for (int h = 0; h < shape.heads; ++h) {
    float* p = probabilities ? probabilities + h * scores : scratch.data();
    const long column = static_cast<long>(h) * shape.headDim;
    gemm(false, true, shape.queries, shape.keys, shape.headDim, scale, q + column, width,
         k + column, width, 0.0f, p, shape.keys);
    for (int i = 0; i < shape.queries; ++i) {
      const int seen =
          shape.causalOffset < 0 ? shape.keys : std::min(shape.keys, shape.causalOffset + i + 1);
      softmax(p + static_cast<long>(i) * shape.keys, seen, shape.keys);
    }
    gemm(false, false, shape.queries, shape.headDim, shape.keys, 1.0f, p, shape.keys, v + column,
         width, 0.0f, out + column, width);
  }
}

}  // namespace whisper::ops
