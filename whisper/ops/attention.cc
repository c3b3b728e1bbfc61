/*
 * Each block takes one head and a run of queries, multiplies them by that head's keys, turns the
 * score rows into weights by softmax and multiplies those by the head's values. Blocks write
 * disjoint parts of the output, so they can run in any order.
 */
#include "whisper/ops/attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "whisper/ops/gemm.h"
#include "whisper/ops/softmax.h"

namespace whisper::ops {

void attention(const AttentionShape& shape, const float* q, const float* k, const float* v,
               float* out, std::vector<float>& scratch, float* probabilities, ThreadPool* pool) {
  const int width = shape.heads * shape.headDim;
  const long scores = static_cast<long>(shape.queries) * shape.keys;
  const int rows = std::min(shape.queries, kQueryBlock);
  const long perThread = static_cast<long>(rows) * shape.keys;
  // One slice per thread is enough, since a block's weights are used up before its thread starts
  // another.
  if (!probabilities) scratch.resize(static_cast<size_t>(perThread * threadCount(pool)));
  const float scale = 1.0f / std::sqrt(static_cast<float>(shape.headDim));
  // One block per head and kQueryBlock queries.
  const int queryBlocks = blocksOf(shape.queries, kQueryBlock);
  const std::int64_t cost = 2 * scores * width;
  forBlocks(pool, shape.heads * queryBlocks, cost, [&](int block, int thread) {
    // Blocks run head by head: with 448 queries there are 3 per head, so block 5 is head 1,
    // queries 384 to 447.
    const int h = block / queryBlocks;
    const int first = (block % queryBlocks) * kQueryBlock;
    const int n = std::min(kQueryBlock, shape.queries - first);
    float* p = probabilities ? probabilities + h * scores + static_cast<long>(first) * shape.keys
                             : scratch.data() + thread * perThread;
    const long column = static_cast<long>(h) * shape.headDim;
    const long row = static_cast<long>(first) * width;
    gemm(false, true, n, shape.keys, shape.headDim, scale, q + row + column, width, k + column,
         width, 0.0f, p, shape.keys);
    for (int i = 0; i < n; ++i) {
      const int query = first + i;
      // With causalOffset 4, query 0 sees five keys: the four earlier ones and its own.
      const int seen = shape.causalOffset < 0
                           ? shape.keys
                           : std::min(shape.keys, shape.causalOffset + query + 1);
      softmax(p + static_cast<long>(i) * shape.keys, seen, shape.keys);
    }
    gemm(false, false, n, shape.headDim, shape.keys, 1.0f, p, shape.keys, v + column, width, 0.0f,
         out + row + column, width);
  });
}

}  // namespace whisper::ops
