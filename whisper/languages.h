// The languages of Whisper's multilingual models, by the model's own code
// (the text of its language token without "<|" and "|>"), and the BCP 47
// language subtag a locale carries for each.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace whisper {

struct Language {
  std::string_view code;   // the model's: "en", "jw", "haw"
  std::string_view bcp47;  // the locale's language subtag: "en", "jv", "haw"
  std::string_view name;   // English name
};

// Every language of the multilingual models, in the order of their tokens.
std::span<const Language> languages();

// The model's code for a BCP 47 language subtag ("jv" -> "jw", "nb" -> "no",
// "iw" -> "he"), if the models know that language.
std::optional<std::string_view> modelLanguageFor(std::string_view bcp47Language);

}  // namespace whisper
