// What the recognizer's tests share: whisper-tiny from the test fixture
// (CLIPWRIGHT_TEST_WHISPER_TINY), the speech fixtures (Debian's LibriVox
// clips, room tone, samples from memory), a model inventory of given
// models, and the ways words are compared.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/audio/opened_audio_file.h"
#include "platform/linux/decoded_audio.h"
#include "platform/linux/speech.h"

namespace clipwright::linux_platform::speech_testing {

inline const std::string kDataDir = CLIPWRIGHT_SPEECH_TEST_DATA;
inline const std::string kClip = kDataDir + "/sense_and_sensibility_01_austen_64kb-0870.wav";
inline const std::string kShortClip = kDataDir + "/sense_and_sensibility_01_austen_64kb-0880.wav";
inline const std::string kRecognizer = CLIPWRIGHT_RECOGNIZER_PATH;

// The PCM of a canonical 44-byte-header WAV file, s16le 16 kHz mono.
std::vector<std::int16_t> wavSamples(const std::string& path);

void writeWav(const std::string& path, const std::vector<std::int16_t>& samples);

// Quiet, deterministic noise: room tone rather than digital silence.
std::vector<std::int16_t> roomTone(std::size_t count);

// Samples from memory, handed out in sizes that follow `pattern` (cycled),
// with an optional failure after `failAfter` samples and a hook run once the
// samples are used up.
class MemoryAudio final : public DecodedAudioFile {
public:
  explicit MemoryAudio(std::vector<std::int16_t> samples, double rate = 16000)
      : samples_(std::move(samples)),
        length_(static_cast<std::int64_t>(samples_.size())),
        rate_(rate) {}

  std::vector<std::size_t> pattern{4096};
  std::optional<std::size_t> failAfter;
  std::function<void()> atEnd;
  std::int64_t declaredLength = -1;  // as length() reports it, when set

  const FileURL& url() const override { return url_; }
  std::int64_t length() const override { return declaredLength >= 0 ? declaredLength : length_; }
  double sampleRate() const override { return rate_; }
  std::size_t read16kMono(std::int16_t* out, std::size_t capacity) override {
    if (failAfter && position_ >= *failAfter)
      throw Error(kAudioDomain, 77, "cannot decode audio file \"memory\": corrupt frame");
    std::size_t n =
        std::min({capacity, pattern[calls_++ % pattern.size()], samples_.size() - position_});
    if (failAfter) n = std::min(n, *failAfter - position_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(position_), n, out);
    position_ += n;
    if (n == 0 && atEnd) std::exchange(atEnd, nullptr)();
    return n;
  }

private:
  FileURL url_{"memory"};
  std::vector<std::int16_t> samples_;
  std::int64_t length_;
  double rate_;
  std::size_t position_ = 0;
  std::size_t calls_ = 0;
};

// Debian's five LibriVox clips, each followed by half a second of room
// tone, `rounds` times over: 24.7 s a round, so two rounds are two windows.
std::vector<std::int16_t> librivoxRounds(int rounds);

// The folder of whisper-tiny the test fixture fetched, or "" without one.
std::string tinyModelDir();

// whisper-tiny as the inventory hands it out for `tag`, in `language`.
InstalledModel tinyModel(const std::string& tag = "en-US", const std::string& language = "en");

// A file as the platform hands it to the analyzer: the descriptor its
// workers read, and the length and rate the tool was told.
OpenedAudioFile fileAudio(const std::string& path, std::int64_t length, double rate = 16000);

// `samples` as a WAV file in the test's temporary directory.
std::string wavFile(const std::string& name, const std::vector<std::int16_t>& samples);

class Inventory final : public ModelInventory {
public:
  explicit Inventory(std::vector<InstalledModel> models) : models_(std::move(models)) {}
  std::vector<std::string> knownTags() override {
    std::vector<std::string> tags;
    for (const auto& m : models_) tags.push_back(m.tag);
    return tags;
  }
  std::optional<InstalledModel> installed(const std::string& tag) override {
    for (const auto& m : models_)
      if (m.tag == tag) return m;
    return std::nullopt;
  }
  std::shared_ptr<AssetInstallationRequest> requestFor(const std::vector<std::string>&) override {
    return nullptr;
  }

private:
  std::vector<InstalledModel> models_;
};

TranscriberOptions allAttributes();

// A word as the tests compare it: frames at 100 per second, end exclusive.
struct Word {
  std::string text;
  std::int64_t start = 0, end = 0;
  double confidence = 0;
};

std::string describe(const std::vector<Word>& words);

// Exactly the same words, frames and confidences, to the last bit.
void expectIdentical(const std::vector<Word>& a, const std::vector<Word>& b);

// Skips a test when the fixture has no whisper-tiny.
class RecognizerTest : public ::testing::Test {
protected:
  void SetUp() override;
};

}  // namespace clipwright::linux_platform::speech_testing
