// Timed words of one recognition result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "output/event.h"
#include "platform/attributed_text.h"

namespace clipwright {

// One recognized word as reported: its text and its start and end in
// seconds, rounded to milliseconds.
struct WordEntry {
  std::string w;
  double s = 0;
  double e = 0;

  JsonObject toJson() const { return {{"w", w}, {"s", s}, {"e", e}}; }
  friend bool operator==(const WordEntry&, const WordEntry&) = default;
};

struct TimedWord {
  WordEntry entry;
  std::optional<double> runConfidence;
  double endSeconds = 0;  // the end before rounding, for progress
};

// x rounded to 3 decimals, halfway cases away from zero.
double roundToMilliseconds(double x);

// One entry per run that carries a time range, in text order; the run's
// characters unchanged. A run whose start or end has no finite value in
// seconds yields nothing, since such a time could never be reported.
std::vector<TimedWord> extractWords(const AttributedString& text);

}  // namespace clipwright
