/*
 * Turns recorded cross-attention weights into a start time for each fed position. positionTimes
 * drives the rest: alignmentMatrix builds one score matrix from the heads, its negation is the
 * cost for dynamicTimeWarping, and rowStarts reads from the path the frame where each row begins.
 * The functions share no state and return new results. Scores and sums are rounded to float at set
 * points although Matrix holds doubles, and moving those points can change the path.
 */
#include "whisper/alignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace whisper {

Matrix medianFilter(const Matrix& m, int width) {
  const int pad = width / 2;
  // Requiring more than pad columns makes one reflection enough: index -pad becomes pad, and cols
  // - 1 + pad becomes cols - 1 - pad, both inside the row.
  if (width < 1 || width % 2 == 0 || m.cols <= pad) return m;
  Matrix out = m;
  std::vector<double> window(width);
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.cols; ++c) {
      for (int k = -pad; k <= pad; ++k) {
        int i = c + k;
        if (i < 0) i = -i;
        if (i >= m.cols) i = 2 * (m.cols - 1) - i;
        window[k + pad] = m.at(r, i);
      }
      std::nth_element(window.begin(), window.begin() + pad, window.end());
      out.values[static_cast<std::size_t>(r) * m.cols + c] = window[pad];
    }
  }
  return out;
}

WarpingPath dynamicTimeWarping(const Matrix& m) {
  // The sums are kept in single precision, as the reference keeps them, so
  // that near ties fall the same way.
  const int rows = m.rows, cols = m.cols;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::size_t stride = static_cast<std::size_t>(cols) + 1;
  // Row 0 and column 0 are a border at infinity, so cell (1, 1) can be entered only diagonally,
  // from the 0 in the corner.
  std::vector<float> cost((rows + 1) * stride, kInf);
  std::vector<signed char> trace((rows + 1) * stride, -1);
  cost[0] = 0;
  for (int j = 1; j <= cols; ++j) {
    for (int i = 1; i <= rows; ++i) {
      const float c0 = cost[(i - 1) * stride + j - 1];
      const float c1 = cost[(i - 1) * stride + j];
      const float c2 = cost[i * stride + j - 1];
      float c;
      signed char t;
      // The diagonal or the step down is taken only when strictly below both others; otherwise the
      // step is to the right. On a 2 x 3 matrix of zeros the walk back goes left along the last
      // row, then up, which gives rows 0 1 1 1 and columns 0 0 1 2.
      if (c0 < c1 && c0 < c2) {
        c = c0, t = 0;
      } else if (c1 < c0 && c1 < c2) {
        c = c1, t = 1;
      } else {
        c = c2, t = 2;
      }
      cost[i * stride + j] = static_cast<float>(m.at(i - 1, j - 1) + c);
      trace[i * stride + j] = t;
    }
  }
  // The border steers the walk back to the corner when a side is empty: along row 0 it goes left,
  // along column 0 up, so neither index turns negative.
  for (int j = 0; j <= cols; ++j) trace[j] = 2;
  for (int i = 0; i <= rows; ++i) trace[i * stride] = 1;

  WarpingPath path;
  int i = rows, j = cols;
  while (i > 0 || j > 0) {
    path.rows.push_back(i - 1);
    path.cols.push_back(j - 1);
    const signed char t = trace[i * stride + j];
    if (t == 0) {
      --i, --j;
    } else if (t == 1) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(path.rows.begin(), path.rows.end());
  std::reverse(path.cols.begin(), path.cols.end());
  return path;
}

std::vector<int> rowStarts(const WarpingPath& path, int rows) {
  std::vector<int> starts;
  starts.reserve(rows);
  int previous = -1;
  for (std::size_t k = 0; k < path.rows.size(); ++k) {
    if (path.rows[k] != previous && path.rows[k] >= 0) starts.push_back(path.cols[k]);
    previous = path.rows[k];
  }
  // The first step may stand before the matrix (row or column -1) when a
  // side is empty; a row the path skipped cannot occur, but keep the size.
  while (static_cast<int>(starts.size()) < rows)
    starts.push_back(starts.empty() ? 0 : starts.back());
  starts.resize(rows);
  return starts;
}

Matrix alignmentMatrix(const CrossAttention& record, int positions, int frames, int medianWidth) {
  const int heads = static_cast<int>(record.heads.size());
  frames = std::clamp(frames, 0, record.frames);
  Matrix sum{positions, frames,
             std::vector<double>(static_cast<std::size_t>(positions) * frames, 0.0)};
  if (heads == 0 || positions == 0 || frames == 0) return sum;
  // Weights lie by position, head, frame. The stride is record.frames, not the cut frames: with 2
  // heads and 9 recorded frames, position 1, head 0, frame 2 is at (1 * 2 + 0) * 9 + 2 = 20.
  const auto weight = [&](int p, int h, int f) {
    return record.weights[(static_cast<std::size_t>(p) * heads + h) * record.frames + f];
  };
  for (int h = 0; h < heads; ++h) {
    Matrix head{positions, frames, std::vector<double>(sum.values.size())};
    for (int f = 0; f < frames; ++f) {
      // Single precision as the reference's tensors, then widened.
      float mean = 0;
      for (int p = 0; p < positions; ++p) mean += weight(p, h, f);
      mean /= static_cast<float>(positions);
      float var = 0;
      for (int p = 0; p < positions; ++p)
        var += (weight(p, h, f) - mean) * (weight(p, h, f) - mean);
      const float sd = std::sqrt(var / static_cast<float>(positions));
      for (int p = 0; p < positions; ++p)
        head.values[static_cast<std::size_t>(p) * frames + f] =
            sd > 0 ? static_cast<float>((weight(p, h, f) - mean) / sd) : 0.0f;
    }
    // Each head is filtered before the sum, since the median of a sum is not the sum of the
    // medians.
    head = medianFilter(head, medianWidth);
    for (std::size_t k = 0; k < sum.values.size(); ++k) sum.values[k] += head.values[k];
  }
  for (double& v : sum.values) v = static_cast<float>(v / heads);
  return sum;
}

std::vector<double> positionTimes(const CrossAttention& record, int positions, int frames) {
  if (positions <= 0) return {};
  Matrix m = alignmentMatrix(record, positions, frames);
  if (m.cols == 0) return std::vector<double>(positions, 0.0);
  // Warping favours low sums, so strong attention has to become low cost.
  for (double& v : m.values) v = -v;
  const std::vector<int> starts = rowStarts(dynamicTimeWarping(m), positions);
  std::vector<double> times(positions);
  for (int p = 0; p < positions; ++p) times[p] = starts[p] * kSecondsPerFrame;
  return times;
}

}  // namespace whisper
