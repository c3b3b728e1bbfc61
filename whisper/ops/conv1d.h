// A 1-D convolution of kernel 3 and padding 1 (the encoder's stem), as an
// im2col copy and one matrix product.
#pragma once

#include <vector>

#include "whisper/parallel.h"

namespace whisper::ops {

// Output length of `length` inputs at `stride`.
int conv1dLength(int length, int stride);

// x is time-major (length x channelsIn); w is PyTorch's (channelsOut x
// channelsIn x 3); y is time-major (conv1dLength x channelsOut). `scratch`
// is resized to hold the im2col matrix. Runs on `pool` when given, in blocks
// of rows: the same values whatever its thread count.
void conv1d(const float* x, int length, int channelsIn, const float* w, const float* bias,
            int channelsOut, int stride, float* y, std::vector<float>& scratch,
            ThreadPool* pool = nullptr);

}  // namespace whisper::ops
