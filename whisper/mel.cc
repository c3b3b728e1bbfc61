// The reference feature extractor's numpy path, step by step: zero padding to
// 30 s, reflect padding of half a window at each end (centred frames), a
// periodic Hann window, the power spectrum of 201 bins, Slaney's mel filter
// bank (Slaney's scale and area normalisation, as librosa makes it), log10
// clamped at 1e-10, the last of the 3001 frames dropped, then the dynamic
// range cut to 8 (log10 units) below the maximum and the (x + 4) / 4 scaling.
// The transform and the filters run in double, the reference's precision up
// to the log; the last steps in float, as the reference's are.
#include "whisper/mel.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "whisper/error.h"

namespace whisper {
namespace {

constexpr int kFftLength = 400;
constexpr int kBins = kFftLength / 2 + 1;
constexpr int kPad = kFftLength / 2;

// The windowed real transform as a matrix: column 2f is w[n] cos(2 pi f n / N),
// column 2f+1 is -w[n] sin(2 pi f n / N), row n.
const std::vector<double>& windowedTransform() {
  static const std::vector<double> table = [] {
    std::vector<double> t(static_cast<size_t>(kFftLength) * 2 * kBins);
    for (int n = 0; n < kFftLength; ++n) {
      const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kFftLength);
      for (int f = 0; f < kBins; ++f) {
        const double angle = 2 * std::numbers::pi * ((f * n) % kFftLength) / kFftLength;
        t[static_cast<size_t>(n) * 2 * kBins + 2 * f] = window * std::cos(angle);
        t[static_cast<size_t>(n) * 2 * kBins + 2 * f + 1] = -window * std::sin(angle);
      }
    }
    return t;
  }();
  return table;
}

// Slaney's scale: linear below 1 kHz, logarithmic above.
double hertzToMel(double hertz) {
  constexpr double kMinLogHertz = 1000.0, kMinLogMel = 15.0;
  const double logStep = 27.0 / std::log(6.4);
  if (hertz >= kMinLogHertz) return kMinLogMel + std::log(hertz / kMinLogHertz) * logStep;
  return 3.0 * hertz / 200.0;
}

double melToHertz(double mel) {
  constexpr double kMinLogHertz = 1000.0, kMinLogMel = 15.0;
  const double logStep = std::log(6.4) / 27.0;
  if (mel >= kMinLogMel) return kMinLogHertz * std::exp(logStep * (mel - kMinLogMel));
  return 200.0 * mel / 3.0;
}

// numMels x kBins: triangles between mel-spaced edges from 0 to 8 kHz, each
// scaled by 2 / (its width in Hz).
std::vector<double> makeMelFilters(int numMels) {
  const double melMin = hertzToMel(0.0), melMax = hertzToMel(kSampleRate / 2.0);
  std::vector<double> edges(numMels + 2);
  for (int i = 0; i < numMels + 2; ++i) {
    edges[i] = melToHertz(melMin + (melMax - melMin) * i / (numMels + 1));
  }
  std::vector<double> filters(static_cast<size_t>(numMels) * kBins);
  for (int m = 0; m < numMels; ++m) {
    const double norm = 2.0 / (edges[m + 2] - edges[m]);
    for (int f = 0; f < kBins; ++f) {
      const double hertz = static_cast<double>(kSampleRate / 2) * f / (kBins - 1);
      const double down = (hertz - edges[m]) / (edges[m + 1] - edges[m]);
      const double up = (edges[m + 2] - hertz) / (edges[m + 2] - edges[m + 1]);
      filters[static_cast<size_t>(m) * kBins + f] = std::max(0.0, std::min(down, up)) * norm;
    }
  }
  return filters;
}

const std::vector<double>& melFilters(int numMels) {
  static const std::vector<double> filters80 = makeMelFilters(80);
  static const std::vector<double> filters128 = makeMelFilters(128);
  return numMels == 80 ? filters80 : filters128;
}

}  // namespace

std::vector<float> logMelSpectrogram(std::span<const float> samples, int numMelBins,
                                     ThreadPool* pool) {
  if (numMelBins != 80 && numMelBins != 128) {
    throw std::invalid_argument("logMelSpectrogram: " + std::to_string(numMelBins) +
                                " mel bins, not 80 or 128");
  }
  const size_t count = std::min(samples.size(), static_cast<size_t>(kWindowSamples));
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(samples[i])) {
      throw Error(ErrorCode::kAudioInvalid,
                  "front end: sample " + std::to_string(i) + " is not a finite number");
    }
  }
  // Sample j of the centred signal, reflected at both ends of the padded window.
  auto sample = [&](long j) -> double {
    long i = j - kPad;
    if (i < 0) i = -i;
    if (i >= kWindowSamples) i = 2L * (kWindowSamples - 1) - i;
    return i < static_cast<long>(count) ? samples[i] : 0.0;
  };

  // Blocks of frames, each its own products. A block of silent frames
  // (the padding of a short window) has a spectrum of zeros, left as
  // they are.
  constexpr int kFrames = 128;
  const int blocks = blocksOf(kWindowFrames, kFrames);
  std::vector<double> frames(static_cast<size_t>(kWindowFrames) * kFftLength);
  std::vector<double> power(static_cast<size_t>(kWindowFrames) * kBins);
  const std::vector<double>& transform = windowedTransform();
  std::vector<double> spectrum(static_cast<size_t>(threadCount(pool)) * kFrames * 2 * kBins);
  forBlocks(pool, blocks, std::int64_t{kWindowFrames} * 2 * kBins * kFftLength,
            [&](int block, int thread) {
              const int first = block * kFrames;
              const int n = std::min(kFrames, kWindowFrames - first);
              double* in = frames.data() + static_cast<size_t>(first) * kFftLength;
              bool silent = true;
              for (int t = 0; t < n; ++t)
                for (int j = 0; j < kFftLength; ++j) {
                  const double x = sample(static_cast<long>(first + t) * kHopSamples + j);
                  in[static_cast<size_t>(t) * kFftLength + j] = x;
                  silent = silent && x == 0.0;
                }
              if (silent) return;
              double* s = spectrum.data() + static_cast<size_t>(thread) * kFrames * 2 * kBins;
              cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, 2 * kBins, kFftLength, 1.0,
                          in, kFftLength, transform.data(), 2 * kBins, 0.0, s, 2 * kBins);
              double* p = power.data() + static_cast<size_t>(first) * kBins;
              for (size_t i = 0; i < static_cast<size_t>(n) * kBins; ++i)
                p[i] = s[2 * i] * s[2 * i] + s[2 * i + 1] * s[2 * i + 1];
            });
  std::vector<double> mel(static_cast<size_t>(numMelBins) * kWindowFrames);
  const std::vector<double>& filters = melFilters(numMelBins);
  forBlocks(pool, blocks, std::int64_t{numMelBins} * kWindowFrames * kBins, [&](int block, int) {
    const int first = block * kFrames;
    const int n = std::min(kFrames, kWindowFrames - first);
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, numMelBins, n, kBins, 1.0, filters.data(),
                kBins, power.data() + static_cast<size_t>(first) * kBins, kBins, 0.0,
                mel.data() + first, kWindowFrames);
  });

  std::vector<float> out(mel.size());
  float max = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < mel.size(); ++i) {
    out[i] = static_cast<float>(std::log10(std::max(mel[i], 1e-10)));
    max = std::max(max, out[i]);
  }
  for (float& x : out) x = (std::max(x, max - 8.0f) + 4.0f) / 4.0f;
  return out;
}

}  // namespace whisper
