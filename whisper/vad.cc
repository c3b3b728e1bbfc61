// The detector looks for what makes speech speech rather than for loudness:
// the energy of speech in each band rises and falls with the syllables, a
// few times a second. A frame of 32 ms every 10 ms gives the log energy of 8
// bands between 200 Hz and 4 kHz; a median over 70 ms takes clicks out, and
// a band-pass filter at 2-8 Hz over each band's log energy gives its
// syllabic modulation, in dB, whatever the level. Silence, steady noise
// (white, pink, room), a tone or a held chord keep that modulation near
// 0 dB; speech swings it by 5-20 dB, and over moderate noise still by
// several. A frame is speech when, over the 0.6 s around it, its bands swing
// both up and down often enough: a level that only steps (a noise or a
// chord that starts or stops) swings one way, and a frame whose sound lies
// in a few frequencies (a beep) swings none. Pauses under 0.4 s are filled,
// stretches under 0.2 s dropped.
//
// Windows gather whole stretches, padded by 0.5 s before and 0.4 s after,
// while they fit in maxSamples; a window ends in the middle of the pause
// before the stretch that does not fit, or after 3 s without speech. A
// single stretch longer than a window is cut at the quietest frame of the
// window's second half. Every step has a fixed look-ahead and history,
// counted in frames, so the windows are a function of the samples alone;
// the state is the frames since the open window began plus under a second.
#include "whisper/vad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <deque>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace whisper {
namespace {

constexpr int kRate = 16000;
constexpr int kHop = 160;    // 10 ms between frames
constexpr int kFrame = 512;  // a 32 ms analysis window
constexpr int kBands = 8;
constexpr std::array<double, kBands + 1> kBandEdgesHz = {200,  400,  630,  900, 1250,
                                                         1700, 2300, 3100, 4000};
// Band powers are floored at -80 dB (full scale 0 dB), so that digital
// silence and the dither of quiet recordings read as one steady level.
constexpr double kPowerFloor = 1e-8;
// The modulation filter: a band-pass at 4 Hz over the 100 frames a second.
constexpr double kModulationHz = 4.0;
constexpr double kModulationQ = 0.7;
// A band is modulated in a frame when its filtered log energy is this far
// from 0 dB.
constexpr double kModulatedDb = 2.0;
// Clicks up to kMedian / 2 frames long are taken out of the band levels.
constexpr int kMedian = 7;
// A frame's swings count only when kSpreadBins of its frequency bins
// (200 Hz - 4 kHz) lie within 30 dB of the loudest.
constexpr float kSpreadPower = 1e-3f;
constexpr int kSpreadBins = 12;
// A frame is speech when, over the kSmooth frames either side, the share of
// band-frames modulated (each band counting as often as it swings the way
// it swings less) is at least this.
constexpr int kSmooth = 30;
constexpr double kSpeechShare = 0.12;
// Pauses shorter than this (frames) inside speech are speech; stretches
// shorter than kMinStretch frames are dropped.
constexpr int kGapFill = 40;
constexpr int kMinStretch = 20;
// A window reaches this far (samples) before and after its speech: more
// before, since in noise the first syllable is found late. After, at most
// kGapFill frames, so a window never reaches into the next stretch.
constexpr std::int64_t kPadBefore = 8000;
constexpr std::int64_t kPadAfter = 6400;
// A window that would begin or end this close (samples) to the stream's
// start or end reaches it.
constexpr std::int64_t kEdge = kRate;
// A pause this long (frames) ends a window.
constexpr int kCloseGap = 300;

static_assert(kPadAfter <= std::int64_t{kGapFill} * kHop);

// The samples a frame stands for: the middle 10 ms of its window.
std::int64_t frameBegin(std::int64_t frame) { return frame * kHop + (kFrame - kHop) / 2; }
std::int64_t frameEnd(std::int64_t frame) { return frameBegin(frame) + kHop; }
std::int64_t frameCentre(std::int64_t frame) { return frame * kHop + kFrame / 2; }

// An in-place radix-2 FFT of kFrame points.
class Fft {
public:
  Fft() {
    for (int i = 0; i < kFrame / 2; ++i) {
      double angle = -2.0 * std::numbers::pi * i / kFrame;
      twiddles_[i] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    }
    int bits = 0;
    while ((1 << bits) < kFrame) ++bits;
    for (int i = 0; i < kFrame; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      reversed_[i] = r;
    }
  }

  void transform(std::array<std::complex<float>, kFrame>& x) const {
    for (int i = 0; i < kFrame; ++i) {
      if (i < reversed_[i]) std::swap(x[i], x[reversed_[i]]);
    }
    for (int size = 2; size <= kFrame; size *= 2) {
      int half = size / 2;
      int step = kFrame / size;
      for (int start = 0; start < kFrame; start += size) {
        for (int k = 0; k < half; ++k) {
          std::complex<float> t = twiddles_[k * step] * x[start + k + half];
          x[start + k + half] = x[start + k] - t;
          x[start + k] += t;
        }
      }
    }
  }

private:
  std::array<std::complex<float>, kFrame / 2> twiddles_;
  std::array<int, kFrame> reversed_;
};

struct Frame {
  float energy = 0;  // dB, 200 Hz - 4 kHz
  // Per band: +1 or -1 when the band's modulation is above kModulatedDb or
  // below minus it, else 0.
  std::array<std::int8_t, kBands> swing{};
  std::array<float, kBands> level{};  // dB
  bool narrow = false;                // its sound lies in a few frequencies
  bool speech = false;                // the frame is decided to be speech
};

}  // namespace

struct WindowCutter::State {
  explicit State(std::int64_t maxSamples) : maxSamples(maxSamples) {
    for (int n = 0; n < kFrame; ++n) {
      hann[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFrame));
      hannPower += static_cast<double>(hann[n]) * hann[n];
    }
    for (int b = 0; b <= kBands; ++b) {
      bandBin[b] = static_cast<int>(std::lround(kBandEdgesHz[b] * kFrame / kRate));
    }
    double w0 = 2.0 * std::numbers::pi * kModulationHz * kHop / kRate;
    double alpha = std::sin(w0) / (2.0 * kModulationQ);
    double a0 = 1.0 + alpha;
    b0 = alpha / a0;
    a1 = -2.0 * std::cos(w0) / a0;
    a2 = (1.0 - alpha) / a0;
  }

  // Settings and constants.
  std::int64_t maxSamples;
  Fft fft;
  std::array<float, kFrame> hann{};
  double hannPower = 0;
  std::array<int, kBands + 1> bandBin{};
  double b0 = 0, a1 = 0, a2 = 0;  // the band-pass (b1 = 0, b2 = -b0)

  // Samples not yet framed: buffer[offset] is sample `nextFrame * kHop`.
  std::vector<float> buffer;
  std::size_t offset = 0;
  std::int64_t samplesSeen = 0;

  // Each band's modulation filter: the last two inputs and outputs.
  struct Filter {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };
  std::array<Filter, kBands> filters{};

  // Frames from index `firstFrame` on; `nextFrame` is the next to compute,
  // `nextScored` the next whose speech flag is decided.
  std::deque<Frame> frames;
  std::int64_t firstFrame = 0;
  std::int64_t nextFrame = 0;
  std::int64_t nextScored = 0;

  // The stretch being found: raw speech frames with pauses under kGapFill
  // filled in. `confirmed` once it is kMinStretch frames long.
  bool inStretch = false;
  bool confirmed = false;
  std::int64_t stretchFirst = 0;
  std::int64_t stretchLast = 0;

  // The open window: from `windowBegin` (samples); `speechEnd` is the end of
  // its last finished stretch (or -1), `speechStart` the start of its
  // current or last stretch, `lastSpeechFrame` the frame where speech was
  // last seen.
  bool windowOpen = false;
  std::int64_t windowBegin = 0;
  std::int64_t speechEnd = -1;
  std::int64_t speechStart = 0;
  std::int64_t lastSpeechFrame = 0;
  std::int64_t previousEnd = 0;  // the end of the last window given out

  std::vector<Span> out;

  const Frame& at(std::int64_t index) const {
    return frames[static_cast<std::size_t>(index - firstFrame)];
  }
  Frame& at(std::int64_t index) { return frames[static_cast<std::size_t>(index - firstFrame)]; }

  // Takes the samples a piece at a time, so that a long span fed at once is
  // never copied whole.
  void addSamples(std::span<const float> samples) {
    constexpr std::size_t kPiece = 8 * kFrame;
    for (std::size_t i = 0; i < samples.size(); i += kPiece) {
      std::span<const float> piece = samples.subspan(i, std::min(kPiece, samples.size() - i));
      buffer.insert(buffer.end(), piece.begin(), piece.end());
      samplesSeen += static_cast<std::int64_t>(piece.size());
      while (buffer.size() - offset >= static_cast<std::size_t>(kFrame)) {
        analyse(&buffer[offset]);
        offset += kHop;
        score(false);
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
      offset = 0;
    }
  }

  void analyse(const float* samples) {
    std::array<std::complex<float>, kFrame> x;
    for (int n = 0; n < kFrame; ++n) x[n] = {samples[n] * hann[n], 0.0f};
    fft.transform(x);
    Frame frame;
    double total = 0;
    for (int b = 0; b < kBands; ++b) {
      double sum = 0;
      for (int k = bandBin[b]; k < bandBin[b + 1]; ++k) sum += std::norm(x[k]);
      total += sum;
      frame.level[b] = static_cast<float>(
          10.0 * std::log10(sum / (hannPower * (bandBin[b + 1] - bandBin[b])) + kPowerFloor));
    }
    // Speech spreads its sound over many frequencies at once (harmonics,
    // formants, hiss); a frame whose sound lies in a few (a beep, a whistle,
    // a telephone key) swings nothing.
    float loudest = 0;
    for (int k = bandBin[0]; k < bandBin[kBands]; ++k) loudest = std::max(loudest, std::norm(x[k]));
    int spread = 0;
    for (int k = bandBin[0]; k < bandBin[kBands]; ++k) {
      spread += std::norm(x[k]) >= loudest * kSpreadPower;
    }
    frame.narrow = spread < kSpreadBins;
    frame.energy = static_cast<float>(
        10.0 * std::log10(total / (hannPower * (bandBin[kBands] - bandBin[0])) + kPowerFloor));
    frames.push_back(frame);
    modulation(nextFrame);
    ++nextFrame;
  }

  // Each band's level, its clicks removed by a median over kMedian frames,
  // through the modulation filter: the swings of the frame kMedian / 2
  // before frame t.
  void modulation(std::int64_t t) {
    constexpr int kHalf = kMedian / 2;
    for (int b = 0; b < kBands; ++b) {
      std::array<float, kMedian> window;
      for (int i = 0; i < kMedian; ++i) {
        // Before the stream, as if it had always sounded as it starts.
        window[i] = at(std::max<std::int64_t>(0, t - i)).level[b];
      }
      std::nth_element(window.begin(), window.begin() + kHalf, window.end());
      double level = window[kHalf];
      Filter& f = filters[b];
      if (t == 0) f.x1 = f.x2 = level;
      double y = b0 * (level - f.x2) - a1 * f.y1 - a2 * f.y2;
      f.x2 = f.x1;
      f.x1 = level;
      f.y2 = f.y1;
      f.y1 = y;
      if (t >= kHalf && !at(t - kHalf).narrow) {
        at(t - kHalf).swing[b] = y >= kModulatedDb ? 1 : y <= -kModulatedDb ? -1 : 0;
      }
    }
  }

  // Decides the speech flag of every frame whose neighbourhood is known (all
  // remaining ones at the end of the stream) and passes it on.
  void score(bool end) {
    while (nextScored < nextFrame && (end || nextScored + kSmooth + kMedian / 2 < nextFrame)) {
      std::int64_t from = std::max(firstFrame, nextScored - kSmooth);
      std::int64_t to = std::min(nextFrame - 1, nextScored + kSmooth);
      // A band counts as often as it swings both ways: a step in the level
      // (a noise or a chord that starts or stops) swings one way only.
      int sum = 0;
      for (int b = 0; b < kBands; ++b) {
        int up = 0, down = 0;
        for (std::int64_t i = from; i <= to; ++i) {
          up += at(i).swing[b] > 0;
          down += at(i).swing[b] < 0;
        }
        sum += 2 * std::min(up, down);
      }
      // Near the ends of the stream the average is over the frames there are.
      double share = static_cast<double>(sum) / (kBands * static_cast<double>(to - from + 1));
      at(nextScored).speech = share >= kSpeechShare;
      track(nextScored);
      ++nextScored;
    }
    dropOldFrames();
  }

  // Stretches of speech frames, with pauses under kGapFill filled.
  void track(std::int64_t t) {
    if (at(t).speech) {
      if (!inStretch) {
        inStretch = true;
        confirmed = false;
        stretchFirst = t;
      }
      stretchLast = t;
      if (!confirmed && stretchLast - stretchFirst + 1 >= kMinStretch) {
        confirmed = true;
        stretchStarted(stretchFirst);
      }
      if (confirmed) stretchGrew(stretchLast);
    } else if (inStretch && t - stretchLast >= kGapFill) {
      inStretch = false;
      if (confirmed) stretchEnded(stretchLast);
    }
    if (!inStretch) idle(t);
  }

  void stretchStarted(std::int64_t first) {
    std::int64_t start = frameBegin(first);
    if (!windowOpen) {
      windowOpen = true;
      windowBegin = std::max(previousEnd, start - kPadBefore);
      // Nobody speaks before the stream: the first window takes its start
      // rather than leave the detector's blind first frames out.
      if (previousEnd == 0 && windowBegin < kEdge) windowBegin = 0;
      speechEnd = -1;
    }
    speechStart = start;
  }

  void stretchGrew(std::int64_t last) {
    lastSpeechFrame = last;
    std::int64_t end = frameEnd(last);
    while (end + kPadAfter > windowBegin + maxSamples) {
      if (speechEnd >= 0) {
        // The window already holds speech: it ends in the pause before this
        // stretch, and the next one starts there.
        std::int64_t cut = std::min(speechEnd + kPadAfter, (speechEnd + speechStart) / 2);
        emit(cut);
        windowBegin = std::max(cut, speechStart - kPadBefore);
      } else {
        // One stretch longer than a window: cut it at its quietest point in
        // the window's second half.
        std::int64_t cut = quietestPoint(windowBegin + maxSamples / 2,
                                         std::min(windowBegin + maxSamples, frameCentre(last)));
        emit(cut);
        windowBegin = cut;
        speechStart = cut;
      }
      windowOpen = true;
      speechEnd = -1;
    }
  }

  void stretchEnded(std::int64_t last) {
    lastSpeechFrame = last;
    speechEnd = frameEnd(last);
  }

  // Ends the open window after a long pause, or once no stretch that starts
  // after frame t could fit in it.
  void idle(std::int64_t t) {
    if (windowOpen && speechEnd >= 0 &&
        (t - lastSpeechFrame >= kCloseGap ||
         frameEnd(t + kMinStretch) + kPadAfter > windowBegin + maxSamples)) {
      emit(speechEnd + kPadAfter);
    }
  }

  // The frame centre in [from, to] (samples) where the energy, averaged over
  // 5 frames, is lowest; the earliest of equals.
  std::int64_t quietestPoint(std::int64_t from, std::int64_t to) const {
    std::int64_t first = std::max(firstFrame + 2, (from - kFrame / 2 + kHop - 1) / kHop);
    std::int64_t last = std::min(nextFrame - 3, (to - kFrame / 2) / kHop);
    if (last < first) return std::clamp(to, from, windowBegin + maxSamples);
    std::int64_t best = first;
    double bestEnergy = 0;
    for (std::int64_t f = first; f <= last; ++f) {
      double sum = 0;
      for (std::int64_t i = f - 2; i <= f + 2; ++i) sum += at(i).energy;
      if (f == first || sum < bestEnergy) {
        bestEnergy = sum;
        best = f;
      }
    }
    return frameCentre(best);
  }

  void emit(std::int64_t end) {
    end = std::min(end, samplesSeen);
    if (end > windowBegin) out.push_back({windowBegin, end});
    previousEnd = std::max(previousEnd, end);
    windowOpen = false;
  }

  // Keeps the frames that scoring, the stretch and the open window's cut
  // may still read.
  void dropOldFrames() {
    std::int64_t keep = nextScored - kSmooth - kMedian;
    if (inStretch) keep = std::min(keep, stretchFirst - kPadBefore / kHop - 3);
    if (windowOpen) keep = std::min(keep, (windowBegin - kFrame / 2) / kHop - 3);
    while (firstFrame < keep && !frames.empty()) {
      frames.pop_front();
      ++firstFrame;
    }
  }

  std::int64_t firstSampleNeeded() const {
    if (windowOpen) return windowBegin;
    std::int64_t next = inStretch ? stretchFirst : nextScored;
    std::int64_t begin = std::max(previousEnd, frameBegin(next) - kPadBefore);
    return previousEnd == 0 && begin < kEdge ? 0 : begin;
  }

  void finish() {
    score(true);
    if (inStretch) {
      inStretch = false;
      if (confirmed) stretchEnded(stretchLast);
    }
    if (windowOpen) {
      // Likewise the last window takes the stream's end when it is near.
      emit(speechEnd + kPadAfter + kEdge > samplesSeen ? samplesSeen : speechEnd + kPadAfter);
    }
  }
};

WindowCutter::WindowCutter(std::int64_t maxSamples)
    : maxSamples_(maxSamples), state_(std::make_unique<State>(maxSamples)) {
  if (maxSamples_ < kRate) throw std::invalid_argument("WindowCutter: a window shorter than 1 s");
}

WindowCutter::~WindowCutter() = default;
WindowCutter::WindowCutter(WindowCutter&&) noexcept = default;
WindowCutter& WindowCutter::operator=(WindowCutter&&) noexcept = default;

std::vector<Span> WindowCutter::feed(std::span<const float> samples) {
  state_->addSamples(samples);
  return std::exchange(state_->out, {});
}

std::int64_t WindowCutter::firstSampleNeeded() const { return state_->firstSampleNeeded(); }

std::vector<Span> WindowCutter::finish() {
  state_->finish();
  return std::exchange(state_->out, {});
}

}  // namespace whisper
