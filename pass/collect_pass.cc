/*
 * Drains one transcriber's results in order, collecting words and confidences while word end times
 * drive thinned progress events.
 */
#include "pass/collect_pass.h"

#include <cmath>

#include "output/event.h"

namespace clipwright {

Async<Pass> collectPass(Platform& platform, Locale locale,
                        std::shared_ptr<SpeechTranscriber> transcriber, std::int64_t passIndex,
                        double audioDuration, std::vector<Locale> supportedLocales) {
  Pass pass{std::move(locale), {}, 0.0};
  double confidenceSum = 0.0;
  std::int64_t confidenceCount = 0;
  // Below zero, so that a first progress of 0 already counts as a rise.
  double lastProgress = -1.0;
  const double passCount = static_cast<double>(supportedLocales.size());

  AsyncSequence<TranscriptionResult>& results = transcriber->results();
  while (std::optional<TranscriptionResult> result = co_await results.next()) {
    for (TimedWord& word : extractWords(result->text)) {
      // Only the entry is moved out; the confidence and the unrounded end are still read below.
      pass.words.push_back(std::move(word.entry));
      if (word.runConfidence) {
        ++confidenceCount;
        confidenceSum += *word.runConfidence;
      }
      // fmin is IEEE minNum: a NaN operand yields the other one.
      const double fraction = std::fmin(word.endSeconds / audioDuration, 1.0);
      // In pass 1 of 2, a word ending at 1 s of 5 s gives (0.2 + 1) / 2 = 0.6.
      const double p = (fraction + static_cast<double>(passIndex)) / passCount;
      if (p - lastProgress >= 0.01) {
        say(platform, {{"progress", std::fmin(p, 0.99)}});
        lastProgress = p;
      }
    }
  }
  pass.confidence =
      confidenceCount > 0 ? confidenceSum / static_cast<double>(confidenceCount) : 0.0;
  co_return pass;
}

}  // namespace clipwright
