/*
 * Keeps the fixed table of languages the multilingual models know and translates a locale's
 * language subtag into the code the models use. The whole table is handed out as a view, and a
 * lookup first tries a few special subtags, then scans the table for an exact match. Both work on
 * constant data of static storage, so nothing has to be set up first and the returned views stay
 * valid for the life of the program. The order of the rows carries meaning, since a row's index
 * gives its token.
 */
#include "whisper/languages.h"

#include <array>

namespace whisper {
namespace {

// The order of the models' language tokens: <|en|> is 50259, the next 50260.
constexpr std::array<Language, 99> kLanguages = {{
    {"en", "en", "English"},     {"zh", "zh", "Chinese"},    {"de", "de", "German"},
    {"es", "es", "Spanish"},     {"ru", "ru", "Russian"},    {"ko", "ko", "Korean"},
    {"fr", "fr", "French"},      {"ja", "ja", "Japanese"},   {"pt", "pt", "Portuguese"},
    {"tr", "tr", "Turkish"},     {"pl", "pl", "Polish"},     {"ca", "ca", "Catalan"},
    {"nl", "nl", "Dutch"},       {"ar", "ar", "Arabic"},     {"sv", "sv", "Swedish"},
    {"it", "it", "Italian"},     {"id", "id", "Indonesian"}, {"hi", "hi", "Hindi"},
    {"fi", "fi", "Finnish"},     {"vi", "vi", "Vietnamese"}, {"he", "he", "Hebrew"},
    {"uk", "uk", "Ukrainian"},   {"el", "el", "Greek"},      {"ms", "ms", "Malay"},
    {"cs", "cs", "Czech"},       {"ro", "ro", "Romanian"},   {"da", "da", "Danish"},
    {"hu", "hu", "Hungarian"},   {"ta", "ta", "Tamil"},      {"no", "no", "Norwegian"},
    {"th", "th", "Thai"},        {"ur", "ur", "Urdu"},       {"hr", "hr", "Croatian"},
    {"bg", "bg", "Bulgarian"},   {"lt", "lt", "Lithuanian"}, {"la", "la", "Latin"},
    {"mi", "mi", "Maori"},       {"ml", "ml", "Malayalam"},  {"cy", "cy", "Welsh"},
    {"sk", "sk", "Slovak"},      {"te", "te", "Telugu"},     {"fa", "fa", "Persian"},
    {"lv", "lv", "Latvian"},     {"bn", "bn", "Bengali"},    {"sr", "sr", "Serbian"},
    {"az", "az", "Azerbaijani"}, {"sl", "sl", "Slovenian"},  {"kn", "kn", "Kannada"},
    {"et", "et", "Estonian"},    {"mk", "mk", "Macedonian"}, {"br", "br", "Breton"},
    {"eu", "eu", "Basque"},      {"is", "is", "Icelandic"},  {"hy", "hy", "Armenian"},
    {"ne", "ne", "Nepali"},      {"mn", "mn", "Mongolian"},  {"bs", "bs", "Bosnian"},
    {"kk", "kk", "Kazakh"},      {"sq", "sq", "Albanian"},   {"sw", "sw", "Swahili"},
    {"gl", "gl", "Galician"},    {"mr", "mr", "Marathi"},    {"pa", "pa", "Punjabi"},
    {"si", "si", "Sinhala"},     {"km", "km", "Khmer"},      {"sn", "sn", "Shona"},
    {"yo", "yo", "Yoruba"},      {"so", "so", "Somali"},     {"af", "af", "Afrikaans"},
    {"oc", "oc", "Occitan"},     {"ka", "ka", "Georgian"},   {"be", "be", "Belarusian"},
    {"tg", "tg", "Tajik"},       {"sd", "sd", "Sindhi"},     {"gu", "gu", "Gujarati"},
    {"am", "am", "Amharic"},     {"yi", "yi", "Yiddish"},    {"lo", "lo", "Lao"},
    {"uz", "uz", "Uzbek"},       {"fo", "fo", "Faroese"},    {"ht", "ht", "Haitian Creole"},
    {"ps", "ps", "Pashto"},      {"tk", "tk", "Turkmen"},    {"nn", "nn", "Nynorsk"},
    {"mt", "mt", "Maltese"},     {"sa", "sa", "Sanskrit"},   {"lb", "lb", "Luxembourgish"},
    {"my", "my", "Myanmar"},     {"bo", "bo", "Tibetan"},    {"tl", "tl", "Tagalog"},
    {"mg", "mg", "Malagasy"},    {"as", "as", "Assamese"},   {"tt", "tt", "Tatar"},
    {"haw", "haw", "Hawaiian"},  {"ln", "ln", "Lingala"},    {"ha", "ha", "Hausa"},
    {"ba", "ba", "Bashkir"},     {"jw", "jv", "Javanese"},   {"su", "su", "Sundanese"},
}};

}  // namespace

// Index i belongs to token 50259 + i, so "de" at index 2 is 50261. Inserting or sorting rows would
// shift every later language to a wrong token.
std::span<const Language> languages() { return kLanguages; }

std::optional<std::string_view> modelLanguageFor(std::string_view bcp47Language) {
  // Subtags a locale may carry for a language the models name otherwise:
  // Norwegian Bokmål is the models' "no"; "iw", "in" and "jw" are the old
  // ISO 639 codes of Hebrew, Indonesian and Javanese.
  if (bcp47Language == "nb") return "no";
  if (bcp47Language == "iw") return "he";
  if (bcp47Language == "in") return "id";
  // The table lists this language under the subtag "jv", so the scan below would not find "jw",
  // although it is the models' own code.
  if (bcp47Language == "jw") return "jw";
  for (const Language& language : kLanguages) {
    // The comparison is exact and case-sensitive: "jv" gives "jw", while "EN" or a whole locale
    // such as "en-US" matches no row. Callers pass the bare lowercase subtag.
    if (language.bcp47 == bcp47Language) return language.code;
  }
  // An empty or unknown subtag ends here, so callers must handle the absence of a code.
  return std::nullopt;
}

}  // namespace whisper
