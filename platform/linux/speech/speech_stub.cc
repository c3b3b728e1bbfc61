/*
 * Fills in the speech interface without a recognizer: no locale resolves and both factories throw
 * the same error, while the identifier conversion does real work.
 */
#include "platform/linux/speech.h"

namespace clipwright::linux_platform {

std::optional<Locale> resolveLocale(const std::string&, const std::vector<std::string>&) {
  return std::nullopt;
}

std::string bcp47Identifier(const Locale& locale) {
  std::string tag = locale.identifier;
  // Only underscores change, so `pt_BR` becomes `pt-BR` and letter case stays as it was.
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::shared_ptr<SpeechTranscriber> makeTranscriber(Executor, const Locale&, TranscriberOptions) {
  throw Error(kSpeechDomain, 38, "speech recognition is not built yet");
}

std::unique_ptr<SpeechAnalyzer> makeAnalyzer(Executor, std::vector<std::shared_ptr<SpeechTranscriber>>,
                                             ModelInventory&) {
  throw Error(kSpeechDomain, 38, "speech recognition is not built yet");
}

}  // namespace clipwright::linux_platform

namespace clipwright::linux_platform {
void silenceLibraryLogging() {}
}  // namespace clipwright::linux_platform
