/*
 * Builds the audio inputs for the recognizer tests and compares recognized words with a reference.
 * Sample vectors come from clips or a generator, are written out as WAV files, and reach the
 * analyzer through fileAudio or the engine's command line through engineCliWords. The resulting
 * word lists meet in expectSameWords, which needs both in frames of 10 ms with an exclusive end.
 * RecognizerTest silences engine logging before a suite runs and skips its tests when the English
 * model is absent.
 */
#include "platform/linux/speech/recognizer_test_support.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/linux/audio/audio_descriptor.h"
#include "platform/linux/speech/engine_logging.h"
#include "tests/support/run_binary.h"

namespace clipwright::linux_platform::speech_testing {

std::vector<std::int16_t> wavSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), 44u) << path;
  EXPECT_EQ(bytes.compare(0, 4, "RIFF"), 0) << path;
  // Integer division drops an odd trailing byte, so a 47-byte file gives one sample.
  std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

void writeWav(const std::string& path, const std::vector<std::int16_t>& samples) {
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff),
                       char(v >> 24)};
  };
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  // The RIFF size covers what follows its own field, 36 header bytes plus the data: 16000 samples
  // give 32000 data bytes and a size of 32036. The explicit length 4 keeps the zero bytes at which
  // the literals would otherwise be cut short.
  std::string header = "RIFF" + le32(36 + dataBytes) + "WAVEfmt " + le32(16) +
                       std::string("\x01\x00\x01\x00", 4) + le32(16000) + le32(32000) +
                       std::string("\x02\x00\x10\x00", 4) + "data" + le32(dataBytes);
  std::ofstream out(path, std::ios::binary);
  out << header;
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(dataBytes));
}

std::vector<std::int16_t> roomTone(std::size_t count) {
  std::vector<std::int16_t> samples(count);
  std::uint32_t state = 12345;
  for (auto& s : samples) {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed repeats the same sequence on each
    // call. The top three bits give 0 to 7, so samples stay within -4 to 3.
    state = state * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>(static_cast<int>(state >> 29) - 4);
  }
  return samples;
}

std::vector<std::int16_t> twoSentences() {
  std::vector<std::int16_t> samples = wavSamples(kClip);
  // This is 24000 samples, 1.5 seconds at 16 kHz.
  const std::vector<std::int16_t> pause = roomTone(16000 * 3 / 2);
  const std::vector<std::int16_t> second = wavSamples(kShortClip);
  samples.insert(samples.end(), pause.begin(), pause.end());
  samples.insert(samples.end(), second.begin(), second.end());
  return samples;
}

const std::string& twoSentencesWav() {
  // The initializer runs once per process, so later calls reuse the path without writing again.
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's file.
  static const std::string path = [] {
    const std::string p =
        ::testing::TempDir() + "clipwright_two_sentences_" + std::to_string(::getpid()) + ".wav";
    writeWav(p, twoSentences());
    return p;
  }();
  return path;
}

// The length and rate are taken as given, not read from the file, so a test can declare values
// that differ from its contents.
OpenedAudioFile fileAudio(const std::string& path, std::int64_t length, double rate) {
  return OpenedAudioFile(std::make_shared<const OpenedAudio>(
      OpenedAudio{FileURL::fileURLWithPath(path), openAudioDescriptor(path), {length, rate}}));
}

std::string wavFile(const std::string& name, const std::vector<std::int16_t>& samples) {
  const std::string path =
      ::testing::TempDir() + "clipwright_" + std::to_string(::getpid()) + "_" + name + ".wav";
  writeWav(path, samples);
  return path;
}

TranscriberOptions allAttributes() {
  return {{},
          {},
          {ResultAttributeOption::audioTimeRange, ResultAttributeOption::transcriptionConfidence}};
}

std::string describe(const std::vector<Word>& words) {
  std::string all;
  for (const Word& w : words)
    all += w.text + "[" + std::to_string(w.start) + "," + std::to_string(w.end) + ") ";
  return all;
}

bool isFiller(const std::string& word) {
  // Testing for empty first keeps front() from being called on an empty string.
  return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+';
}

std::vector<Word> engineCliWords(const std::string& wav) {
  const testing::RunResult run =
      testing::runBinary({kEngineCli, "-infile", wav, "-time", "yes", "-logfn", "/dev/null"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::vector<Word> words;
  for (const testing::Line& line : run.lines) {
    std::istringstream fields(line.text);
    std::string text, start, end, confidence, extra;
    // A word line has exactly four fields. A hypothesis of four words also gets past this check
    // and is dropped below, because its last three fields are not numbers.
    if (!(fields >> text >> start >> end >> confidence) || (fields >> extra)) continue;
    auto number = [](const std::string& s, double& out) {
      char* stop = nullptr;
      out = std::strtod(s.c_str(), &stop);
      // The whole field must parse, so "0.5x" is refused although strtod reads a number from its
      // start.
      return !s.empty() && *stop == '\0';
    };
    double s = 0, e = 0, c = 0;
    if (!number(start, s) || !number(end, e) || !number(confidence, c))
      continue;  // a hypothesis line
    if (isFiller(text)) continue;
    if (const auto open = text.find('('); open != std::string::npos) text.erase(open);
    // Seconds become frames: "hello(2) 0.50 0.79 0.98" gives hello with start 50 and end 80.
    // Rounding is needed because 0.29 * 100 falls just below 29 in binary floating point, and
    // truncation would give 28.
    words.push_back(Word{text, std::llround(s * 100), std::llround(e * 100) + 1, c});
  }
  return words;
}

void expectSameWords(const std::vector<Word>& ours, const std::vector<Word>& engine) {
  SCOPED_TRACE("ours:   " + describe(ours));
  SCOPED_TRACE("engine: " + describe(engine));
  // A size mismatch returns from this function, so the loop cannot index past the shorter list;
  // the calling test itself carries on.
  ASSERT_EQ(ours.size(), engine.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE("word " + std::to_string(i));
    EXPECT_EQ(ours[i].text, engine[i].text);
    EXPECT_EQ(ours[i].start, engine[i].start);
    EXPECT_EQ(ours[i].end, engine[i].end);
    // The command line prints a float with six decimals, and the posterior
    // unclamped (a hair above 1 at times); ours is kept within 0..1.
    EXPECT_NEAR(ours[i].confidence, std::min(engine[i].confidence, 1.0), 1e-6);
  }
}

void expectIdentical(const std::vector<Word>& a, const std::vector<Word>& b) {
  SCOPED_TRACE("a: " + describe(a));
  SCOPED_TRACE("b: " + describe(b));
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].text, b[i].text) << i;
    EXPECT_EQ(a[i].start, b[i].start) << i;
    EXPECT_EQ(a[i].end, b[i].end) << i;
    EXPECT_EQ(a[i].confidence, b[i].confidence) << i;
  }
}

void RecognizerTest::SetUpTestSuite() { silenceEngineLogging(); }
// Asking for the path writes the file first if no test had needed it.
void RecognizerTest::TearDownTestSuite() { std::remove(twoSentencesWav().c_str()); }
void RecognizerTest::SetUp() {
  if (!debianEnglishModel()) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
}

}  // namespace clipwright::linux_platform::speech_testing
