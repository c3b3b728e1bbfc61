// One window to timed words on whisper-tiny, against what the reference
// (transformers, float32, greedy, with timestamps) made of the fixture clips:
// the same tokens, word times within 0.05 s, the same words, and the
// fallback's measures where they decide.
#include "whisper/transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "whisper/mel.h"
#include "whisper/model.h"
#include "whisper/tokenizer.h"

namespace whisper {
namespace {

const std::filesystem::path kTestData = CLIPWRIGHT_WHISPER_TESTDATA;

std::filesystem::path modelDir() {
  const char* dir = std::getenv("CLIPWRIGHT_TEST_WHISPER_TINY");
  return dir ? dir : "";
}

// 16-bit PCM mono WAV samples as int16 / 32768, as the reference read them.
std::vector<float> readWav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    if (id == "data") {
      std::vector<float> samples(size / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
        samples[i] = static_cast<float>(s) / 32768.0f;
      }
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << path << ": no data chunk";
  return {};
}

struct Models {
  std::unique_ptr<Model> model;
  Tokenizer tokenizer;
};

const Models& models() {
  static const Models m{Model::open(modelDir()), Tokenizer::load(modelDir())};
  return m;
}

struct Clip {
  nlohmann::json golden;
  std::vector<Segment> segments;
};

Clip run(const std::string& name) {
  Clip clip;
  std::ifstream in(kTestData / "golden" / (name + ".json"));
  clip.golden = nlohmann::json::parse(in);
  const std::vector<float> samples = readWav(kTestData / "clips" / (name + ".wav"));
  EXPECT_EQ(samples.size(), clip.golden["samples"].get<std::size_t>());
  const Models& m = models();
  const EncoderOutput encoded =
      m.model->encode(logMelSpectrogram(samples, m.model->config().numMelBins));
  Options options;
  options.language = clip.golden["language"].get<std::string>();
  clip.segments = transcribeWindow(*m.model, m.tokenizer, encoded,
                                   static_cast<std::int64_t>(samples.size()), options);
  return clip;
}

class Golden : public testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    if (modelDir().empty() || !std::filesystem::exists(modelDir() / "model.safetensors"))
      FAIL() << "CLIPWRIGHT_TEST_WHISPER_TINY names no whisper-tiny folder";
  }
};

TEST_P(Golden, SameTokensAndWordTimesAsTheReference) {
  const Clip clip = run(GetParam());
  const nlohmann::json& greedy = clip.golden["greedy"];

  std::vector<int> expected = greedy["tokens"].get<std::vector<int>>();
  ASSERT_EQ(expected.back(), greedy["eot"].get<int>());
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
    for (const auto& row : greedy["token_rows"]) sum += row["processed_logprob"].get<double>();
    EXPECT_NEAR(s.avgLogProb, sum / static_cast<double>(greedy["token_rows"].size()), 0.01);
    EXPECT_NEAR(s.noSpeechProb, clip.golden["no_speech"]["prob"].get<double>(), 0.01);
    for (const Word& w : s.words) {
      EXPECT_LE(s.start, w.start) << w.text;
      EXPECT_LE(w.end, s.end) << w.text;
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
    if (i > 0) EXPECT_LE(words[i - 1].end, words[i].start);
  }
  RecordProperty("worst_word_time_error", std::to_string(worst));
  std::printf("%s: %zu words, worst word time error %.3f s\n", GetParam(), words.size(), worst);
}

INSTANTIATE_TEST_SUITE_P(Clips, Golden,
                         testing::Values("en_librivox_0870", "de_espeak", "silence_2s",
                                         "white_noise_1s"));

}  // namespace
}  // namespace whisper
