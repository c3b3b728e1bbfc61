#include "whisper/ops/gemm.h"

#include <cblas.h>

namespace whisper::ops {

void gemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda,
          const float* b, int ldb, float beta, float* c, int ldc) {
  if (m == 1) {
    // One row (a decoder step): a matrix-vector product reads b once, where
    // sgemm would first copy it into its packed layout.
    const int strideA = transA ? lda : 1;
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

void linear(const float* x, int rows, int in, const float* w, const float* bias, int out,
            float* y) {
  float beta = 0.0f;
  if (bias) {
    for (int r = 0; r < rows; ++r) {
      float* row = y + static_cast<long>(r) * out;
      for (int j = 0; j < out; ++j) row[j] = bias[j];
    }
    beta = 1.0f;
  }
  gemm(false, true, rows, out, in, 1.0f, x, in, w, in, beta, y, out);
}

}  // namespace whisper::ops
