/*
 * Turns each run whose start and end are finite into one word, keeping run order and text
 * unchanged.
 */
#include "pass/words.h"

#include <cmath>

namespace clipwright {

// 0.0626 becomes 62.6, then 63, then 0.063; halves round away from zero.
double roundToMilliseconds(double x) { return std::round(x * 1000.0) / 1000.0; }

std::vector<TimedWord> extractWords(const AttributedString& text) {
  std::vector<TimedWord> words;
  for (const TextRun& run : text.runs) {
    if (!run.timeRange) continue;
    const double start = run.timeRange->start.seconds();
    const double end = run.timeRange->end().seconds();
    if (!std::isfinite(start) || !std::isfinite(end)) continue;
    // The end is also kept unrounded, for computing progress.
    words.push_back(
        TimedWord{WordEntry{run.characters, roundToMilliseconds(start), roundToMilliseconds(end)},
                  run.confidence, end});
  }
  return words;
}

}  // namespace clipwright
