// Words as the engine recognizes them, and their attributed text: what the
// tool reads from its recognizer without linking the engine itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/attributed_text.h"

namespace clipwright::linux_platform::speech {

// Which attributes a word run carries.
struct RunAttributes {
  bool timeRange = true;
  bool confidence = true;
};

// One recognized word of a window, as the engine reports it.
struct RecognizedWord {
  std::string text;         // without the spaces around it
  std::int32_t startFrame;  // first frame
  std::int32_t endFrame;    // last frame, inclusive
  double confidence;        // the word's probability, 0..1
};

// The attributed text of one window's words: words as runs timed in frames of
// `frameRate`, separated by untimed single-space runs.
AttributedString attributedText(const std::vector<RecognizedWord>& words, std::int32_t frameRate,
                                RunAttributes attributes);

}  // namespace clipwright::linux_platform::speech
