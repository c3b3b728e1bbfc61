// Word alignment, apart from decoding: token times from the cross-attention
// of the alignment heads, as the reference's word timestamps make them. Each
// head's weights are normalised over the tokens (mean and population standard
// deviation per frame), median-filtered along the frames, averaged over the
// heads, and dynamic time warping finds the monotone path of least cost
// through their negation; a token's time is the first frame its row takes.
#pragma once

#include <span>
#include <vector>

#include "whisper/model.h"

namespace whisper {

inline constexpr double kSecondsPerFrame = 0.02;  // one encoder frame
inline constexpr int kMedianFilterWidth = 7;

// A rows x cols matrix, row-major.
struct Matrix {
  int rows = 0;
  int cols = 0;
  std::vector<double> values;
  double at(int r, int c) const { return values[static_cast<std::size_t>(r) * cols + c]; }
};

// Each row median-filtered over a window of `width` (odd) values, the edges
// mirrored without repeating the edge value. Rows of width / 2 values or
// fewer come back as they are.
Matrix medianFilter(const Matrix& m, int width);

// The path of least summed cost from (0, 0) to (rows - 1, cols - 1), moving
// one row down, one column right, or both. Ties go to the step right, then
// down, as the reference breaks them. One (row, column) per step, in order.
struct WarpingPath {
  std::vector<int> rows;
  std::vector<int> cols;
};
WarpingPath dynamicTimeWarping(const Matrix& cost);

// For each row of `cost` the first column the path takes in it.
std::vector<int> rowStarts(const WarpingPath& path, int rows);

// The alignment heads' weights for `positions` fed positions (as
// DecoderState::feed records them), cut to the first `frames` encoder
// frames (the real audio), normalised, filtered and averaged: positions x
// frames.
Matrix alignmentMatrix(const CrossAttention& record, int positions, int frames,
                       int medianWidth = kMedianFilterWidth);

// The time of each of `positions` fed positions, in seconds: where its row
// of the alignment matrix starts on the least-cost path. Empty when nothing
// was recorded.
std::vector<double> positionTimes(const CrossAttention& record, int positions, int frames);

}  // namespace whisper
