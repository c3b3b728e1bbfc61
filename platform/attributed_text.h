// The text of one recognition result: consecutive runs that together make the
// whole text, each with the attributes the recognizer attached to it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/media_time.h"

namespace clipwright {

struct TextRun {
  std::string characters;                // UTF-8, exactly as recognized
  std::optional<CMTimeRange> timeRange;  // where in the audio it was heard
  std::optional<double> confidence;      // 0..1 as the recognizer rates it
};

struct AttributedString {
  std::vector<TextRun> runs;

  std::string characters() const {
    std::string all;
    for (const TextRun& run : runs) all += run.characters;
    return all;
  }
};

}  // namespace clipwright
