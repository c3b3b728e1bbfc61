/*
 * Strips numeric suffixes from words and builds an utterance's attributed text; attributedText
 * copies each word as given, so suffixes must come off beforehand.
 */
#include "platform/linux/speech/recognized_words.h"

#include <cctype>

namespace clipwright::linux_platform::speech {

std::string withoutPronunciationSuffix(const std::string& word) {
  // "word(N)" with N one or more digits.
  if (word.size() < 4 || word.back() != ')') return word;
  const std::size_t open = word.rfind('(');
  // Rejects a suffix with no word before it or no digits inside: "abc()" has open 3 and size 5, so
  // it stays whole.
  if (open == std::string::npos || open == 0 || open + 2 >= word.size()) return word;
  for (std::size_t i = open + 1; i + 1 < word.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(word[i]))) return word;
  return word.substr(0, open);
}

AttributedString attributedText(const std::vector<RecognizedWord>& words, std::int32_t frameRate,
                                RunAttributes attributes) {
  AttributedString text;
  for (const RecognizedWord& word : words) {
    // No separator leads or trails, and no words give no runs.
    if (!text.runs.empty()) text.runs.push_back(TextRun{" ", std::nullopt, std::nullopt});
    TextRun run{word.text, std::nullopt, std::nullopt};
    // endFrame is inclusive, hence the + 1: frames 10 to 19 last 10 frames. Widening first keeps
    // the sum from overflowing 32 bits.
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
