// One window of at most 30 s to timed words: greedy decoding with the
// model's rules (suppressed tokens, timestamp rules, the language forced),
// temperature fallback, word times from the alignment heads'
// cross-attention, word confidence from token probabilities.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "whisper/model.h"
#include "whisper/tokenizer.h"

namespace whisper {

struct Word {
  std::string text;  // with its leading space and punctuation, UTF-8
  double start = 0;  // seconds from the window's start
  double end = 0;
  float probability = 0;  // mean probability of its tokens
};

struct Segment {
  double start = 0;  // seconds from the window's start
  double end = 0;
  std::vector<int> tokens;  // text and timestamp tokens, no prompt
  std::string text;
  float avgLogProb = 0;        // of the window's decoding, eot counted
  float compressionRatio = 0;  // of the window's text
  float noSpeechProb = 0;
  float temperature = 0;
  std::vector<Word> words;
};

// One decoding of a window at one temperature, as a bench reads it.
struct AttemptRecord {
  float temperature = 0;
  int tokens = 0;  // sampled, eot included when it came
  double avgLogProb = 0;
  double compressionRatio = 0;
  double noSpeechProb = 0;
  int verdict = 0;  // 0 kept, 1 tried again, 2 silent
};

struct Options {
  std::string language = "en";  // the model's code: "<|" + language + "|>"
  std::vector<float> temperatures = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  float compressionRatioThreshold = 2.4f;
  float logProbThreshold = -1.0f;
  float noSpeechThreshold = 0.6f;
  std::uint64_t seed = 0;  // sampling at temperature > 0 is seeded per window
  bool wordTimestamps = true;
  // The decoder's threads (the same words whatever their count); null: the
  // calling thread alone.
  ThreadPool* pool = nullptr;
  // A second pool, for threads that would wait otherwise: a first attempt
  // at temperature 0 draws nothing, so the next attempt's draws begin where
  // they would after it, and both are decoded at once, the next on this
  // pool (its work lost when the first is kept). The same words either way.
  ThreadPool* aheadPool = nullptr;
  // Benches only: each attempt decoded, appended in order; null: none.
  std::vector<AttemptRecord>* attempts = nullptr;
};

// Throws Error(kTokenizerInvalid) unless `tokenizer` is the model's own: as
// many tokens as config.json's vocab_size, and <|startoftranscript|>,
// <|endoftext|> and <|notimestamps|> at the ids generation_config.json gives.
// transcribeWindow checks this too; a loader may call it to fail early.
void checkTokenizerFits(const Model& model, const Tokenizer& tokenizer);

// Decodes one window whose encoding is `encoded` (of `samples` samples of
// real audio, the rest padding) and returns its segments in order, every word
// inside its segment, segments inside [0, samples / 16000]. No speech gives
// no segments. A segment runs between its timestamp tokens, widened to hold
// its words (whose times the alignment gives, as the reference's do: the
// last word may end past the closing timestamp), so neighbours may overlap;
// the words of the window are ordered and never overlap. Word times follow
// the reference's (transformers') alignment of the greedy decoding itself:
// its cross-attention rows, the prompt's included, over the real audio's
// frames. Throws Error(kTokenizerInvalid) for a language the vocabulary
// lacks or a tokenizer that is not the model's.
std::vector<Segment> transcribeWindow(const Model& model, const Tokenizer& tokenizer,
                                      const EncoderOutput& encoded, std::int64_t samples,
                                      const Options& options);

}  // namespace whisper
