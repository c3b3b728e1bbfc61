// The front end against the reference feature extractor's log-mel values for
// the fixture clips (whisper/testdata/golden), within 1e-3.
#include "whisper/mel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "whisper/error.h"
#include "whisper/golden_test_support.h"

namespace whisper {
namespace {

constexpr double kTolerance = 1e-3;

// Compares single values at sampled frames, then the minimum, maximum and mean of the whole
// output, then the means of single frames, so that an error outside the sampled frames can still
// show.
TEST(LogMel, MatchesTheReferenceOnTheFixtureClips) {
  for (const std::string& clip : testing::goldenClips()) {
    SCOPED_TRACE(clip);
    const auto golden = testing::readGolden(clip)["mel"];
    const std::vector<float> mel = logMelSpectrogram(testing::readClip(clip), 80);
    ASSERT_EQ(mel.size(), 80u * kWindowFrames);
    // Rows are mel bins, so bin 2 at frame 5 is element 2 * 3000 + 5 = 6005.
    auto at = [&](int bin, int frame) {
      return mel[static_cast<size_t>(bin) * kWindowFrames + frame];
    };

    double worst = 0;
    const auto& frames = golden["frame_indices"];
    for (size_t k = 0; k < golden["values"].size(); ++k) {
      const int frame = frames[k];
      for (int bin = 0; bin < 80; ++bin) {
        worst = std::max(worst, std::fabs(at(bin, frame) - golden["values"][k][bin].get<double>()));
      }
    }
    EXPECT_LE(worst, kTolerance);

    double sum = 0;
    float min = mel[0], max = mel[0];
    for (float x : mel) {
      sum += x;
      min = std::min(min, x);
      max = std::max(max, x);
    }
    EXPECT_NEAR(min, golden["min"].get<double>(), kTolerance);
    EXPECT_NEAR(max, golden["max"].get<double>(), kTolerance);
    EXPECT_NEAR(sum / mel.size(), golden["mean"].get<double>(), kTolerance);
    double worstMean = 0;
    // The golden means cover every tenth frame: k runs to 299, so the last frame read is 2990 of
    // 3000.
    for (int k = 0; k < 300; ++k) {
      double frameSum = 0;
      for (int bin = 0; bin < 80; ++bin) frameSum += at(bin, 10 * k);
      worstMean =
          std::max(worstMean, std::fabs(frameSum / 80 - golden["frame_mean"][k].get<double>()));
    }
    EXPECT_LE(worstMean, kTolerance);
    std::printf("%s: log-mel max error %.2g at the sampled frames, %.2g in the frame means\n",
                clip.c_str(), worst, worstMean);
  }
}

// The input is one second longer than the window. Exact equality is right here, because both calls
// must compute from the same samples; the fixed seed makes the noise repeatable.
TEST(LogMel, ReadsOnlyTheFirstThirtySeconds) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> samples(kWindowSamples + 16000);
  for (float& x : samples) x = noise(random);
  const auto longer = logMelSpectrogram(samples, 80);
  samples.resize(kWindowSamples);
  EXPECT_EQ(longer, logMelSpectrogram(samples, 80));
  // 128 bins (large-v3's front end) has its own filter bank, same frames.
  EXPECT_EQ(logMelSpectrogram(samples, 128).size(), 128u * kWindowFrames);
}

// One bad sample among 1600 must fail the whole call, and the message must name its index, 1234,
// so that a caller can find it.
TEST(LogMel, RefusesSamplesThatAreNotNumbers) {
  for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    std::vector<float> samples(1600, 0.1f);
    samples[1234] = bad;
    try {
      logMelSpectrogram(samples, 80);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kAudioInvalid);
      EXPECT_NE(std::string(e.what()).find("1234"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace whisper
