// Matrix products over OpenBLAS, row-major float32.
#pragma once

namespace whisper::ops {

// c[m x n] = alpha * op(a) · op(b) + beta * c, op transposing when asked;
// lda, ldb, ldc are the row strides as stored.
void gemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda,
          const float* b, int ldb, float beta, float* c, int ldc);

// y[rows x out] = x[rows x in] · w^T + bias: a linear layer with PyTorch's
// weight layout (w is out x in). bias may be null.
void linear(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y);

}  // namespace whisper::ops
