/*
 * Turns one window's recognized words into attributed text runs, with a plain space run before
 * each word but the first.
 */
#include "platform/linux/frames/recognized_words.h"

namespace clipwright::linux_platform::speech {

AttributedString attributedText(const std::vector<RecognizedWord>& words, std::int32_t frameRate,
                                RunAttributes attributes) {
  AttributedString text;
  for (const RecognizedWord& word : words) {
    if (!text.runs.empty()) text.runs.push_back(TextRun{" ", std::nullopt, std::nullopt});
    TextRun run{word.text, std::nullopt, std::nullopt};
    // endFrame is inclusive, hence the + 1: frames 15 to 36 last 22. Widening first keeps the
    // subtraction from overflowing 32 bits.
    if (attributes.timeRange)
      run.timeRange =
          CMTimeRange{CMTime::make(word.startFrame, frameRate),
                      CMTime::make(std::int64_t{word.endFrame} - word.startFrame + 1, frameRate)};
    if (attributes.confidence) run.confidence = word.confidence;
    text.runs.push_back(std::move(run));
  }
  return text;
}

}  // namespace clipwright::linux_platform::speech
