// One window to timed words on whisper-tiny, against what the reference
// (transformers, float32, greedy, with timestamps) made of the fixture clips:
// the same tokens, word times within 0.05 s, the same words, and the
// fallback's measures where they decide.
#include "whisper/transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "whisper/error.h"
#include "whisper/golden_test_support.h"
#include "whisper/mel.h"
#include "whisper/model.h"
#include "whisper/test_vocabulary.h"
#include "whisper/tokenizer.h"
#include "whisper/words.h"

namespace whisper {
namespace {

// Runs fixture clips through the mel spectrogram, the encoder and transcribeWindow, and compares
// the segments with a golden JSON file recorded for each clip. The parameterized suite checks
// every clip in full, while the fixed tests change one or two options and look at their effect on
// chosen clips. They share one model and tokenizer, loaded on first use. The fixture's setup has
// to check the model folder before a test body asks for them.
std::filesystem::path modelDir() {
  const char* dir = std::getenv("CLIPWRIGHT_TEST_WHISPER_TINY");
  return dir ? dir : "";
}

struct Models {
  std::unique_ptr<Model> model;
  Tokenizer tokenizer;
};

const Models& models() {
  // Built on the first call, so loading waits until SetUp has found the folder, and later tests in
  // the same process reuse the loaded weights.
  static const Models m{Model::open(modelDir()), Tokenizer::load(modelDir())};
  return m;
}

struct Clip {
  nlohmann::json golden;
  std::vector<Segment> segments;
};

// Options come by value because the clip's own language is written into them; a language set by
// the caller is overwritten.
Clip run(const std::string& name, Options options = {}) {
  Clip clip;
  clip.golden = testing::readGolden(name);
  const std::vector<float> samples = testing::readClip(name);
  // A non-fatal check, since googletest's ASSERT macros need a function that returns void.
  EXPECT_EQ(samples.size(), clip.golden["samples"].get<std::size_t>());
  const Models& m = models();
  const EncoderOutput encoded =
      m.model->encode(logMelSpectrogram(samples, m.model->config().numMelBins));
  options.language = clip.golden["language"].get<std::string>();
  clip.segments = transcribeWindow(*m.model, m.tokenizer, encoded,
                                   static_cast<std::int64_t>(samples.size()), options);
  return clip;
}

class Golden : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    // A missing folder fails rather than skips, so an unconfigured machine cannot report success.
    // After a fatal failure in SetUp googletest does not run the test body.
    if (modelDir().empty() || !std::filesystem::exists(modelDir() / "model.safetensors"))
      FAIL() << "CLIPWRIGHT_TEST_WHISPER_TINY names no whisper-tiny folder";
  }
};

TEST_P(Golden, SameTokensAndWordTimesAsTheReference) {
  const Clip clip = run(GetParam());
  const nlohmann::json& greedy = clip.golden["greedy"];
  if (greedy["openai_rule_drops_it"].get<bool>()) {
    // Too unlikely where the model also thinks nobody speaks: silent.
    EXPECT_TRUE(clip.segments.empty());
    return;
  }

  std::vector<int> expected = greedy["tokens"].get<std::vector<int>>();
  ASSERT_EQ(expected.back(), greedy["eot"].get<int>());
  // The golden tokens end with eot, which the segments do not carry, so it goes before the
  // comparison.
  expected.pop_back();
  std::vector<int> tokens;
  std::vector<Word> words;
  std::string text;
  for (const Segment& s : clip.segments) {
    tokens.insert(tokens.end(), s.tokens.begin(), s.tokens.end());
    words.insert(words.end(), s.words.begin(), s.words.end());
    text += s.text;
    EXPECT_EQ(s.temperature, 0.0f);
    // The fallback decided on the same mean log-probability as the reference
    // (eot counted): the processed log-probabilities of its tokens.
    double sum = 0;
    // Both measures belong to the whole window, so each segment is held against the same mean over
    // all rows, not over its own tokens.
    for (const auto& row : greedy["token_rows"]) sum += row["processed_logprob"].get<double>();
    EXPECT_NEAR(s.avgLogProb, sum / static_cast<double>(greedy["token_rows"].size()), 0.01);
    EXPECT_NEAR(s.avgLogProb, greedy["avg_logprob_openai"].get<double>(), 0.01);
    EXPECT_NEAR(s.compressionRatio, greedy["compression_ratio_text"].get<double>(), 1e-5);
    EXPECT_NEAR(s.noSpeechProb, clip.golden["no_speech"]["prob"].get<double>(), 0.01);
    for (const Word& w : s.words) {
      EXPECT_LE(s.start, w.start) << w.text;
      EXPECT_LE(w.end, s.end) << w.text;
    }
    // A word's confidence: the mean probability of its tokens, as the
    // reference's processed log-probabilities give them.
    std::vector<int> text, at;
    for (std::size_t k = 0; k < s.tokens.size(); ++k)
      if (models().tokenizer.isText(s.tokens[k])) {
        text.push_back(s.tokens[k]);
        // token_rows is indexed over the window, and tokens already includes this segment. With 8
        // tokens before a segment of 5, the size is 13, so k = 2 gives 13 - 5 + 2 = row 10.
        at.push_back(static_cast<int>(tokens.size() - s.tokens.size() + k));
      }
    const std::vector<WordTokens> grouped =
        groupWords(models().tokenizer, text, clip.golden["language"].get<std::string>());
    // Fatal, because the loop below indexes both lists together.
    ASSERT_EQ(grouped.size(), s.words.size());
    for (std::size_t i = 0; i < grouped.size(); ++i) {
      double p = 0;
      // The indices count text tokens of this segment only; at[] turns them into window rows,
      // stepping over the timestamps.
      for (int k : grouped[i].indices)
        p += std::exp(greedy["token_rows"][at[k]]["processed_logprob"].get<double>());
      // Probabilities are averaged after exp: tokens at 0.9 and 0.5 give 0.70, whereas exp of the
      // mean logarithm would give about 0.67.
      EXPECT_NEAR(s.words[i].probability, p / static_cast<double>(grouped[i].indices.size()), 0.01)
          << s.words[i].text;
    }
  }
  EXPECT_EQ(tokens, expected);
  EXPECT_EQ(text, greedy["text"].get<std::string>());

  const nlohmann::json& goldenWords = clip.golden["words"];
  ASSERT_EQ(words.size(), goldenWords.size());
  double worst = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const nlohmann::json& g = goldenWords[i];
    EXPECT_EQ(words[i].text, g["text"].get<std::string>());
    EXPECT_NEAR(words[i].start, g["start"].get<double>(), 0.05) << words[i].text;
    EXPECT_NEAR(words[i].end, g["end"].get<double>(), 0.05) << words[i].text;
    worst = std::max({worst, std::abs(words[i].start - g["start"].get<double>()),
                      std::abs(words[i].end - g["end"].get<double>())});
    EXPECT_GT(words[i].probability, 0.0f);
    EXPECT_LE(words[i].probability, 1.0f);
    // Touching words are allowed: one may start exactly where the previous ends.
    if (i > 0) EXPECT_LE(words[i - 1].end, words[i].start);
  }
  RecordProperty("worst_word_time_error", std::to_string(worst));
  std::printf("%s: %zu words, worst word time error %.3f s\n", GetParam().c_str(), words.size(),
              worst);
}

// The clip's name becomes the test's suffix, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Clips, Golden, ::testing::ValuesIn(testing::goldenClips()),
                         [](const auto& info) { return info.param; });

std::vector<int> tokensOf(const std::vector<Segment>& segments) {
  std::vector<int> tokens;
  for (const Segment& s : segments) tokens.insert(tokens.end(), s.tokens.begin(), s.tokens.end());
  return tokens;
}

// Inherits the folder check for tests without a parameter; these must not call GetParam().
class Window : public Golden {};

TEST_F(Window, ReachesTheLastTemperatureWhenEveryTextRepeats) {
  Options options;
  options.compressionRatioThreshold = 0.1f;  // any text compresses better than this
  options.temperatures = {0.0f, 0.5f, 1.0f};
  options.seed = 7;
  const Clip first = run("en_librivox_0870", options);
  // Without this, an empty result would pass the loops below unchecked.
  ASSERT_FALSE(first.segments.empty());
  // The last attempt is kept although its ratio is over the threshold too, as no temperature is
  // left to try.
  for (const Segment& s : first.segments) EXPECT_EQ(s.temperature, 1.0f);
  // Sampling is seeded: the same seed gives the same words.
  const Clip again = run("en_librivox_0870", options);
  EXPECT_EQ(tokensOf(again.segments), tokensOf(first.segments));
  // Every word still lies in its segment and the words are ordered.
  double previous = 0;
  // previous carries over from one segment to the next, so order is checked across their borders
  // as well.
  for (const Segment& s : first.segments)
    for (const Word& w : s.words) {
      EXPECT_LE(s.start, w.start);
      EXPECT_LE(w.end, s.end);
      EXPECT_LE(previous, w.start);
      previous = w.end;
    }
}

TEST_F(Window, AnUnlikelyWindowWhereNobodySpeaksIsSilent) {
  Options strict;
  // Stricter than the default of -1.0, which -0.70 would pass; here it falls below the limit.
  strict.logProbThreshold = -0.5f;  // the reference's " you" on silence: -0.70
  EXPECT_TRUE(run("silence_2s", strict).segments.empty());
  EXPECT_TRUE(run("white_noise_1s", strict).segments.empty());
  // Speech passes the same thresholds at temperature 0.
  const Clip speech = run("en_librivox_0870", strict);
  ASSERT_FALSE(speech.segments.empty());
  EXPECT_EQ(speech.segments[0].temperature, 0.0f);
  // The extra one is the eot that only the golden list holds.
  EXPECT_EQ(tokensOf(speech.segments).size() + 1, speech.golden["greedy"]["tokens"].size());
}

TEST_F(Window, WithoutWordTimesTheTokensStayTheSame) {
  Options plain;
  plain.wordTimestamps = false;
  const Clip clip = run("de_espeak", plain);
  std::vector<int> expected = clip.golden["greedy"]["tokens"].get<std::vector<int>>();
  expected.pop_back();
  EXPECT_EQ(tokensOf(clip.segments), expected);
  for (const Segment& s : clip.segments) EXPECT_TRUE(s.words.empty());
}

TEST_F(Window, RefusesAnotherModelsTokenizer) {
  EXPECT_NO_THROW(checkTokenizerFits(*models().model, models().tokenizer));
  TestVocabulary small;
  small.add("a");
  try {
    checkTokenizerFits(*models().model, small.tokenizer());
    // Reached only when nothing was thrown; without it a silent acceptance would pass the test.
    ADD_FAILURE() << "a vocabulary of another size fits";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kTokenizerInvalid);
    // The message is pinned word for word, both counts included, so rewording it means changing
    // this test.
    EXPECT_EQ(
        std::string(e.what()),
        "added_tokens.json: the vocabulary has 1514 tokens, config.json's vocab_size is 51865");
  }
}

}  // namespace
}  // namespace whisper
