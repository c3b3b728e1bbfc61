/*
 * Decides which token may come next in a row of logits, draws one, and later weighs and cuts the
 * finished run of tokens. applyDecodingRules overwrites the row in place with -inf, so it has to
 * run before argmax or sample picks from that row. The softmax measures and the timestamp rule
 * share logSumExp, while judge and cutSegments look at a whole run rather than one row. Nothing is
 * remembered between calls: the history arrives as `sampled` each time.
 */
#include "whisper/decoding.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "whisper/error.h"

namespace whisper {
namespace {

constexpr float kMasked = -std::numeric_limits<float>::infinity();
constexpr double kSecondsPerTimestamp = 0.02;

// Clamping turns a range past the row or a reversed one into a shorter or empty one: over 12
// logits, [10, 20) masks 10 and 11, and [9, 5) masks nothing.
void mask(std::span<float> logits, int from, int to) {
  from = std::clamp(from, 0, static_cast<int>(logits.size()));
  to = std::clamp(to, from, static_cast<int>(logits.size()));
  std::fill(logits.begin() + from, logits.begin() + to, kMasked);
}

// Takes the largest value out first so that exp never overflows: {1000, 1000} gives 1000 + log 2.
double logSumExp(std::span<const float> values) {
  float top = kMasked;
  for (float v : values) top = std::max(top, v);
  // An empty or fully masked row stops here; subtracting -inf from -inf below would give NaN.
  if (top == kMasked) return -std::numeric_limits<double>::infinity();
  double sum = 0;
  for (float v : values) sum += std::exp(static_cast<double>(v) - top);
  return top + std::log(sum);
}

}  // namespace

DecodingRules decodingRules(const GenerationConfig& generation, const Tokenizer& tokenizer) {
  DecodingRules rules;
  rules.suppressTokens = generation.suppressTokens;
  rules.beginSuppressTokens = generation.beginSuppressTokens;
  rules.eot = tokenizer.eot();
  rules.noTimestamps = *tokenizer.special("<|notimestamps|>");
  rules.noSpeech = tokenizer.noSpeech();
  rules.timestampBegin = tokenizer.timestampBegin();
  rules.maxInitialTimestampIndex = generation.maxInitialTimestampIndex;
  return rules;
}

std::vector<int> promptTokens(const Tokenizer& tokenizer, std::string_view language) {
  const std::string text = "<|" + std::string(language) + "|>";
  const std::optional<int> lang = tokenizer.special(text);
  if (!lang)
    throw Error(ErrorCode::kTokenizerInvalid, "added_tokens.json: no language token " + text);
  return {*tokenizer.special("<|startoftranscript|>"), *lang, *tokenizer.special("<|transcribe|>")};
}

void applyDecodingRules(const DecodingRules& rules, std::span<const int> sampled,
                        std::span<float> logits) {
  const int n = static_cast<int>(logits.size());
  // Ids outside the row are skipped, so a suppress list may name tokens this row does not have.
  const auto maskOne = [&](int token) {
    if (token >= 0 && token < n) logits[token] = kMasked;
  };
  if (sampled.empty())
    for (int token : rules.beginSuppressTokens) maskOne(token);
  for (int token : rules.suppressTokens) maskOne(token);
  maskOne(rules.noTimestamps);

  const int tb = rules.timestampBegin;
  const std::size_t count = sampled.size();
  const bool lastWasTimestamp = count >= 1 && sampled[count - 1] >= tb;
  // With fewer than two tokens this is true, so a lone first timestamp is treated like a closed
  // pair. With timestamps from 7, {7} and {7, 1, 9, 9} call for text, {7, 1, 9} for eot or a
  // timestamp.
  const bool penultimateWasTimestamp = count < 2 || sampled[count - 2] >= tb;
  if (lastWasTimestamp) {
    if (penultimateWasTimestamp)
      mask(logits, tb, n);  // a pair is closed (or opened first): text next
    else
      mask(logits, 0, rules.eot);  // text then a timestamp: the pair's end or eot
  }

  // Timestamps never go back; after a pair (or the first one) the next is
  // later than the last, inside a pair it may repeat it.
  int lastTimestamp = -1;
  for (int token : sampled)
    if (token >= tb) lastTimestamp = token;
  if (lastTimestamp >= 0) {
    // After {7, 1, 9} the lowest is 9, so the pair may close on the same time; after {7, 1, 9, 9,
    // 2} it is 10.
    const int lowest =
        lastWasTimestamp && !penultimateWasTimestamp ? lastTimestamp : lastTimestamp + 1;
    mask(logits, tb, lowest);
  }

  if (sampled.empty()) {
    // Masks eot along with the text, so a window cannot end before its first timestamp.
    mask(logits, 0, tb);
    if (rules.maxInitialTimestampIndex >= 0)
      mask(logits, tb + rules.maxInitialTimestampIndex + 1, n);
  }

  // log P(any timestamp) > max log P(text) with the normaliser cancelled.
  if (tb < n) {
    // Has to come last, so that only timestamps still allowed are summed. Four of them at 0 sum to
    // log 4, about 1.39, and beat a best text of 0 though none does alone. With all timestamps
    // masked the sum is -inf and text stays. eot counts as text here.
    const std::span<const float> row(logits.data(), logits.size());
    const double timestamps = logSumExp(row.subspan(tb));
    const double bestText = *std::max_element(row.begin(), row.begin() + tb);
    if (timestamps > bestText) mask(logits, 0, tb);
  }
}

std::vector<double> logSoftmax(std::span<const float> logits) {
  const double total = logSumExp(logits);
  std::vector<double> out(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) out[i] = static_cast<double>(logits[i]) - total;
  return out;
}

double probabilityOf(std::span<const float> logits, int token) {
  return std::exp(logProbabilityOf(logits, token));
}

// Sums the whole row on each call; logSoftmax gives every token's value for one such sum.
double logProbabilityOf(std::span<const float> logits, int token) {
  return static_cast<double>(logits[token]) - logSumExp(logits);
}

int argmax(std::span<const float> logits) {
  return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// Walks the cumulative weights until they pass draw * total, which spares normalising them. Logits
// 0 and log 3 at temperature 1 weigh 1/3 and 1, total 4/3: a draw of 0.2 puts the threshold at
// 0.27 and takes the first, 0.3 puts it at 0.4 and takes the second. The temperature must be above
// zero, as it divides.
int sample(std::span<const float> logits, float temperature, double draw) {
  float top = kMasked;
  for (float v : logits) top = std::max(top, v);
  std::vector<double> weights(logits.size());
  double total = 0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    weights[i] =
        logits[i] == kMasked ? 0.0 : std::exp((static_cast<double>(logits[i]) - top) / temperature);
    total += weights[i];
  }
  double threshold = draw * total, running = 0;
  int last = argmax(logits);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // Keeps `last` on a token that can be drawn, for when rounding leaves the sum short of the
    // threshold.
    if (weights[i] == 0) continue;
    running += weights[i];
    last = static_cast<int>(i);
    if (running > threshold) return last;
  }
  return last;
}

double compressionRatio(std::string_view text) {
  if (text.empty()) return 0;
  // compressBound is the worst case, so the buffer suffices; compress2 then replaces `size` with
  // the length really written.
  uLongf size = compressBound(text.size());
  std::vector<Bytef> out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    return 0;
  return static_cast<double>(text.size()) / static_cast<double>(size);
}

Verdict judge(double compressionRatio, double avgLogProb, double noSpeechProb,
              const FallbackThresholds& thresholds) {
  // Comparisons with NaN are false: an unset threshold never fires.
  const bool unlikely = avgLogProb < thresholds.logProb;
  // Tested before the retry, so a window that is also repetitive still counts as silent. With
  // logProb unset `unlikely` is false and silence is never reported.
  if (unlikely && noSpeechProb > thresholds.noSpeech) return Verdict::kSilent;
  if (unlikely || compressionRatio > thresholds.compressionRatio) return Verdict::kRetry;
  return Verdict::kKeep;
}

std::vector<SegmentSpan> cutSegments(std::span<const int> tokens, int timestampBegin,
                                     double windowSeconds) {
  const auto isStamp = [&](std::size_t i) { return tokens[i] >= timestampBegin; };
  const auto seconds = [&](int token) {
    return std::clamp((token - timestampBegin) * kSecondsPerTimestamp, 0.0, windowSeconds);
  };
  std::vector<SegmentSpan> out;
  std::size_t begin = 0;
  // Moves `begin` on even when the span is dropped, so timestamps without text do not leak into
  // the next segment.
  const auto close = [&](std::size_t end) {
    bool hasText = false;
    for (std::size_t i = begin; i < end; ++i) hasText = hasText || !isStamp(i);
    if (hasText) {
      SegmentSpan s{begin, end, 0.0, windowSeconds};
      // Only the first segment can lack a leading timestamp, as every cut falls just before one;
      // it then starts at 0.
      if (isStamp(begin)) s.start = seconds(tokens[begin]);
      if (isStamp(end - 1) && end - 1 > begin) s.finish = seconds(tokens[end - 1]);
      s.finish = std::max(s.finish, s.start);
      out.push_back(s);
    }
    begin = end;
  };
  // The first of two adjacent timestamps ends a segment and the second opens the next: with
  // timestamps from 100, {100, 1, 150, 150, 2} is cut at index 3.
  for (std::size_t i = 1; i < tokens.size(); ++i)
    if (isStamp(i - 1) && isStamp(i)) close(i);
  if (begin < tokens.size()) close(tokens.size());
  return out;
}

}  // namespace whisper
