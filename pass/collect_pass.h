// One recognition pass seen from the consumer's side: the transcriber's
// results become the pass's words and mean confidence, and recognition
// progress is written as the words' end times advance.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pass/words.h"
#include "platform/platform.h"

namespace clipwright {

struct Pass {
  Locale locale;
  std::vector<WordEntry> words;
  double confidence = 0;  // mean over the timed words that carry one; 0 if none
};

// Reads `transcriber`'s results until they end. Writes a progress event
// whenever the overall progress, (fraction of this pass + passIndex) /
// passCount, has risen by at least 0.01 since the last one, capped at 0.99.
// Fails with the results' own error, unchanged.
Async<Pass> collectPass(Platform& platform, Locale locale,
                        std::shared_ptr<SpeechTranscriber> transcriber, std::int64_t passIndex,
                        double audioDuration, std::vector<Locale> supportedLocales);

}  // namespace clipwright
