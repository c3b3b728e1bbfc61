// Scaled dot-product attention over heads laid side by side in the columns
// of row-major matrices: head h is columns [h*headDim, (h+1)*headDim).
#pragma once

#include <vector>

#include "whisper/parallel.h"

namespace whisper::ops {

struct AttentionShape {
  int queries = 0;  // rows of q and out
  int keys = 0;     // rows of k and v
  int heads = 0;
  int headDim = 0;
  // Causal: query i sees keys [0, causalOffset + i]; the offset is the
  // number of keys before the first query. Negative: every key.
  int causalOffset = -1;
};

// out[queries x heads*headDim] = per head softmax(q_h k_h^T / sqrt(headDim)) v_h.
// q, k, v and out have row stride heads*headDim. When `probabilities` is
// given it receives every head's softmax output, heads x queries x keys;
// otherwise `scratch` holds each thread's current block of them. A block is
// one head's kQueryBlock queries, run on `pool` when given: the same values
// whatever its thread count.
inline constexpr int kQueryBlock = 192;
void attention(const AttentionShape& shape, const float* q, const float* k, const float* v,
               float* out, std::vector<float>& scratch, float* probabilities = nullptr,
               ThreadPool* pool = nullptr);

}  // namespace whisper::ops
