// whisper-tiny (the whisper_tiny fixture) against the reference's outputs
// for the fixture clips: our own front end's features through the encoder,
// the logits of the prompt, the no-speech probability, every position of the
// reference's greedy decoding fed back at once and one token at a time, and a
// greedy loop of our own.
#include "whisper/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "whisper/golden_test_support.h"
#include "whisper/mel.h"

namespace whisper {
namespace {

// Float32 against float32 with another order of summation: the encoder's
// outputs within 1e-3 plus 1e-3 of their size (elements reach 20), logits
// and log-probabilities within 1e-3.
constexpr double kEncoderAbsolute = 1e-3;
constexpr double kEncoderRelative = 1e-3;
constexpr double kLogitTolerance = 1e-3;

class WhisperTiny : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const char* dir = std::getenv("CLIPWRIGHT_TEST_WHISPER_TINY");
    ASSERT_NE(dir, nullptr) << "CLIPWRIGHT_TEST_WHISPER_TINY is not set (the whisper_tiny fixture)";
    model_ = Model::open(dir).release();
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }

  static EncoderOutput encodeClip(const std::string& clip) {
    return model_->encode(logMelSpectrogram(testing::readClip(clip), 80));
  }

  static double logSumExp(const float* row, int n) {
    const float max = *std::max_element(row, row + n);
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(row[i]) - max);
    return max + std::log(sum);
  }
  static int argmax(const float* row, int n) {
    return static_cast<int>(std::max_element(row, row + n) - row);
  }

  static Model* model_;
};
Model* WhisperTiny::model_ = nullptr;

TEST_F(WhisperTiny, EncoderMatchesTheReference) {
  for (const std::string& clip : testing::goldenClips()) {
    SCOPED_TRACE(clip);
    const auto golden = testing::readGolden(clip)["encoder"];
    const EncoderOutput encoded = encodeClip(clip);
    ASSERT_EQ(encoded.frames, 1500);
    ASSERT_EQ(encoded.width, 384);
    auto at = [&](int row, int d) { return encoded.states[static_cast<size_t>(row) * 384 + d]; };

    double worst = 0;  // in units of the tolerance
    for (size_t k = 0; k < golden["values"].size(); ++k) {
      const int row = golden["row_indices"][k];
      for (int d = 0; d < 384; ++d) {
        const double expected = golden["values"][k][d];
        const double error = std::fabs(at(row, d) - expected);
        worst =
            std::max(worst, error / (kEncoderAbsolute + kEncoderRelative * std::fabs(expected)));
      }
    }
    EXPECT_LE(worst, 1.0);

    double worstMean = 0, sum = 0, absSum = 0;
    for (int k = 0; k < 150; ++k) {
      double rowSum = 0, rowAbs = 0;
      for (int d = 0; d < 384; ++d) {
        rowSum += at(10 * k, d);
        rowAbs += std::fabs(at(10 * k, d));
      }
      worstMean =
          std::max({worstMean, std::fabs(rowSum / 384 - golden["row_mean"][k].get<double>()),
                    std::fabs(rowAbs / 384 - golden["row_abs_mean"][k].get<double>())});
    }
    for (float x : encoded.states) {
      sum += x;
      absSum += std::fabs(x);
    }
    EXPECT_LE(worstMean, kEncoderAbsolute);
    EXPECT_NEAR(sum / encoded.states.size(), golden["mean"].get<double>(), kEncoderAbsolute);
    EXPECT_NEAR(absSum / encoded.states.size(), golden["abs_mean"].get<double>(), kEncoderAbsolute);
    std::printf("%s: encoder max error %.2g of the tolerance, row means within %.2g\n",
                clip.c_str(), worst, worstMean);
  }
}

TEST_F(WhisperTiny, PromptLogitsAndNoSpeechProbabilityMatchTheReference) {
  const int vocab = model_->config().vocabSize;
  for (const std::string& clip : testing::goldenClips()) {
    SCOPED_TRACE(clip);
    const auto golden = testing::readGolden(clip);
    const EncoderOutput encoded = encodeClip(clip);
    DecoderState state = model_->startDecoding(encoded);
    const std::vector<int> prompt = golden["prompt_logits"]["prompt"];
    const std::vector<float> logits = state.feed(prompt);
    ASSERT_EQ(logits.size(), prompt.size() * vocab);

    const float* last = logits.data() + (prompt.size() - 1) * vocab;
    const auto& top = golden["prompt_logits"]["top"];
    EXPECT_EQ(argmax(last, vocab), top[0][0].get<int>());
    double worst = 0;
    for (const auto& entry : top)
      worst = std::max(worst, std::fabs(last[entry[0].get<int>()] - entry[1].get<double>()));
    EXPECT_LE(worst, kLogitTolerance);
    EXPECT_NEAR(logSumExp(last, vocab), golden["prompt_logits"]["logsumexp"].get<double>(),
                kLogitTolerance);

    const auto& noSpeech = golden["no_speech"];
    const float* first = logits.data();
    const double logProb = first[noSpeech["token"].get<int>()] - logSumExp(first, vocab);
    EXPECT_NEAR(logProb, std::log(noSpeech["prob"].get<double>()), kLogitTolerance);
    std::printf("%s: prompt logits max error %.2g, no-speech probability %.6f (reference %.6f)\n",
                clip.c_str(), worst, std::exp(logProb), noSpeech["prob"].get<double>());
  }
}

// The reference's greedy decoding (timestamps on) fed back, in one call and
// one token per call through the key-value cache: at every position the raw
// logits pick the token the reference's raw logits picked (so a greedy loop
// with the reference's rules gives its tokens), and give the reference's
// token its log-probability.
TEST_F(WhisperTiny, EveryPositionOfTheReferenceDecodingMatches) {
  const int vocab = model_->config().vocabSize;
  for (const std::string& clip : testing::goldenClips()) {
    SCOPED_TRACE(clip);
    const auto greedy = testing::readGolden(clip)["greedy"];
    std::vector<int> tokens = greedy["prompt"];
    const std::vector<int> generated = greedy["tokens"];
    const size_t first = tokens.size() - 1;
    tokens.insert(tokens.end(), generated.begin(), generated.end() - 1);
    const EncoderOutput encoded = encodeClip(clip);
    for (bool oneByOne : {false, true}) {
      SCOPED_TRACE(oneByOne ? "one token per call" : "all tokens in one call");
      DecoderState state = model_->startDecoding(encoded);
      std::vector<float> logits;
      if (oneByOne) {
        for (int token : tokens) {
          const auto row = state.feed(std::span<const int>(&token, 1));
          logits.insert(logits.end(), row.begin(), row.end());
        }
      } else {
        logits = state.feed(tokens);
      }
      ASSERT_EQ(logits.size(), tokens.size() * vocab);
      EXPECT_EQ(state.position(), static_cast<int>(tokens.size()));
      double worst = 0;
      for (size_t i = 0; i < generated.size(); ++i) {
        const auto& row = greedy["token_rows"][i];
        const float* out = logits.data() + (first + i) * vocab;
        EXPECT_EQ(argmax(out, vocab), row["raw_argmax"].get<int>()) << "token " << i;
        const double logProb = out[row["id"].get<int>()] - logSumExp(out, vocab);
        worst = std::max(worst, std::fabs(logProb - row["raw_logprob"].get<double>()));
      }
      EXPECT_LE(worst, kLogitTolerance);
      std::printf("%s, %s: %zu tokens, log-probabilities max error %.2g\n", clip.c_str(),
                  oneByOne ? "one by one" : "at once", generated.size(), worst);
    }
  }
}

// A greedy loop of our own, one token per feed, with timestamps on and only
// the generation config's suppressions (suppress_tokens, begin_suppress_tokens
// at the first step, <|notimestamps|>): the reference's tokens on every clip
// whose decoding no timestamp rule changed. (On de_espeak the rule forcing a
// timestamp pair picks token 4; the decoding rules are tested apart.)
TEST_F(WhisperTiny, GreedyLoopGivesTheReferenceTokens) {
  const int vocab = model_->config().vocabSize;
  const GenerationConfig& generation = model_->generation();
  for (const char* clip :
       {"en_librivox_0870", "silence_2s", "white_noise_1s", "pink_noise_1s", "tone_440hz_1s"}) {
    SCOPED_TRACE(clip);
    const auto greedy = testing::readGolden(clip)["greedy"];
    const std::vector<int> expected = greedy["tokens"];
    const std::vector<int> prompt = greedy["prompt"];
    const EncoderOutput encoded = encodeClip(clip);
    DecoderState state = model_->startDecoding(encoded);
    std::vector<float> logits = state.feed(prompt);
    logits.erase(logits.begin(), logits.end() - vocab);
    std::vector<int> tokens;
    while (tokens.size() < expected.size() + 5) {
      for (int t : generation.suppressTokens) logits[t] = -INFINITY;
      if (tokens.empty()) {
        for (int t : generation.beginSuppressTokens) logits[t] = -INFINITY;
      }
      logits[generation.noTimestampsTokenId] = -INFINITY;
      const int next = argmax(logits.data(), vocab);
      tokens.push_back(next);
      if (next == generation.eosTokenId) break;
      logits = state.feed(std::span<const int>(&next, 1));
    }
    EXPECT_EQ(tokens, expected);
  }
}

// The cross-attention recorded for the alignment heads: one softmax row per
// (position, head), the same whether the tokens come at once or one by one.
TEST_F(WhisperTiny, RecordsTheSameCrossAttentionFedAtOnceOrOneByOne) {
  const auto greedy = testing::readGolden("en_librivox_0870")["greedy"];
  std::vector<int> tokens = greedy["prompt"];
  for (int i = 0; i < 8; ++i) tokens.push_back(greedy["tokens"][i]);
  const EncoderOutput encoded = encodeClip("en_librivox_0870");

  CrossAttention together, apart;
  together.heads = apart.heads = model_->generation().alignmentHeads;
  ASSERT_EQ(together.heads.size(), 6u);
  DecoderState one = model_->startDecoding(encoded);
  const std::vector<float> allLogits = one.feed(tokens, &together);
  DecoderState other = model_->startDecoding(encoded);
  std::vector<float> lastLogits;
  for (int token : tokens) lastLogits = other.feed(std::span<const int>(&token, 1), &apart);

  const size_t rows = tokens.size() * together.heads.size();
  ASSERT_EQ(together.frames, 1500);
  ASSERT_EQ(together.weights.size(), rows * 1500);
  ASSERT_EQ(apart.weights.size(), together.weights.size());
  double worst = 0;
  for (size_t r = 0; r < rows; ++r) {
    double sum = 0;
    for (int f = 0; f < 1500; ++f) {
      sum += together.weights[r * 1500 + f];
      worst = std::max(worst, static_cast<double>(std::fabs(together.weights[r * 1500 + f] -
                                                            apart.weights[r * 1500 + f])));
    }
    EXPECT_NEAR(sum, 1.0, 1e-4) << "row " << r;
  }
  EXPECT_LE(worst, 1e-5);
  const int vocab = model_->config().vocabSize;
  for (int v = 0; v < vocab; ++v) {
    ASSERT_NEAR(allLogits[(tokens.size() - 1) * vocab + v], lastLogits[v], 1e-3) << "token " << v;
  }
}

// An encoding handed over without the keys and values encode() made (states
// copied by a caller) decodes the same: the decoder makes its own.
TEST_F(WhisperTiny, AnEncodingWithoutItsCacheDecodesTheSame) {
  const EncoderOutput encoded = encodeClip("en_librivox_0870");
  EncoderOutput bare;
  bare.states = encoded.states;
  bare.frames = encoded.frames;
  bare.width = encoded.width;
  const std::vector<int> prompt = testing::readGolden("en_librivox_0870")["greedy"]["prompt"];
  DecoderState cached = model_->startDecoding(encoded);
  DecoderState made = model_->startDecoding(bare);
  EXPECT_EQ(cached.feed(prompt), made.feed(prompt));
}

}  // namespace
}  // namespace whisper
