// The front end: 16 kHz mono samples to the model's log-mel input, as the
// reference feature extractor makes it: padded with zeros (or cut) to 30 s,
// 25 ms Hann window (400 samples), 10 ms hop, power spectrum, the Slaney mel
// filter bank, log10 clamped at 1e-10, then max(x, max - 8), (x + 4) / 4.
#pragma once

#include <span>
#include <vector>

#include "whisper/parallel.h"

namespace whisper {

inline constexpr int kSampleRate = 16000;
inline constexpr int kWindowSamples = 30 * kSampleRate;
inline constexpr int kWindowFrames = 3000;
inline constexpr int kHopSamples = 160;

// numMelBins rows of kWindowFrames values, row-major. Takes at most
// kWindowSamples samples. Runs on `pool` when given, in blocks of frames:
// the same values whatever its thread count.
std::vector<float> logMelSpectrogram(std::span<const float> samples, int numMelBins,
                                     ThreadPool* pool = nullptr);

}  // namespace whisper
