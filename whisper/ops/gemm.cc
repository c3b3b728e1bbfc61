/*
 * Row-major matrix products go to CBLAS, and a linear layer is built on them. The layer is split
 * by rows when there are many and by outputs otherwise, each block writing its own part of y.
 */
#include "whisper/ops/gemm.h"

#include <cblas.h>

#include <algorithm>
#include <cstdint>

namespace whisper::ops {

void gemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda,
          const float* b, int ldb, float beta, float* c, int ldc) {
  if (m == 1) {
    // One row (a decoder step): a matrix-vector product reads b once, where
    // sgemm would first copy it into its packed layout.
    const int strideA = transA ? lda : 1;
    // The product is taken transposed: b stored as n x k already maps the k values of a to n
    // outputs, while a k x n b must be transposed.
    if (transB) {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, alpha, b, ldb, a, strideA, beta, c, 1);
    } else {
      cblas_sgemv(CblasRowMajor, CblasTrans, k, n, alpha, b, ldb, a, strideA, beta, c, 1);
    }
    return;
  }
  cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
              m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

namespace {

// y[rows x out] for outputs [begin, end), y's row stride `stride`.
void linearBlock(const float* x, int rows, int in, const float* w, const float* bias, int begin,
                 int end, float* y, int stride) {
  // A beta of zero makes BLAS overwrite y, so its old contents don't matter; with a bias, y is
  // filled first and the product added to it.
  float beta = 0.0f;
  const int out = end - begin;
  if (bias) {
    for (int r = 0; r < rows; ++r) {
      float* row = y + static_cast<long>(r) * stride;
      for (int j = 0; j < out; ++j) row[j] = bias[begin + j];
    }
    beta = 1.0f;
  }
  gemm(false, true, rows, out, in, 1.0f, x, in, w + static_cast<long>(begin) * in, in, beta, y,
       stride);
}

}  // namespace

void linear(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y,
            ThreadPool* pool) {
  const std::int64_t cost = static_cast<std::int64_t>(rows) * in * out;
  if (rows > kRowBlock) {
    forBlocks(pool, blocksOf(rows, kRowBlock), cost, [&](int b, int) {
      const int first = b * kRowBlock;
      const int n = std::min(kRowBlock, rows - first);
      linearBlock(x + static_cast<long>(first) * in, n, in, w, bias, 0, out,
                  y + static_cast<long>(first) * out, out);
    });
    return;
  }
  // A single row would make just one row block, so the outputs are shared out instead; y keeps its
  // full stride because each block fills only some columns.
  forBlocks(pool, blocksOf(out, kOutputBlock), cost, [&](int b, int) {
    const int begin = b * kOutputBlock;
    const int end = std::min(out, begin + kOutputBlock);
    linearBlock(x, rows, in, w, bias, begin, end, y + begin, out);
  });
}

}  // namespace whisper::ops
