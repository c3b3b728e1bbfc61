// The expected values were computed with the reference's steps (numpy:
// reflect padding, sort; its DTW loop with float32 costs).
#include "whisper/alignment.h"

#include <gtest/gtest.h>

#include <vector>

namespace whisper {
namespace {

// With width 3, column 0 of 1 5 2 8 3 sees 5, 1, 5 and gives 5; repeating the edge would see 1, 1,
// 5 and give 1. The three-column case sits on the limit: half of 7 is 3, and filtering needs more
// columns than that.
TEST(MedianFilter, MirrorsTheEdgesWithoutRepeatingThem) {
  const struct {
    const char* name;
    Matrix in;
    int width;
    std::vector<double> out;
  } cases[] = {
      {"width 3", {1, 5, {1, 5, 2, 8, 3}}, 3, {5, 2, 5, 3, 8}},
      {"width 7 over two rows of 5",
       {2, 5, {1, 5, 2, 8, 3, 9, 1, 8, 2, 7}},
       7,
       {5, 3, 5, 3, 5, 2, 7, 2, 7, 2}},
      {"rows of half the width or fewer stay", {1, 3, {3, 1, 2}}, 7, {3, 1, 2}},
      {"width 1", {1, 3, {3, 1, 2}}, 1, {3, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix got = medianFilter(c.in, c.width);
    EXPECT_EQ(got.rows, c.in.rows);
    EXPECT_EQ(got.cols, c.in.cols);
    // Exact equality holds because an odd window's median is one of the input values, with no
    // arithmetic done on it.
    EXPECT_EQ(got.values, c.out);
  }
}

// Besides the tie order, the cases pin both ends of the path: it starts at (0, 0) and ends in the
// last cell whatever those cost. A single row or column leaves only one way through.
TEST(DynamicTimeWarping, FindsTheCheapestMonotonePath) {
  const struct {
    const char* name;
    Matrix cost;
    std::vector<int> rows, cols;
  } cases[] = {
      {"the cheap diagonal",
       {3, 4, {1, 2, 3, 4, 2, 1, 2, 3, 3, 2, 1, 2}},
       {0, 1, 2, 2},
       {0, 1, 2, 3}},
      {"ties: down first, then right", {2, 3, {0, 0, 0, 0, 0, 0}}, {0, 1, 1, 1}, {0, 0, 1, 2}},
      {"a costly first cell is still the start",
       {2, 4, {5, 0, 0, 0, 0, 5, 5, 0}},
       {0, 1, 1, 1, 1},
       {0, 0, 1, 2, 3}},
      {"one row", {1, 3, {1, 1, 1}}, {0, 0, 0}, {0, 1, 2}},
      {"one column", {3, 1, {1, 1, 1}}, {0, 1, 2}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WarpingPath path = dynamicTimeWarping(c.cost);
    EXPECT_EQ(path.rows, c.rows);
    EXPECT_EQ(path.cols, c.cols);
  }
  // Row 1 holds three steps, at columns 0, 1 and 2, and only the first counts.
  EXPECT_EQ(rowStarts({{0, 1, 1, 1, 2}, {0, 0, 1, 2, 2}}, 3), (std::vector<int>{0, 0, 2}));
}

// Two heads, three fed positions, five frames (weights [head][position][frame]).
CrossAttention record(int extraFrames = 0) {
  const float w[2][3][5] = {
      {{.1f, .6f, .2f, .05f, .05f}, {.05f, .1f, .6f, .2f, .05f}, {.05f, .05f, .1f, .2f, .6f}},
      {{.5f, .3f, .1f, .05f, .05f}, {.1f, .2f, .5f, .1f, .1f}, {.0f, .1f, .1f, .3f, .5f}}};
  CrossAttention r;
  r.heads = {{2, 2}, {3, 0}};
  r.frames = 5 + extraFrames;
  for (int p = 0; p < 3; ++p)
    for (int h = 0; h < 2; ++h) {
      // Position is the outer loop and head the inner one, to match the order in which
      // alignmentMatrix indexes the weights.
      r.weights.insert(r.weights.end(), w[h][p], w[h][p] + 5);
      r.weights.insert(r.weights.end(), extraFrames, 0.9f);  // padding, cut off
    }
  return r;
}

TEST(Alignment, NormalisesFiltersAndAveragesTheHeads) {
  // The first value traced: at frame 1, position 0 scores about 1.4094 in one head and 1.2247 in
  // the other. Mirroring puts frame 1 twice in the window of frame 0, so these are the medians,
  // and their mean is 1.3171.
  const std::vector<double> width3 = {1.3170862,  1.3170862,  -0.5850084, -0.7673563, -1.1700168,
                                      -0.3020203, -0.3020203, 0.3535534,  0.1220984,  0.1220984,
                                      -1.015066,  -0.8656037, -0.756247,  1.0479186,  1.0479186};
  const std::vector<double> width7 = {-0.5850084, -0.5850084, -0.5850084, -0.5850084, -0.5850084,
                                      0.3535534,  -0.3020203, -0.5334753, 0.1220984,  0.3535534,
                                      -0.756247,  -0.756247,  -0.7071068, -0.7071068, -0.756247};
  // Four padding frames must change nothing; their 0.9 exceeds every real weight, so reading them
  // would show in the scores.
  for (int extra : {0, 4}) {
    SCOPED_TRACE(extra);
    const Matrix m3 = alignmentMatrix(record(extra), 3, 5, 3);
    const Matrix m7 = alignmentMatrix(record(extra), 3, 5);
    ASSERT_EQ(m3.values.size(), width3.size());
    ASSERT_EQ(m7.values.size(), width7.size());
    for (std::size_t k = 0; k < width3.size(); ++k) {
      EXPECT_NEAR(m3.values[k], width3[k], 1e-5) << k;
      EXPECT_NEAR(m7.values[k], width7[k], 1e-5) << k;
    }
  }
  // Path of -m7: rows start at frames 0, 0, 4.
  EXPECT_EQ(positionTimes(record(4), 3, 5), (std::vector<double>{0.0, 0.0, 0.08}));
}

TEST(Alignment, DegenerateInputsGiveTimesNotFaults) {
  // One position: no spread to normalise by.
  CrossAttention one;
  one.heads = {{0, 0}};
  one.frames = 4;
  one.weights = {.1f, .2f, .3f, .4f};
  // The mean is the weight itself, so the deviation is 0 and the scores are set to 0 instead of
  // being divided by it; the single row then starts at frame 0.
  EXPECT_EQ(positionTimes(one, 1, 4), (std::vector<double>{0.0}));
  EXPECT_EQ(positionTimes(one, 1, 0), (std::vector<double>{0.0}));
  EXPECT_TRUE(positionTimes(one, 0, 4).empty());
}

}  // namespace
}  // namespace whisper
