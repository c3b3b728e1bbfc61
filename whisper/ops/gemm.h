// Matrix products over OpenBLAS, row-major float32.
#pragma once

#include "whisper/parallel.h"

namespace whisper::ops {

// c[m x n] = alpha * op(a) · op(b) + beta * c, op transposing when asked;
// lda, ldb, ldc are the row strides as stored.
void gemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda,
          const float* b, int ldb, float beta, float* c, int ldc);

// Rows of x, or else rows of w (outputs), per block of linear(): a block is
// one single-threaded product, its boundaries set by the shape alone.
inline constexpr int kRowBlock = 192;
inline constexpr int kOutputBlock = 256;

// y[rows x out] = x[rows x in] · w^T + bias: a linear layer with PyTorch's
// weight layout (w is out x in). bias may be null. Products of more than
// kRowBlock rows are cut into blocks of kRowBlock rows, smaller ones into
// blocks of kOutputBlock outputs, run on `pool` when given: the same values
// whatever its thread count.
void linear(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y,
            ThreadPool* pool = nullptr);

}  // namespace whisper::ops
