// The decoding rules, apart from the network: pure functions over one row of
// logits and the tokens sampled so far, as the reference's logits processors
// apply them (in this order: begin-suppressed tokens, suppressed tokens, the
// timestamp rules), and the measures the temperature fallback decides by.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "whisper/model.h"
#include "whisper/tokenizer.h"

namespace whisper {

struct DecodingRules {
  std::vector<int> suppressTokens;       // never sampled
  std::vector<int> beginSuppressTokens;  // not sampled first
  int eot = 0;
  int noTimestamps = 0;
  int noSpeech = 0;        // <|nospeech|> or <|nocaptions|>: read, never masked
  int timestampBegin = 0;  // <|0.00|>; every id from here on is a timestamp
  // The first timestamp is at most <|0.00|> + this; negative: no bound.
  int maxInitialTimestampIndex = 50;
};

DecodingRules decodingRules(const GenerationConfig& generation, const Tokenizer& tokenizer);

// [<|startoftranscript|>, <|language|>, <|transcribe|>]: the language forced,
// the task "transcribe", timestamps on (no <|notimestamps|>). Throws
// Error(kTokenizerInvalid) when the vocabulary has no such language.
std::vector<int> promptTokens(const Tokenizer& tokenizer, std::string_view language);

// Masks (sets to -inf) what may not come next after `sampled` (the tokens
// after the prompt):
// - the suppressed tokens, and at the first position the begin-suppressed;
// - <|notimestamps|> always;
// - timestamps come in pairs: after a pair, or a timestamp first, text (or
//   eot) comes next; after text then one timestamp, another timestamp or eot;
// - timestamps never decrease, and after a pair the next one is later still;
// - the first token is a timestamp of at most maxInitialTimestampIndex;
// - when the timestamps together are likelier than the likeliest other
//   token, a timestamp it is.
void applyDecodingRules(const DecodingRules& rules, std::span<const int> sampled,
                        std::span<float> logits);

// log(softmax(logits)), in double so that -inf rows stay exact.
std::vector<double> logSoftmax(std::span<const float> logits);

// The probability of `token` under softmax(logits), and its log.
double probabilityOf(std::span<const float> logits, int token);
double logProbabilityOf(std::span<const float> logits, int token);

// The first index of the largest value (as argmax picks).
int argmax(std::span<const float> logits);

// A token drawn from softmax(logits / temperature) with `draw` in [0, 1).
int sample(std::span<const float> logits, float temperature, double draw);

// len(text) / len(zlib.compress(text)) over the text's UTF-8 bytes: a text
// that repeats itself compresses well.
double compressionRatio(std::string_view text);

// What one decoding of a window at one temperature comes to: kept, tried
// again at the next temperature (its text repeats itself, or it is too
// unlikely), or the window is silent (too unlikely where the model also
// thinks nobody speaks). A threshold that is NaN is not applied.
enum class Verdict { kKeep, kRetry, kSilent };
struct FallbackThresholds {
  double compressionRatio = 2.4;
  double logProb = -1.0;
  double noSpeech = 0.6;
};
Verdict judge(double compressionRatio, double avgLogProb, double noSpeechProb,
              const FallbackThresholds& thresholds);

// A part of a window's tokens between timestamps: tokens [begin, end) of
// the sampled tokens (eot left out), from `start` to `end` seconds.
struct SegmentSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  double start = 0;
  double finish = 0;
};

// Cuts the sampled tokens (without eot) at each pair of timestamps. A
// segment runs from its first timestamp to its last; text after the last
// timestamp that no closing timestamp ends runs to `windowSeconds`. Segments
// without text are dropped; times are clamped to [0, windowSeconds].
std::vector<SegmentSpan> cutSegments(std::span<const int> tokens, int timestampBegin,
                                     double windowSeconds);

}  // namespace whisper
