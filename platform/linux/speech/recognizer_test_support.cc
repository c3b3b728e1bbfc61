/*
 * Builds what the recognizer's tests feed in and compares what comes out. Audio is made as 16-bit
 * samples in memory, from fixed noise or recorded clips, then written to a WAV file and opened as
 * the descriptor that the recognizer's workers read. The model comes from a folder named in the
 * environment, and the fixture's SetUp skips a test when that folder is not usable, so the helpers
 * themselves do not report its absence. The WAV reader and writer share one fixed 44-byte header
 * layout and must change together.
 */
#include "platform/linux/speech/recognizer_test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/linux/audio/audio_descriptor.h"

namespace clipwright::linux_platform::speech_testing {

std::vector<std::int16_t> wavSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), 44u) << path;
  EXPECT_EQ(bytes.compare(0, 4, "RIFF"), 0) << path;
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
  // The RIFF size counts what follows its own 8 bytes, hence 36 + data: 4000 samples give 8000
  // data bytes, a size of 8036 and a file of 8044. The explicit length 4 keeps the zero bytes that
  // would otherwise end the literals.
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
    state = state * 1664525u + 1013904223u;
    // The top three bits give 0 to 7, shifted to -4 to 3. The fixed seed makes the first state
    // 87628868, whose top bits are 0, so the first sample is -4 in each run.
    s = static_cast<std::int16_t>(static_cast<int>(state >> 29) - 4);
  }
  return samples;
}

std::vector<std::int16_t> librivoxRounds(int rounds) {
  std::vector<std::int16_t> samples;
  const std::vector<std::int16_t> pause = roomTone(16000 / 2);
  for (int i = 0; i < rounds; ++i)
    for (const char* id : {"0870", "0880", "0890", "0920", "0930"}) {
      const std::vector<std::int16_t> clip =
          wavSamples(kDataDir + "/sense_and_sensibility_01_austen_64kb-" + id + ".wav");
      samples.insert(samples.end(), clip.begin(), clip.end());
      samples.insert(samples.end(), pause.begin(), pause.end());
    }
  return samples;
}

std::string tinyModelDir() {
  const char* dir = std::getenv("CLIPWRIGHT_TEST_WHISPER_TINY");
  return dir ? dir : "";
}

InstalledModel tinyModel(const std::string& tag, const std::string& language) {
  InstalledModel model;
  model.tag = tag;
  model.modelDir = tinyModelDir();
  model.modelLanguage = language;
  return model;
}

OpenedAudioFile fileAudio(const std::string& path, std::int64_t length, double rate) {
  // Length and rate are passed on as given, so a test can declare values the file does not have.
  return OpenedAudioFile(std::make_shared<const OpenedAudio>(
      OpenedAudio{FileURL::fileURLWithPath(path), openAudioDescriptor(path), {length, rate}}));
}

std::string wavFile(const std::string& name, const std::vector<std::int16_t>& samples) {
  // The process id keeps test programs running at once apart; within one, a repeated name
  // overwrites the earlier file.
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

void RecognizerTest::SetUp() {
  // Without the test for an empty folder, an unset variable would make the path
  // "/model.safetensors".
  if (tinyModelDir().empty() ||
      ::access((tinyModelDir() + "/model.safetensors").c_str(), R_OK) != 0)
    GTEST_SKIP() << "CLIPWRIGHT_TEST_WHISPER_TINY names no whisper-tiny folder";
}

}  // namespace clipwright::linux_platform::speech_testing
