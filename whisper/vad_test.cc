#include "whisper/vad.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace whisper {
namespace {

constexpr int kRate = 16000;
using Samples = std::vector<float>;

std::int64_t at(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * kRate)); }

std::vector<Span> cut(const Samples& samples, std::size_t chunk = 0) {
  WindowCutter cutter;
  std::vector<Span> windows;
  if (chunk == 0) chunk = std::max<std::size_t>(samples.size(), 1);
  for (std::size_t i = 0; i < samples.size(); i += chunk) {
    std::size_t n = std::min(chunk, samples.size() - i);
    for (Span w : cutter.feed(std::span<const float>(samples.data() + i, n))) windows.push_back(w);
  }
  for (Span w : cutter.finish()) windows.push_back(w);
  return windows;
}

std::string show(const std::vector<Span>& windows) {
  std::string text;
  char buffer[64];
  for (Span w : windows) {
    std::snprintf(buffer, sizeof buffer, " [%.2f s, %.2f s)", static_cast<double>(w.begin) / kRate,
                  static_cast<double>(w.end) / kRate);
    text += buffer;
  }
  return text.empty() ? " none" : text;
}

// Deterministic uniform noise in [-1, 1), the same on every platform.
class Noise {
public:
  explicit Noise(std::uint32_t seed) : engine_(seed) {}
  float white() { return static_cast<float>(static_cast<double>(engine_()) / 2147483648.0 - 1.0); }
  // Pink (1/f) noise: Paul Kellet's filter bank over white noise.
  float pink() {
    float w = white();
    p_[0] = 0.99886f * p_[0] + w * 0.0555179f;
    p_[1] = 0.99332f * p_[1] + w * 0.0750759f;
    p_[2] = 0.96900f * p_[2] + w * 0.1538520f;
    p_[3] = 0.86650f * p_[3] + w * 0.3104856f;
    p_[4] = 0.55000f * p_[4] + w * 0.5329522f;
    p_[5] = -0.7616f * p_[5] - w * 0.0168980f;
    float out = p_[0] + p_[1] + p_[2] + p_[3] + p_[4] + p_[5] + p_[6] + w * 0.5362f;
    p_[6] = w * 0.115926f;
    return out * 0.11f;
  }

private:
  std::mt19937 engine_;
  float p_[7] = {};
};

Samples generate(double seconds, const std::function<float(double)>& f) {
  Samples s(static_cast<std::size_t>(at(seconds)));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = f(static_cast<double>(i) / kRate);
  return s;
}

double rms(const Samples& s) {
  double sum = 0;
  for (float x : s) sum += static_cast<double>(x) * x;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// A note with five harmonics, each weaker than the last.
float note(double hz, double t) {
  double v = 0;
  for (int h = 1; h <= 5; ++h) v += std::sin(2 * std::numbers::pi * hz * h * t) / h;
  return static_cast<float>(v);
}

// Signals without speech: none of them may give a window.
TEST(WindowCutter, GivesNoWindowWithoutSpeech) {
  struct Case {
    const char* name;
    std::function<Samples()> make;
  };
  const Case cases[] = {
      {"digital silence", [] { return Samples(at(20), 0.0f); }},
      {"room noise at -60 dB",
       [] {
         Noise n(1);
         return generate(20, [&](double) { return 0.001f * n.pink(); });
       }},
      {"white noise",
       [] {
         Noise n(2);
         return generate(20, [&](double) { return 0.3f * n.white(); });
       }},
      {"pink noise",
       [] {
         Noise n(3);
         return generate(20, [&](double) { return 0.3f * n.pink(); });
       }},
      {"a 440 Hz tone",
       [] {
         return generate(20,
                         [](double t) { return 0.5f * std::sin(2 * std::numbers::pi * 440 * t); });
       }},
      {"a 150 Hz tone",
       [] {
         return generate(20,
                         [](double t) { return 0.5f * std::sin(2 * std::numbers::pi * 150 * t); });
       }},
      {"three chords, held in turn",
       [] {
         // C major, A minor, G major (equal temperament), 7 s each, changing abruptly.
         const double chords[3][3] = {
             {261.63, 329.63, 392.00}, {220.00, 261.63, 329.63}, {196.00, 246.94, 293.66}};
         return generate(21, [&](double t) {
           const double* c = chords[std::min(2, static_cast<int>(t / 7))];
           return 0.1f * (note(c[0], t) + note(c[1], t) + note(c[2], t));
         });
       }},
      {"noise that starts and stops",
       [] {
         Noise n(4);
         return generate(15, [&](double t) { return t > 4 && t < 10 ? 0.3f * n.white() : 0.0f; });
       }},
      {"a tone that starts and stops",
       [] {
         return generate(15, [](double t) {
           return t > 4 && t < 10
                      ? 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * t))
                      : 0.0f;
         });
       }},
      {"short beeps",
       [] {
         // 0.3 s of 1 kHz, then of 697 + 1209 Hz (a telephone key), 3 s apart.
         return generate(10, [](double t) {
           auto tone = [&](double hz) { return std::sin(2 * std::numbers::pi * hz * t); };
           double v = t > 3 && t < 3.3     ? tone(1000)
                      : t > 6.3 && t < 6.6 ? tone(697) + tone(1209)
                                           : 0;
           return 0.4f * static_cast<float>(v);
         });
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(cut(c.make())), " none") << c.name;
  }
}

// --- Speech ---------------------------------------------------------------

// A temporary directory for the speech made at test time.
class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vad-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

bool haveTool(const char* name) {
  std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Any audio file sox reads, as 16 kHz mono samples.
Samples decode(const std::filesystem::path& audio, const std::filesystem::path& scratch) {
  std::filesystem::path raw = scratch / "decoded.f32";
  std::string command = "sox " + quoted(audio.string()) +
                        " -r 16000 -c 1 -e floating-point -b 32 -t raw " + quoted(raw.string());
  if (std::system(command.c_str()) != 0) throw std::runtime_error("sox failed: " + command);
  std::ifstream in(raw, std::ios::binary);
  Samples s;
  float v;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) s.push_back(v);
  return s;
}

Samples speak(const std::string& text, const std::filesystem::path& scratch) {
  std::filesystem::path wav = scratch / "spoken.wav";
  std::string command = "espeak-ng -w " + quoted(wav.string()) + " " + quoted(text);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng failed");
  return decode(wav, scratch);
}

// Where a clean recording's speech lies: from the first to the last 10 ms
// whose energy is within `range` dB of its loudest 10 ms.
Span speechIn(const Samples& s, double range = 35) {
  std::vector<double> energy;
  for (std::size_t i = 0; i + 160 <= s.size(); i += 160) {
    double e = 0;
    for (std::size_t j = i; j < i + 160; ++j) e += static_cast<double>(s[j]) * s[j];
    energy.push_back(e);
  }
  double loudest = *std::max_element(energy.begin(), energy.end());
  std::int64_t first = -1, last = -1;
  for (std::size_t f = 0; f < energy.size(); ++f) {
    if (energy[f] > loudest * std::pow(10.0, -range / 10)) {
      if (first < 0) first = static_cast<std::int64_t>(f);
      last = static_cast<std::int64_t>(f);
    }
  }
  return {first * 160, (last + 1) * 160};
}

// Every window lies in the stream, the windows are ordered, apart and at
// most 30 s long, and every given stretch of speech lies inside one of them.
void expectWindowsCover(const std::vector<Span>& windows, std::int64_t length,
                        const std::vector<Span>& speech, const std::string& name) {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EXPECT_GE(windows[i].begin, i == 0 ? 0 : windows[i - 1].end) << name << show(windows);
    EXPECT_LT(windows[i].begin, windows[i].end) << name << show(windows);
    EXPECT_LE(windows[i].end, length) << name << show(windows);
    EXPECT_LE(windows[i].end - windows[i].begin, 30 * kRate) << name << show(windows);
  }
  for (Span s : speech) {
    bool inside = std::any_of(windows.begin(), windows.end(),
                              [&](Span w) { return w.begin <= s.begin && s.end <= w.end; });
    EXPECT_TRUE(inside) << name << ": speech [" << static_cast<double>(s.begin) / kRate << " s, "
                        << static_cast<double>(s.end) / kRate
                        << " s) is not inside one window:" << show(windows);
  }
}

const char* const kLibriVox[] = {"0870", "0880", "0890", "0920", "0930"};

std::filesystem::path libriVoxClip(const char* id) {
  return std::filesystem::path(CLIPWRIGHT_SPEECH_TEST_DATA) /
         (std::string("sense_and_sensibility_01_austen_64kb-") + id + ".wav");
}

class WindowCutterSpeech : public testing::Test {
protected:
  void SetUp() override {
    if (!haveTool("sox") || !haveTool("espeak-ng")) GTEST_SKIP() << "needs sox and espeak-ng";
    if (!std::filesystem::exists(libriVoxClip(kLibriVox[0]))) {
      GTEST_SKIP() << "needs pocketsphinx-testdata";
    }
  }
  TempDir scratch_;
};

// Speech at a given level, with silence around it, and over noise.
TEST_F(WindowCutterSpeech, WindowsCoverEverySpokenWord) {
  struct Case {
    std::string name;
    Samples samples;
    std::vector<Span> speech;
  };
  std::vector<Case> cases;
  for (const char* id : kLibriVox) {
    Samples s = decode(libriVoxClip(id), scratch_.path());
    cases.push_back({std::string("LibriVox ") + id, s, {speechIn(s)}});
  }
  Samples sentence = speak("The quick brown fox jumps over the lazy dog.", scratch_.path());
  Span spoken = speechIn(sentence);
  for (float gain : {1.0f, 0.1f, 0.01f, 0.002f}) {
    Samples s(at(2), 0.0f);
    for (float x : sentence) s.push_back(x * gain);
    s.resize(s.size() + at(2), 0.0f);
    cases.push_back({"espeak-ng at gain " + std::to_string(gain),
                     s,
                     {{spoken.begin + at(2), spoken.end + at(2)}}});
  }
  Samples yes = speak("Yes.", scratch_.path());
  Samples alone(at(3), 0.0f);
  alone.insert(alone.end(), yes.begin(), yes.end());
  alone.resize(alone.size() + at(3), 0.0f);
  Span word = speechIn(yes);
  cases.push_back({"one short word", alone, {{word.begin + at(3), word.end + at(3)}}});

  // Over noise below the speech (its RMS while it is spoken), with 2 s of
  // noise alone before and after. What must be covered is the speech that
  // stands out of the noise: the 10 ms within 25 dB of the loudest (the
  // clips end in breaths 30 dB down).
  struct Noisy {
    const char* kind;
    double snr;
  };
  for (Noisy noisy : {Noisy{"pink", 10}, Noisy{"white", 10}, Noisy{"pink", 5}}) {
    for (const char* id : {"0870", "0920"}) {
      Samples clip = decode(libriVoxClip(id), scratch_.path());
      Span s = speechIn(clip, 25);
      double level = rms(Samples(clip.begin() + s.begin, clip.begin() + s.end));
      Samples mixed(at(2), 0.0f);
      mixed.insert(mixed.end(), clip.begin(), clip.end());
      mixed.resize(mixed.size() + at(2), 0.0f);
      Noise n(7);
      bool pink = std::string(noisy.kind) == "pink";
      Samples noise = generate(static_cast<double>(mixed.size()) / kRate,
                               [&](double) { return pink ? n.pink() : n.white(); });
      double scale = level / rms(noise) * std::pow(10.0, -noisy.snr / 20);
      for (std::size_t i = 0; i < mixed.size(); ++i)
        mixed[i] += static_cast<float>(noise[i] * scale);
      cases.push_back({std::string(noisy.kind) + " noise " + std::to_string(noisy.snr) +
                           " dB below LibriVox " + id,
                       mixed,
                       {{s.begin + at(2), s.end + at(2)}}});
    }
  }
  for (const Case& c : cases) {
    std::vector<Span> windows = cut(c.samples);
    expectWindowsCover(windows, static_cast<std::int64_t>(c.samples.size()), c.speech, c.name);
    // A little of the silence around the speech, not all of it.
    for (Span w : windows) {
      EXPECT_GE(w.begin, c.speech.front().begin - at(1.0)) << c.name << show(windows);
      EXPECT_LE(w.end, c.speech.back().end + at(1.0)) << c.name << show(windows);
    }
  }
}

// Two minutes of talk: the LibriVox clips and spoken sentences with pauses
// of 0.6 to 3 s between them, over faint room noise.
class WindowCutterLongTalk : public WindowCutterSpeech {
protected:
  void SetUp() override {
    WindowCutterSpeech::SetUp();
    if (IsSkipped()) return;
    std::vector<Samples> parts;
    for (const char* id : kLibriVox) parts.push_back(decode(libriVoxClip(id), scratch_.path()));
    for (const char* text : {"She sells sea shells by the sea shore.",
                             "Nobody minds the noise of the trains at night.",
                             "Seven slow ships sailed south in the spring."}) {
      parts.push_back(speak(text, scratch_.path()));
    }
    const double pauses[] = {0.6, 1.2, 3.0, 0.8, 2.0, 1.0, 0.7, 1.5};
    std::size_t k = 0;
    while (talk_.size() < static_cast<std::size_t>(at(120))) {
      const Samples& part = parts[k % parts.size()];
      talk_.resize(talk_.size() + at(pauses[k % std::size(pauses)]), 0.0f);
      Span s = speechIn(part);
      auto offset = static_cast<std::int64_t>(talk_.size());
      speech_.push_back({s.begin + offset, s.end + offset});
      talk_.insert(talk_.end(), part.begin(), part.end());
      ++k;
    }
    talk_.resize(talk_.size() + at(1), 0.0f);
    Noise n(9);
    for (float& x : talk_) x += 0.0005f * n.pink();
  }
  Samples talk_;
  std::vector<Span> speech_;  // where each clip or sentence speaks
};

TEST_F(WindowCutterLongTalk, WindowsHoldWholeUtterancesAndEndInPauses) {
  std::vector<Span> windows = cut(talk_);
  expectWindowsCover(windows, static_cast<std::int64_t>(talk_.size()), speech_, "two minutes");
  EXPECT_GE(windows.size(), 4u) << show(windows);
  // Each edge lies in a pause between utterances (none cuts one in two).
  for (Span w : windows) {
    for (std::int64_t edge : {w.begin, w.end}) {
      for (Span s : speech_) {
        EXPECT_FALSE(edge > s.begin && edge < s.end)
            << "edge at " << static_cast<double>(edge) / kRate << " s" << show(windows);
      }
    }
  }
}

// A reader keeps the samples from firstSampleNeeded() on: every window
// still to come lies there, and they are at most a window and a second.
TEST_F(WindowCutterLongTalk, SaysWhichSamplesTheWindowsToComeNeed) {
  WindowCutter cutter;
  std::int64_t needed = 0, fed = 0, most = 0;
  std::size_t windows = 0;
  auto check = [&](const std::vector<Span>& closed) {
    for (Span w : closed) EXPECT_GE(w.begin, needed) << "window " << windows;
    windows += closed.size();
    EXPECT_GE(cutter.firstSampleNeeded(), needed);
    needed = cutter.firstSampleNeeded();
    most = std::max(most, fed - needed);
  };
  for (std::size_t i = 0; i < talk_.size(); i += 4096) {
    std::size_t n = std::min<std::size_t>(4096, talk_.size() - i);
    fed += static_cast<std::int64_t>(n);
    check(cutter.feed(std::span<const float>(talk_.data() + i, n)));
  }
  check(cutter.finish());
  EXPECT_EQ(windows, cut(talk_).size());
  EXPECT_LE(most, at(30 + 1)) << "samples kept: " << static_cast<double>(most) / kRate << " s";
}

TEST_F(WindowCutterLongTalk, WindowsDoNotDependOnHowTheStreamIsFed) {
  std::vector<Span> whole = cut(talk_);
  for (std::size_t chunk : {1u, 160u, 4096u}) {
    EXPECT_EQ(show(cut(talk_, chunk)), show(whole)) << "chunks of " << chunk;
  }
}

// Speech without a pause for 70 s (noise whose level rises and falls four
// times a second, as syllables do) is cut where it is quietest: at the two
// dips of 80 ms that the second halves of the first two windows hold.
TEST(WindowCutter, CutsSpeechLongerThanAWindowAtItsQuietestPoint) {
  Noise n(5);
  const double dips[] = {22.0, 47.0};
  Samples talk = generate(70, [&](double t) {
    double envelope = 0.05 + std::pow(std::sin(2 * std::numbers::pi * 2 * t), 2);
    for (double d : dips) {
      if (std::abs(t - d) < 0.04) envelope = 0.0005;
    }
    return static_cast<float>(0.3 * envelope) * n.white();
  });
  std::vector<Span> windows = cut(talk);
  ASSERT_EQ(windows.size(), 3u) << show(windows);
  EXPECT_LE(windows[0].begin, at(0.1)) << show(windows);
  EXPECT_EQ(windows[2].end, static_cast<std::int64_t>(talk.size())) << show(windows);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(windows[i].end, windows[i + 1].begin) << show(windows);
    EXPECT_NEAR(static_cast<double>(windows[i].end) / kRate, dips[i], 0.03) << show(windows);
  }
  // The same windows however the stream is fed.
  EXPECT_EQ(show(cut(talk, 1)), show(windows));
  EXPECT_EQ(show(cut(talk, 4096)), show(windows));
}

TEST(WindowCutter, TakesStreamsShorterThanAFrameAndRefusesTinyWindows) {
  EXPECT_EQ(show(cut(Samples{})), " none");
  EXPECT_EQ(show(cut(Samples(100, 0.5f))), " none");
  EXPECT_THROW(WindowCutter(kRate - 1), std::invalid_argument);
}

}  // namespace
}  // namespace whisper
