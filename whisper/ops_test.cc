// The ops against plain loops written from their definitions, on shapes that
// reach the edges (one row, which takes the matrix-vector path; stride 2 and
// the zero padding of the convolution; a causal mask with keys before the
// first query).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "whisper/ops/attention.h"
#include "whisper/ops/conv1d.h"
#include "whisper/ops/gelu.h"
#include "whisper/ops/gemm.h"
#include "whisper/ops/layer_norm.h"
#include "whisper/ops/vector_math.h"

namespace whisper::ops {
namespace {

// The fixed seed repeats the same values on each run, so a failing element fails again.
std::vector<float> randomValues(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(n);
  for (float& x : v) x = normal(random);
  return v;
}

// The tolerance is absolute near zero and relative for large values: 1e-4 for an expected 0, 1e-2
// for an expected 99. The size check comes first because the loop indexes both vectors by the
// length of one.
void expectClose(const std::vector<float>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], 1e-4 * (1 + std::fabs(expected[i]))) << "element " << i;
  }
}

TEST(Ops, LinearIsXTimesWTransposedPlusBias) {
  const int in = 7, out = 5;
  const auto w = randomValues(out * in, 1), b = randomValues(out, 2);
  for (int rows : {1, 3}) {
    SCOPED_TRACE(rows);
    const auto x = randomValues(rows * in, 3);
    for (bool bias : {true, false}) {
      // Filled with 99 so that a product which added to y, or left elements unwritten, would show
      // up.
      std::vector<float> y(rows * out, 99.0f);
      linear(x.data(), rows, in, w.data(), bias ? b.data() : nullptr, out, y.data());
      std::vector<double> expected(rows * out);
      for (int r = 0; r < rows; ++r) {
        for (int o = 0; o < out; ++o) {
          double sum = bias ? b[o] : 0.0;
          // Row o of w holds the weights of output o, hence o * in + i. The sum runs in double, so
          // the reference's own rounding stays far below the tolerance.
          for (int i = 0; i < in; ++i) sum += static_cast<double>(x[r * in + i]) * w[o * in + i];
          expected[r * out + o] = sum;
        }
      }
      expectClose(y, expected);
    }
  }
}

TEST(Ops, Conv1dPadsWithZerosAndStrides) {
  const int length = 9, cin = 3, cout = 4;
  const auto x = randomValues(length * cin, 4), w = randomValues(cout * cin * 3, 5),
             b = randomValues(cout, 6);
  for (int stride : {1, 2}) {
    SCOPED_TRACE(stride);
    const int n = conv1dLength(length, stride);
    // With stride 2 the kernel centres on frames 0, 2, 4, 6 and 8 of the nine, which makes five
    // outputs.
    EXPECT_EQ(n, stride == 1 ? 9 : 5);
    std::vector<float> y(n * cout), scratch;
    conv1d(x.data(), length, cin, w.data(), b.data(), cout, stride, y.data(), scratch);
    std::vector<double> expected(n * cout);
    for (int t = 0; t < n; ++t) {
      for (int o = 0; o < cout; ++o) {
        double sum = b[o];
        for (int i = 0; i < cin; ++i) {
          for (int k = 0; k < 3; ++k) {
            // The three-wide kernel is centred on frame t * stride. Skipping frames outside the
            // input equals padding with zeros: t = 0 drops s = -1, and at stride 2 the last
            // output, t = 4, covers 7, 8 and 9 and drops 9.
            const int s = t * stride + k - 1;
            if (s >= 0 && s < length)
              sum += static_cast<double>(w[(o * cin + i) * 3 + k]) * x[s * cin + i];
          }
        }
        expected[t * cout + o] = sum;
      }
    }
    expectClose(y, expected);
  }
}

TEST(Ops, AttentionPerHeadWithTheCausalMask) {
  const int heads = 2, dim = 3, width = heads * dim, keys = 5;
  const auto k = randomValues(keys * width, 8), v = randomValues(keys * width, 9);
  // (queries, causal offset): the encoder's, a prompt after 2 cached
  // tokens, a decoder step (one query, the matrix-vector path), one query
  // over everything.
  for (auto [queries, offset] : {std::pair{3, -1}, {3, 2}, {1, 4}, {1, -1}}) {
    SCOPED_TRACE(::testing::Message() << queries << " queries, offset " << offset);
    const auto q = randomValues(queries * width, 7);
    std::vector<float> out(queries * width), scratch, probabilities(heads * queries * keys);
    attention({queries, keys, heads, dim, offset}, q.data(), k.data(), v.data(), out.data(),
              scratch, probabilities.data());
    std::vector<double> expected(queries * width);
    // Masked keys keep this 0, so the comparison at the end also checks that attention gives them
    // no probability.
    std::vector<float> expectedProbabilities(heads * queries * keys, 0.0f);
    for (int h = 0; h < heads; ++h) {
      for (int i = 0; i < queries; ++i) {
        // A negative offset means no mask. Otherwise query i sees the offset keys before the first
        // query, and those up to its own: offset 2 lets the three queries see 3, 4 and 5 of the 5
        // keys, and offset 4 lets a single query see all 5.
        const int seen = offset < 0 ? keys : offset + i + 1;
        std::vector<double> p(seen);
        double sum = 0;
        for (int j = 0; j < seen; ++j) {
          // Heads lie side by side within a row: head 1 uses columns 3 to 5 of the 6.
          double dot = 0;
          for (int c = 0; c < dim; ++c)
            dot += static_cast<double>(q[i * width + h * dim + c]) * k[j * width + h * dim + c];
          // Plain exponentials need no shift by the maximum here, as the scores are small and in
          // double.
          p[j] = std::exp(dot / std::sqrt(dim));
          sum += p[j];
        }
        for (int j = 0; j < seen; ++j) {
          p[j] /= sum;
          expectedProbabilities[(h * queries + i) * keys + j] = static_cast<float>(p[j]);
          for (int c = 0; c < dim; ++c)
            expected[i * width + h * dim + c] += p[j] * v[j * width + h * dim + c];
        }
      }
    }
    expectClose(out, expected);
    // An absolute bound is enough, since no probability exceeds 1.
    for (size_t i = 0; i < probabilities.size(); ++i) {
      ASSERT_NEAR(probabilities[i], expectedProbabilities[i], 1e-5) << "probability " << i;
    }
  }
}

TEST(Ops, LayerNormAndExactGelu) {
  std::vector<float> x = {1, 2, 3, 4, -1, -1, -1, 5};
  const std::vector<float> gamma = {1, 2, 1, 1}, beta = {0, 0, 1, 0};
  // Passes x as the output too, so this also covers normalising in place.
  layerNorm(x.data(), 2, 4, gamma.data(), beta.data(), x.data());
  // Row 1: mean 2.5, variance 1.25.
  const double s = 1 / std::sqrt(1.25 + 1e-5);
  // Row 2: mean 0.5, variance 6.75.
  const double t = 1 / std::sqrt(6.75 + 1e-5);
  // Each value is (x - mean) * scale * gamma + beta. In row 1 the second element is (2 - 2.5) * 2
  // = -1.0 times s, and the third is 0.5 * s plus its beta of 1.
  expectClose(
      x, {-1.5 * s, -1.0 * s, 0.5 * s + 1, 1.5 * s, -1.5 * t, -3.0 * t, -1.5 * t + 1, 4.5 * t});

  // The erf form, not the tanh approximation (which gives 0.841192 at 1 and -0.0036 at -3).
  std::vector<float> g = {1.0f, -3.0f, 0.0f};
  gelu(g.data(), g.size());
  // The tolerance is tight enough to tell the two forms apart: at 1 they differ by about 1.5e-4.
  EXPECT_NEAR(g[0], 0.8413447, 1e-6);
  EXPECT_NEAR(g[1], -0.0040499, 1e-6);
  EXPECT_EQ(g[2], 0.0f);
}

// The vectorised forms against the library's in double: exp within 2 float
// ulps over the whole range a softmax meets; GELU within 3e-7 of its size
// plus 3e-7, on both sides (the negative side's small values kept).
TEST(Ops, VectorisedExpAndGeluAgreeWithTheLibrary) {
  double worstExp = 0, worstGelu = 0;
  for (int i = 0; i <= 2000000; ++i) {
    // Steps evenly from 0 to -87 with both ends included; i stays below 2^24, so its conversion to
    // float is exact.
    const float x = -87.0f * static_cast<float>(i) / 2000000;
    const double expected = std::exp(static_cast<double>(x));
    // A relative error, because the results span some 38 orders of magnitude and an absolute one
    // would hide errors in the small ones.
    worstExp = std::max(worstExp, std::fabs(expNonPositive(x) - expected) / expected);
  }
  std::vector<float> x(2000001);
  for (size_t i = 0; i < x.size(); ++i) x[i] = -10.0f + 20.0f * static_cast<float>(i) / 2000000;
  std::vector<float> y = x;
  gelu(y.data(), y.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    // x times the normal distribution function, written with erfc so that the reference itself
    // does not cancel: 1 + erf would lose the digits for v near -10.
    const double expected = 0.5 * v * std::erfc(-v / std::sqrt(2.0));
    // Measured as a fraction of the allowed error, so the limit below is 1.
    worstGelu =
        std::max(worstGelu, std::fabs(y[i] - expected) / (3e-7 + 3e-7 * std::fabs(expected)));
  }
  EXPECT_LE(worstExp, 2.4e-7);
  EXPECT_LE(worstGelu, 1.0);
  // Inputs below -87 are clamped there, so -200 gives about 1.6e-38, tiny but not zero.
  EXPECT_GT(expNonPositive(-200.0f), 0.0f);
  EXPECT_LT(expNonPositive(-200.0f), 2e-38f);
  // Exact, not just close: the power of two and the remainder are both 0, leaving 1 * 1.
  EXPECT_EQ(expNonPositive(0.0f), 1.0f);
}

}  // namespace
}  // namespace whisper::ops
