/*
 * Checks the decoding rules and measures on rows and token runs small enough to work out by hand,
 * with no model loaded. The mask tests share one set of rules and compare the ids that survive,
 * while the fallback and segment tests run tables of named cases through judge and cutSegments.
 * Expected numbers follow from simple softmaxes such as 1/4 against 3/4, or from timestamps 0.02 s
 * apart.
 */
#include "whisper/decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "whisper/error.h"
#include "whisper/test_vocabulary.h"

namespace whisper {
namespace {

// A vocabulary of 12: text 0..4, eot 5, <|notimestamps|> 6, timestamps
// 7 (<|0.00|>) .. 11 (<|0.08|>); 3 is suppressed, 0 and eot not first, the
// first timestamp at most <|0.04|>.
DecodingRules rules() {
  DecodingRules r;
  r.suppressTokens = {3, 40};  // one past the row: ignored
  r.beginSuppressTokens = {0, 5};
  // noSpeech keeps its default, as applyDecodingRules does not read it.
  r.eot = 5;
  r.noTimestamps = 6;
  r.timestampBegin = 7;
  r.maxInitialTimestampIndex = 2;
  return r;
}

// The ids not masked, whatever their values, so a case can state its outcome as a plain set.
std::set<int> allowed(const std::vector<float>& logits) {
  std::set<int> out;
  for (std::size_t i = 0; i < logits.size(); ++i)
    if (logits[i] != -std::numeric_limits<float>::infinity()) out.insert(static_cast<int>(i));
  return out;
}

TEST(DecodingRules, MaskWhatMayNotComeNext) {
  // On equal logits two or more allowed timestamps always win: their sum is log k above a best
  // text of 0.
  const std::vector<float> flat(12, 0.0f);
  // Text far likelier than any timestamp: nothing forced.
  const std::vector<float> wordy = {0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // eot far likelier than the timestamps.
  const std::vector<float> ending = {0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0};
  // The rows `wordy` and `ending` hold a 9 that outweighs even five timestamps at 0 (log 5, about
  // 1.6), so they show the pairing rules without the likelihood rule taking over. For {7, 1, 9} on
  // `ending`, text 0 to 4 goes because a pair is open, 7 and 8 because they lie before 9, and eot
  // stays since 9 beats log 3. In the first case the 9 sits on a text token, which the first
  // position masks anyway.
  const struct {
    const char* name;
    std::vector<int> sampled;
    std::vector<float> logits;
    std::set<int> allowed;
  } cases[] = {
      {"first: a timestamp of at most the initial bound", {}, wordy, {7, 8, 9}},
      {"after the first timestamp: text (a timestamp may not repeat it)",
       {7},
       wordy,
       {0, 1, 2, 4, 5}},
      {"after text: text, eot or a later timestamp", {7, 1}, wordy, {0, 1, 2, 4, 5, 8, 9, 10, 11}},
      {"after text, timestamps likelier in sum: a timestamp", {7, 1}, flat, {8, 9, 10, 11}},
      {"closing a pair: eot or a timestamp, no earlier", {7, 1, 9}, ending, {5, 9, 10, 11}},
      {"closing a pair, timestamps likelier in sum: a timestamp", {7, 1, 9}, flat, {9, 10, 11}},
      {"after a pair: text", {7, 1, 9, 9}, wordy, {0, 1, 2, 4, 5}},
      {"after a pair and text: only later timestamps",
       {7, 1, 9, 9, 2},
       wordy,
       {0, 1, 2, 4, 5, 10, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, since the rules write into the row.
    std::vector<float> logits = c.logits;
    applyDecodingRules(rules(), c.sampled, logits);
    EXPECT_EQ(allowed(logits), c.allowed);
  }
}

TEST(DecodingRules, LeaveWhatTheyAllowUntouched) {
  std::vector<float> logits = {0.5f, 9, 0.25f, 0, 1, 2, 3, 0, 0, 0, 0, 0};
  applyDecodingRules(rules(), std::vector<int>{7}, logits);
  // Exact equality holds because the rules only overwrite masked entries and never rescale the
  // rest. After {7} all timestamps are masked, so none can push the text out.
  EXPECT_EQ(logits[0], 0.5f);
  EXPECT_EQ(logits[1], 9.0f);
  EXPECT_EQ(logits[2], 0.25f);
  EXPECT_EQ(logits[5], 2.0f);
}

TEST(DecodingRules, WithoutAnInitialBoundAnyTimestampMayComeFirst) {
  DecodingRules r = rules();
  // A negative bound skips the upper mask, while text and eot stay barred from the first position.
  r.maxInitialTimestampIndex = -1;
  std::vector<float> logits(12, 0.0f);
  applyDecodingRules(r, {}, logits);
  EXPECT_EQ(allowed(logits), (std::set<int>{7, 8, 9, 10, 11}));
}

TEST(DecodingRules, ThePromptForcesLanguageAndTask) {
  TestVocabulary v;
  v.add("a");
  const Tokenizer t = v.tokenizer();
  EXPECT_EQ(promptTokens(t, "de"),
            (std::vector<int>{*t.special("<|startoftranscript|>"), *t.special("<|de|>"),
                              *t.special("<|transcribe|>")}));
  // The message must name the token looked up, not just carry the code, so that a wrong language
  // can be told from the error text.
  try {
    promptTokens(t, "xx");
    ADD_FAILURE() << "a language the vocabulary lacks";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kTokenizerInvalid);
    EXPECT_NE(std::string(e.what()).find("<|xx|>"), std::string::npos);
  }
}

TEST(Sampling, DrawsByProbabilityAndNeverAMaskedToken) {
  const float inf = std::numeric_limits<float>::infinity();
  // Probabilities 1/4 and 3/4 at temperature 1.
  const std::vector<float> logits = {-inf, 0.0f, std::log(3.0f), -inf};
  // A draw of 0 still lands on id 1, as the masked id 0 has no weight. Id 1 owns the draws below
  // 0.25, which is why 0.2 and 0.3 fall on different sides.
  EXPECT_EQ(sample(logits, 1.0f, 0.0), 1);
  EXPECT_EQ(sample(logits, 1.0f, 0.2), 1);
  EXPECT_EQ(sample(logits, 1.0f, 0.3), 2);
  EXPECT_EQ(sample(logits, 1.0f, 0.999999), 2);
  // A high temperature flattens: 3^(1/100) against 1, nearly a half each.
  EXPECT_EQ(sample(logits, 100.0f, 0.49), 1);
  // 3^(1/100) is about 1.011, so id 1 holds 1 / 2.011, about 0.497, of the draws: 0.49 falls below
  // it and 0.51 above.
  EXPECT_EQ(sample(logits, 100.0f, 0.51), 2);
  // Ids 1 and 2 tie at 3; the first has to win.
  EXPECT_EQ(argmax(std::vector<float>{1, 3, 3, 2}), 1);
}

TEST(Measures, LogSoftmaxProbabilityAndCompressionRatio) {
  const float inf = std::numeric_limits<float>::infinity();
  // The exponentials are 1, 3 and 0, summing to 4, hence 1/4 and 3/4. The masked entry is compared
  // exactly because it must stay -inf, not merely very small.
  const std::vector<double> lp = logSoftmax(std::vector<float>{0.0f, std::log(3.0f), -inf});
  EXPECT_NEAR(lp[0], std::log(0.25), 1e-6);
  EXPECT_NEAR(lp[1], std::log(0.75), 1e-6);
  EXPECT_EQ(lp[2], -std::numeric_limits<double>::infinity());
  EXPECT_NEAR(probabilityOf(std::vector<float>{0.0f, std::log(3.0f)}, 1), 0.75, 1e-6);

  // Python: len(b) / len(zlib.compress(b)).
  EXPECT_DOUBLE_EQ(compressionRatio(" And Mr. John Dashwood had then leisure."), 40.0 / 48.0);
  // Twenty times four bytes make 80, which deflate to 15: a ratio of 5.33, well over the default
  // limit of 2.4. The short varied sentence above grows instead, from 40 to 48 bytes.
  std::string repeated;
  for (int i = 0; i < 20; ++i) repeated += " you";
  EXPECT_DOUBLE_EQ(compressionRatio(repeated), 80.0 / 15.0);
  EXPECT_EQ(compressionRatio(""), 0.0);
}

TEST(Fallback, KeepsRetriesOrCallsTheWindowSilent) {
  const FallbackThresholds t;  // 2.4, -1.0, 0.6
  const double unset = std::nan("");
  // Each threshold is crossed alone and together with others. The row at the exact limits pins the
  // comparisons as strict, and the rows with an unset value show that NaN switches off one test:
  // without logProb the window is kept even at a no-speech probability of 0.95.
  const struct {
    const char* name;
    double ratio, logProb, noSpeech;
    FallbackThresholds thresholds;
    Verdict verdict;
  } cases[] = {
      {"likely, varied text", 1.2, -0.3, 0.01, t, Verdict::kKeep},
      {"likely speech where the model doubts anyone speaks", 1.2, -0.3, 0.95, t, Verdict::kKeep},
      {"text that repeats itself", 3.0, -0.3, 0.01, t, Verdict::kRetry},
      {"too unlikely", 1.2, -1.5, 0.01, t, Verdict::kRetry},
      {"too unlikely and nobody speaks", 1.2, -1.5, 0.95, t, Verdict::kSilent},
      {"repeating, unlikely and nobody speaks", 3.0, -1.5, 0.95, t, Verdict::kSilent},
      {"at the thresholds exactly", 2.4, -1.0, 0.6, t, Verdict::kKeep},
      {"no log-probability threshold", 1.2, -1.5, 0.95, {2.4, unset, 0.6}, Verdict::kKeep},
      {"no no-speech threshold", 1.2, -1.5, 0.95, {2.4, -1.0, unset}, Verdict::kRetry},
      {"no compression threshold", 3.0, -0.3, 0.01, {unset, -1.0, 0.6}, Verdict::kKeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge(c.ratio, c.logProb, c.noSpeech, c.thresholds), c.verdict);
  }
}

TEST(Segments, CutAtTimestampPairs) {
  // Timestamps from 100 (<|0.00|>), 0.02 s each; text below.
  const double window = 5.0;
  // Spans are token indices, end exclusive, then seconds: 150 is (150 - 100) * 0.02 = 1.0. In the
  // case without text between pairs, cuts fall at 1, 2 and 5, and of the four pieces only [2, 5)
  // holds text. Token 400 would be 6.0 s and is clamped to 5.0.
  const struct {
    const char* name;
    std::vector<int> tokens;
    std::vector<SegmentSpan> segments;
  } cases[] = {
      {"one segment", {100, 1, 2, 150}, {{0, 4, 0.0, 1.0}}},
      {"two segments at a pair",
       {100, 1, 150, 150, 2, 3, 200},
       {{0, 3, 0.0, 1.0}, {3, 7, 1.0, 2.0}}},
      {"text left open runs to the window's end",
       {100, 1, 150, 150, 2},
       {{0, 3, 0.0, 1.0}, {3, 5, 1.0, 5.0}}},
      {"no timestamps at all", {1, 2}, {{0, 2, 0.0, 5.0}}},
      {"pairs without text between give nothing", {100, 150, 150, 1, 200, 200}, {{2, 5, 1.0, 2.0}}},
      {"times clamped to the window", {110, 1, 400}, {{0, 3, 0.2, 5.0}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SegmentSpan> got = cutSegments(c.tokens, 100, window);
    // Fatal on a mismatch, so the loop below cannot index past the shorter list.
    ASSERT_EQ(got.size(), c.segments.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].begin, c.segments[i].begin);
      EXPECT_EQ(got[i].end, c.segments[i].end);
      // Times are products with 0.02, which binary floating point cannot hold exactly, so a few
      // units of rounding are allowed.
      EXPECT_DOUBLE_EQ(got[i].start, c.segments[i].start);
      EXPECT_DOUBLE_EQ(got[i].finish, c.segments[i].finish);
    }
  }
}

}  // namespace
}  // namespace whisper
