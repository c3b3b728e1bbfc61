// Recognition in the recognizer process, and locale resolution through ICU.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/model_inventory.h"
#include "platform/platform.h"

namespace clipwright::linux_platform {

// The supported locale for an identifier as a user would write it ("en-US",
// "en_us", "en_US.UTF-8", "sr-Latn-RS", "pt"), given the languages that have
// a model (the inventory's tags: each a language of the Whisper models by
// its BCP 47 subtag, "en", "jv"): any region and script ICU accepts of such
// a language. None for anything else. The returned locale's identifier is
// the identifier's canonical BCP 47 tag, without keywords, extensions and
// private use ("en_GB.UTF-8" -> "en-GB").
std::optional<Locale> resolveLocale(const std::string& identifier,
                                    const std::vector<std::string>& knownTags);

// The BCP 47 form of a locale identifier ("en_US" -> "en-US").
std::string bcp47Identifier(const Locale& locale);

// A transcriber whose results are delivered on `ex`.
std::shared_ptr<SpeechTranscriber> makeTranscriber(Executor ex, const Locale& locale,
                                                   TranscriberOptions options);

// The recognizer processes of one run (speech/recognizers.h), whose replies
// are read on `ex`.
class Recognizers;
std::shared_ptr<Recognizers> makeRecognizers(Executor ex, std::string executable);

// The recognizer executable: beside the running executable in a build tree,
// under ../lib/clipwright-speech/ from it once installed.
std::string recognizerExecutable();

// An analyzer that decodes with the installed model for the modules' locale
// and feeds `modules` (transcribers made by makeTranscriber above). Decoding
// runs in the model's recognizer process from `recognizers`; the analyzer
// itself waits for it on `ex` without blocking.
std::unique_ptr<SpeechAnalyzer> makeAnalyzer(
    Executor ex, std::vector<std::shared_ptr<SpeechTranscriber>> modules, ModelInventory& models,
    std::shared_ptr<Recognizers> recognizers);

}  // namespace clipwright::linux_platform
