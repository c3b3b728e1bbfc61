#include "whisper/transcribe.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "whisper/alignment.h"
#include "whisper/decoding.h"
#include "whisper/mel.h"
#include "whisper/words.h"

namespace whisper {
namespace {

// One decoding of the window at one temperature.
struct Attempt {
  std::vector<int> tokens;          // sampled, eot included when it came
  std::vector<double> probability;  // of each sampled token, under the rules
  double sumLogProb = 0;
  CrossAttention attention;  // one row per fed sampled token
  float temperature = 0;
};

Attempt decode(const Model& model, const EncoderOutput& encoded, const DecodingRules& rules,
               const std::vector<int>& prompt, std::vector<float> next, float temperature,
               std::mt19937_64& random, bool recordAttention) {
  const int vocab = model.config().vocabSize;
  const int limit = model.config().maxTargetPositions;
  DecoderState state = model.startDecoding(encoded);
  Attempt a;
  a.temperature = temperature;
  a.attention.heads = model.generation().alignmentHeads;
  if (next.empty()) {
    std::vector<float> logits = state.feed(prompt);
    next.assign(logits.end() - vocab, logits.end());
  } else {
    state.feed(prompt);
  }
  while (true) {
    applyDecodingRules(rules, a.tokens, next);
    int token;
    if (temperature > 0) {
      const double draw = static_cast<double>(random() >> 11) * 0x1.0p-53;
      token = sample(next, temperature, draw);
    } else {
      token = argmax(next);
    }
    const double logProb = logSoftmax(next)[token];
    a.tokens.push_back(token);
    a.probability.push_back(std::exp(logProb));
    a.sumLogProb += logProb;
    if (token == rules.eot) break;
    if (static_cast<int>(prompt.size() + a.tokens.size()) >= limit) break;
    next = state.feed(std::span<const int>(&token, 1), recordAttention ? &a.attention : nullptr);
  }
  return a;
}

std::vector<int> textTokens(const Tokenizer& tokenizer, std::span<const int> tokens) {
  std::vector<int> text;
  for (int t : tokens)
    if (tokenizer.isText(t)) text.push_back(t);
  return text;
}

}  // namespace

std::vector<Segment> transcribeWindow(const Model& model, const Tokenizer& tokenizer,
                                      const EncoderOutput& encoded, std::int64_t samples,
                                      const Options& options) {
  const DecodingRules rules = decodingRules(model.generation(), tokenizer);
  const std::vector<int> prompt = promptTokens(tokenizer, options.language);
  const int vocab = model.config().vocabSize;
  samples = std::clamp<std::int64_t>(samples, 0, kWindowSamples);
  const double windowSeconds = static_cast<double>(samples) / kSampleRate;
  // The encoder frames of real audio: half the mel frames that hold it.
  const int realFrames = static_cast<int>((samples + kHopSamples - 1) / kHopSamples / 2);

  // The no-speech probability is read at the first position, before any
  // rule, and is the same for every temperature.
  std::vector<float> first;
  float noSpeechProb = 0;
  {
    DecoderState state = model.startDecoding(encoded);
    const std::vector<float> logits = state.feed(prompt);
    noSpeechProb = static_cast<float>(
        probabilityOf(std::span<const float>(logits.data(), vocab), tokenizer.noSpeech()));
    first.assign(logits.end() - vocab, logits.end());
  }

  std::mt19937_64 random(options.seed);
  std::vector<float> temperatures = options.temperatures;
  if (temperatures.empty()) temperatures.push_back(0.0f);
  Attempt chosen;
  for (std::size_t k = 0; k < temperatures.size(); ++k) {
    Attempt a = decode(model, encoded, rules, prompt, first, temperatures[k], random,
                       options.wordTimestamps);
    const std::vector<int> text = textTokens(tokenizer, a.tokens);
    const double avgLogProb = a.sumLogProb / static_cast<double>(std::max<std::size_t>(a.tokens.size(), 1));
    const bool repeats = compressionRatio(toUtf8(tokenizer.join(text))) > options.compressionRatioThreshold;
    const bool unlikely = avgLogProb < options.logProbThreshold;
    if (unlikely && noSpeechProb > options.noSpeechThreshold) return {};  // silence
    chosen = std::move(a);
    if (!repeats && !unlikely) break;
  }

  std::vector<int> sampled = chosen.tokens;
  if (!sampled.empty() && sampled.back() == rules.eot) sampled.pop_back();
  const double avgLogProb =
      chosen.sumLogProb / static_cast<double>(std::max<std::size_t>(chosen.tokens.size(), 1));

  // Token k ends where the row fed with it starts on the alignment path and
  // begins where token k - 1 ends; the last sampled token was never fed and
  // ends with the one before it.
  const int fed = static_cast<int>(chosen.attention.weights.size() /
                                   std::max<std::size_t>(1, chosen.attention.heads.size() *
                                                                std::max(chosen.attention.frames, 1)));
  std::vector<double> ends;
  if (options.wordTimestamps) {
    ends = positionTimes(chosen.attention, fed, realFrames);
    if (ends.empty()) ends.push_back(0.0);
    while (ends.size() < sampled.size()) ends.push_back(ends.back());
  }

  std::vector<Segment> segments;
  for (const SegmentSpan& span : cutSegments(sampled, rules.timestampBegin, windowSeconds)) {
    Segment s;
    s.start = span.start;
    s.end = span.finish;
    s.tokens.assign(sampled.begin() + span.begin, sampled.begin() + span.end);
    s.avgLogProb = static_cast<float>(avgLogProb);
    s.noSpeechProb = noSpeechProb;
    s.temperature = chosen.temperature;

    std::vector<int> text, at;  // the segment's text tokens and where they were sampled
    for (std::size_t k = span.begin; k < span.end; ++k)
      if (tokenizer.isText(sampled[k])) {
        text.push_back(sampled[k]);
        at.push_back(static_cast<int>(k));
      }
    s.text = toUtf8(tokenizer.join(text));
    if (options.wordTimestamps) {
      for (const WordTokens& w : groupWords(tokenizer, text, options.language)) {
        Word word;
        word.text = w.text;
        const int firstAt = at[w.indices.front()], lastAt = at[w.indices.back()];
        word.start = firstAt > 0 ? ends[firstAt - 1] : 0.0;
        word.end = ends[lastAt];
        word.start = std::clamp(word.start, s.start, s.end);
        word.end = std::clamp(word.end, word.start, s.end);
        double sum = 0;
        for (int i : w.indices) sum += chosen.probability[at[i]];
        word.probability = static_cast<float>(sum / static_cast<double>(w.indices.size()));
        s.words.push_back(std::move(word));
      }
      // Each word starts no earlier than the one before ends.
      for (std::size_t i = 1; i < s.words.size(); ++i) {
        s.words[i].start = std::max(s.words[i].start, s.words[i - 1].end);
        s.words[i].end = std::max(s.words[i].end, s.words[i].start);
      }
    }
    segments.push_back(std::move(s));
  }
  return segments;
}

}  // namespace whisper
