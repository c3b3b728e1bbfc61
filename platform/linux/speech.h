// Recognition through PocketSphinx, and locale resolution through ICU.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/model_inventory.h"
#include "platform/platform.h"

namespace clipwright::linux_platform {

// The supported locale for an identifier as a user would write it ("en-US",
// "en_us", "en_US.UTF-8", "en"), given the canonical tags that have models;
// none for anything else. The returned locale's identifier is the tag.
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
