#include "whisper/transcribe.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "whisper/alignment.h"
#include "whisper/decoding.h"
#include "whisper/error.h"
#include "whisper/mel.h"
#include "whisper/words.h"

namespace whisper {
namespace {

// One decoding of the window at one temperature.
struct Attempt {
  std::vector<int> tokens;          // sampled, eot included when it came
  std::vector<double> probability;  // of each sampled token, under the rules
  double sumLogProb = 0;
  CrossAttention attention;  // the prompt's rows, then one per sampled token fed
  double noSpeechProb = 0;   // at the first position, before any rule
  float temperature = 0;
};

// One decoding at `temperature`; `dropped`, when given and set, cuts it
// short (its result is then not used).
Attempt decode(const Model& model, const EncoderOutput& encoded, const DecodingRules& rules,
               const std::vector<int>& prompt, float temperature, std::mt19937_64& random,
               bool recordAttention, ThreadPool* pool, const std::atomic<bool>* dropped) {
  const int vocab = model.config().vocabSize;
  const int limit = model.config().maxTargetPositions;
  DecoderState state = model.startDecoding(encoded, pool);
  Attempt a;
  a.temperature = temperature;
  a.attention.heads = model.generation().alignmentHeads;
  CrossAttention* record = recordAttention ? &a.attention : nullptr;
  const std::vector<float> logits = state.feed(prompt, record);
  a.noSpeechProb = probabilityOf(std::span<const float>(logits.data(), vocab), rules.noSpeech);
  std::vector<float> next(logits.end() - vocab, logits.end());
  while (true) {
    applyDecodingRules(rules, a.tokens, next);
    int token;
    if (temperature > 0) {
      const double draw = static_cast<double>(random() >> 11) * 0x1.0p-53;
      token = sample(next, temperature, draw);
    } else {
      token = argmax(next);
    }
    const double logProb = logProbabilityOf(next, token);
    a.tokens.push_back(token);
    a.probability.push_back(std::exp(logProb));
    a.sumLogProb += logProb;
    if (token == rules.eot) break;
    if (static_cast<int>(prompt.size() + a.tokens.size()) >= limit) break;
    if (dropped && dropped->load(std::memory_order_relaxed)) break;
    next = state.feed(std::span<const int>(&token, 1), record);
  }
  return a;
}

// The attempt decoded beside the first on a thread of its own, which is
// told to stop and joined when this goes, however the window's decoding ends.
struct Ahead {
  std::optional<Attempt> attempt;
  std::mt19937_64 random;  // the window's, from its start; then after the attempt
  std::exception_ptr failed;
  std::atomic<bool> dropped{false};
  std::thread thread;

  ~Ahead() {
    dropped = true;
    if (thread.joinable()) thread.join();
  }
  // The attempt, `random` left where it would be after it.
  Attempt take(std::mt19937_64& windowRandom) {
    thread.join();
    if (failed) std::rethrow_exception(failed);
    windowRandom = random;
    return std::move(*attempt);
  }
};

std::vector<int> textTokens(const Tokenizer& tokenizer, std::span<const int> tokens) {
  std::vector<int> text;
  for (int t : tokens)
    if (tokenizer.isText(t)) text.push_back(t);
  return text;
}

}  // namespace

void checkTokenizerFits(const Model& model, const Tokenizer& tokenizer) {
  const auto unfit = [](const std::string& cause) {
    throw Error(ErrorCode::kTokenizerInvalid, "added_tokens.json: " + cause);
  };
  if (tokenizer.size() != model.config().vocabSize)
    unfit("the vocabulary has " + std::to_string(tokenizer.size()) +
          " tokens, config.json's vocab_size is " + std::to_string(model.config().vocabSize));
  const GenerationConfig& g = model.generation();
  const struct {
    const char* text;
    int id;
  } specials[] = {{"<|startoftranscript|>", g.decoderStartTokenId},
                  {"<|endoftext|>", g.eosTokenId},
                  {"<|notimestamps|>", g.noTimestampsTokenId}};
  for (const auto& [text, id] : specials)
    if (tokenizer.special(text) != id)
      unfit(std::string(text) + " is not at " + std::to_string(id) +
            " as generation_config.json has it");
}

std::vector<Segment> transcribeWindow(const Model& model, const Tokenizer& tokenizer,
                                      const EncoderOutput& encoded, std::int64_t samples,
                                      const Options& options) {
  checkTokenizerFits(model, tokenizer);
  const DecodingRules rules = decodingRules(model.generation(), tokenizer);
  const std::vector<int> prompt = promptTokens(tokenizer, options.language);
  samples = std::clamp<std::int64_t>(samples, 0, kWindowSamples);
  const double windowSeconds = static_cast<double>(samples) / kSampleRate;
  // The encoder frames of real audio: half its whole mel frames.
  const int realFrames = static_cast<int>(samples / kHopSamples / 2);

  std::mt19937_64 random(options.seed);
  std::vector<float> temperatures = options.temperatures;
  if (temperatures.empty()) temperatures.push_back(0.0f);
  const FallbackThresholds thresholds{options.compressionRatioThreshold, options.logProbThreshold,
                                      options.noSpeechThreshold};
  // With a second pool, the attempt after a first at temperature 0 starts
  // beside it from the same state of `random` (the first draws nothing);
  // its result, or its failure, counts only when the first is not kept,
  // and it stops as soon as the first is.
  std::unique_ptr<Ahead> ahead;
  if (options.aheadPool && temperatures.size() > 1 && !(temperatures[0] > 0.0f)) {
    ahead = std::make_unique<Ahead>();
    ahead->random = random;
    Ahead* a = ahead.get();
    ahead->thread = std::thread([&, a] {
      try {
        a->attempt = decode(model, encoded, rules, prompt, temperatures[1], a->random,
                            options.wordTimestamps, options.aheadPool, &a->dropped);
      } catch (...) {
        a->failed = std::current_exception();
      }
    });
  }
  Attempt chosen;
  for (std::size_t i = 0; i < temperatures.size(); ++i) {
    const float temperature = temperatures[i];
    Attempt a = i == 1 && ahead ? ahead->take(random)
                                : decode(model, encoded, rules, prompt, temperature, random,
                                         options.wordTimestamps, options.pool, nullptr);
    const std::vector<int> text = textTokens(tokenizer, a.tokens);
    const double avgLogProb =
        a.sumLogProb / static_cast<double>(std::max<std::size_t>(a.tokens.size(), 1));
    const double ratio = compressionRatio(toUtf8(tokenizer.join(text)));
    const Verdict verdict = judge(ratio, avgLogProb, a.noSpeechProb, thresholds);
    if (options.attempts)
      options.attempts->push_back({temperature, static_cast<int>(a.tokens.size()), avgLogProb,
                                   ratio, a.noSpeechProb, static_cast<int>(verdict)});
    if (verdict == Verdict::kSilent) return {};
    chosen = std::move(a);
    if (verdict == Verdict::kKeep) break;
  }
  ahead.reset();

  std::vector<int> sampled = chosen.tokens;
  if (!sampled.empty() && sampled.back() == rules.eot) sampled.pop_back();
  const double avgLogProb =
      chosen.sumLogProb / static_cast<double>(std::max<std::size_t>(chosen.tokens.size(), 1));
  const double ratio = compressionRatio(toUtf8(tokenizer.join(textTokens(tokenizer, sampled))));

  // The alignment path has one row per fed position: the prompt's, then each
  // sampled token's but the last. Sampled token k begins where the row that
  // predicts it starts (the row before its own) and ends where its own row
  // starts.
  std::vector<double> rowTimes;
  if (options.wordTimestamps) {
    const std::size_t perRow = chosen.attention.heads.size() *
                               static_cast<std::size_t>(std::max(chosen.attention.frames, 1));
    const int fed = perRow == 0 ? 0 : static_cast<int>(chosen.attention.weights.size() / perRow);
    rowTimes = positionTimes(chosen.attention, fed, realFrames);
  }
  const auto rowTime = [&](std::size_t row) {
    if (rowTimes.empty()) return 0.0;
    return rowTimes[std::min(row, rowTimes.size() - 1)];
  };
  const std::size_t promptRows = prompt.size();
  const float noSpeechProb = static_cast<float>(chosen.noSpeechProb);

  std::vector<Segment> segments;
  for (const SegmentSpan& span : cutSegments(sampled, rules.timestampBegin, windowSeconds)) {
    Segment s;
    s.start = span.start;
    s.end = span.finish;
    s.tokens.assign(sampled.begin() + span.begin, sampled.begin() + span.end);
    s.avgLogProb = static_cast<float>(avgLogProb);
    s.compressionRatio = static_cast<float>(ratio);
    s.noSpeechProb = noSpeechProb;
    s.temperature = chosen.temperature;

    std::vector<int> text, at;  // the segment's text tokens and where they were sampled
    for (std::size_t k = span.begin; k < span.end; ++k)
      if (tokenizer.isText(sampled[k])) {
        text.push_back(sampled[k]);
        at.push_back(static_cast<int>(k));
      }
    s.text = toUtf8(tokenizer.join(text));
    // A place on the segment's text tokens (token i spans [i, i + 1]) to
    // seconds, straight between its token's start and end; a whole number
    // is the start of that token, or with `ending` the end of the one before.
    const auto timeAt = [&](double place, bool ending) {
      const int last = static_cast<int>(text.size()) - 1;
      const int i = std::clamp(static_cast<int>(ending ? std::ceil(place) - 1 : std::floor(place)),
                               0, std::max(last, 0));
      const std::size_t row = promptRows + static_cast<std::size_t>(at[i]);
      const double start = rowTime(row - 1), end = rowTime(row);
      return start + std::clamp(place - i, 0.0, 1.0) * (end - start);
    };
    if (options.wordTimestamps) {
      for (const WordTokens& w : groupWords(tokenizer, text, options.language)) {
        Word word;
        word.text = w.text;
        word.start = timeAt(w.begin, false);
        word.end = timeAt(w.end, true);
        word.start = std::clamp(word.start, 0.0, windowSeconds);
        word.end = std::clamp(word.end, word.start, windowSeconds);
        double sum = 0;
        for (int i : w.indices) sum += chosen.probability[at[i]];
        word.probability = static_cast<float>(sum / static_cast<double>(w.indices.size()));
        s.words.push_back(std::move(word));
      }
      // The path is monotone, so the words are ordered; a word's times may
      // reach past its segment's timestamps (the last word often ends after
      // the closing one), and the segment widens to hold its words.
      if (!s.words.empty()) {
        s.start = std::min(s.start, s.words.front().start);
        s.end = std::max(s.end, s.words.back().end);
      }
    }
    segments.push_back(std::move(s));
  }
  return segments;
}

}  // namespace whisper
