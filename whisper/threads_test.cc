// The network on a ThreadPool gives the same bits whatever its thread
// count, and the same as without one: whisper-tiny's (the whisper_tiny
// fixture) log-mel, encoder output and cross-attention keys in use, the
// prompt's logits and recorded cross-attention, and a whole window's
// segments, on the English and German fixture clips; and a window's second
// attempt decoded beside its first gives the words of attempts in turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "whisper/golden_test_support.h"
#include "whisper/mel.h"
#include "whisper/model.h"
#include "whisper/parallel.h"
#include "whisper/tokenizer.h"
#include "whisper/transcribe.h"

namespace whisper {
namespace {

std::filesystem::path modelDir() {
  const char* dir = std::getenv("CLIPWRIGHT_TEST_WHISPER_TINY");
  return dir ? dir : "";
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Everything the network gives for one window.
struct Outputs {
  std::vector<float> mel;
  std::vector<float> encoded;
  std::vector<float> logits;     // the prompt's, then one more token's
  std::vector<float> attention;  // their alignment heads' rows
  std::vector<Segment> segments;
};

Outputs compute(const Model& model, const Tokenizer& tokenizer, const std::string& clip,
                const std::string& language, ThreadPool* pool) {
  const std::vector<float> samples = testing::readClip(clip);
  Outputs out;
  out.mel = logMelSpectrogram(samples, model.config().numMelBins, pool);
  const EncoderOutput encoded = model.encode(out.mel, pool);
  out.encoded = encoded.states;
  const GenerationConfig& g = model.generation();
  const std::vector<int> prompt = {g.decoderStartTokenId, g.langToId.at("<|" + language + "|>"),
                                   g.taskToId.at("transcribe")};
  CrossAttention record;
  record.heads = g.alignmentHeads;
  DecoderState state = model.startDecoding(encoded, pool);
  out.logits = state.feed(prompt, &record);
  const int token = g.noTimestampsTokenId;
  const std::vector<float> next = state.feed(std::span<const int>(&token, 1), &record);
  out.logits.insert(out.logits.end(), next.begin(), next.end());
  out.attention = record.weights;
  Options options;
  options.language = language;
  options.pool = pool;
  out.segments = transcribeWindow(model, tokenizer, encoded,
                                  static_cast<std::int64_t>(samples.size()), options);
  return out;
}

void expectSameSegments(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].tokens, b[i].tokens);
    EXPECT_EQ(a[i].text, b[i].text);
    EXPECT_EQ(std::memcmp(&a[i].avgLogProb, &b[i].avgLogProb, sizeof(float)), 0);
    EXPECT_EQ(a[i].temperature, b[i].temperature);
    ASSERT_EQ(a[i].words.size(), b[i].words.size());
    for (std::size_t w = 0; w < a[i].words.size(); ++w) {
      const Word& x = a[i].words[w];
      const Word& y = b[i].words[w];
      EXPECT_EQ(x.text, y.text);
      EXPECT_EQ(x.start, y.start);
      EXPECT_EQ(x.end, y.end);
      EXPECT_EQ(std::memcmp(&x.probability, &y.probability, sizeof(float)), 0) << x.text;
    }
  }
}

TEST(WhisperThreads, EveryThreadCountGivesTheSameBitsAsNone) {
  if (modelDir().empty() || !std::filesystem::exists(modelDir() / "model.safetensors"))
    FAIL() << "CLIPWRIGHT_TEST_WHISPER_TINY names no whisper-tiny folder";
  const std::unique_ptr<Model> model = Model::open(modelDir());
  const Tokenizer tokenizer = Tokenizer::load(modelDir());
  for (const auto& [clip, language] :
       {std::pair<std::string, std::string>{"en_librivox_0870", "en"}, {"de_espeak", "de"}}) {
    SCOPED_TRACE(clip);
    const Outputs alone = compute(*model, tokenizer, clip, language, nullptr);
    ASSERT_FALSE(alone.segments.empty());
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ThreadPool pool(threads);
      const Outputs pooled = compute(*model, tokenizer, clip, language, &pool);
      EXPECT_TRUE(sameBits(pooled.mel, alone.mel));
      EXPECT_TRUE(sameBits(pooled.encoded, alone.encoded));
      EXPECT_TRUE(sameBits(pooled.logits, alone.logits));
      EXPECT_TRUE(sameBits(pooled.attention, alone.attention));
      expectSameSegments(pooled.segments, alone.segments);
    }
  }
}

// The attempt decoded beside the first (Options::aheadPool) gives the
// words of attempts in turn: dropped when the first is kept (English),
// taken when it is not (German, kept at the second), and the attempts after
// it draw where they would (French, all six tried). The rows check that
// the fallback takes the path they name.
TEST(WhisperThreads, TheAttemptDecodedAheadGivesTheWordsOfAttemptsInTurn) {
  if (modelDir().empty() || !std::filesystem::exists(modelDir() / "model.safetensors"))
    FAIL() << "CLIPWRIGHT_TEST_WHISPER_TINY names no whisper-tiny folder";
  const std::unique_ptr<Model> model = Model::open(modelDir());
  const Tokenizer tokenizer = Tokenizer::load(modelDir());
  const std::vector<float> samples = testing::readClip("en_librivox_0870");
  ThreadPool encoderPool(2);
  const EncoderOutput encoded =
      model->encode(logMelSpectrogram(samples, model->config().numMelBins, &encoderPool));
  const struct {
    const char* language;
    std::size_t attempts;
  } rows[] = {{"en", 1}, {"de", 2}, {"fr", 6}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    Options options;
    options.language = row.language;
    std::vector<AttemptRecord> attempts;
    options.attempts = &attempts;
    const std::vector<Segment> inTurn = transcribeWindow(
        *model, tokenizer, encoded, static_cast<std::int64_t>(samples.size()), options);
    ASSERT_EQ(attempts.size(), row.attempts);
    for (const auto& [threads, aheadThreads] : {std::pair{1, 1}, std::pair{3, 2}}) {
      SCOPED_TRACE(std::to_string(threads) + " + " + std::to_string(aheadThreads) + " threads");
      ThreadPool pool(threads), ahead(aheadThreads);
      options.pool = &pool;
      options.aheadPool = &ahead;
      std::vector<AttemptRecord> aheadAttempts;
      options.attempts = &aheadAttempts;
      expectSameSegments(transcribeWindow(*model, tokenizer, encoded,
                                          static_cast<std::int64_t>(samples.size()), options),
                         inTurn);
      EXPECT_EQ(aheadAttempts.size(), row.attempts);
    }
  }
}

}  // namespace
}  // namespace whisper
