// Locale identifiers as users write them, resolved through ICU: every
// language of the Whisper models (whisper/languages.h) in every region and
// script ICU accepts, as long as the inventory has a model for it.
#include <unicode/uloc.h>

#include <string_view>

#include "platform/base/text.h"
#include "platform/linux/speech.h"
#include "whisper/languages.h"

namespace clipwright::linux_platform {

namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <class Pred>
bool nonEmptyAndAll(std::string_view text, Pred pred) {
  if (text.empty()) return false;
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}

// The ICU locale ID ("en_US") of an identifier in BCP 47 form, ICU/POSIX form
// ("en_US"), with a POSIX charset ("en_US.UTF-8") and/or a modifier or ICU
// keywords ("en_US@calendar=gregorian"), in any letter case. None for
// anything that is not a well-formed tag with a language, including any
// identifier with spaces around or inside it.
std::optional<std::string> icuLocaleId(std::string_view identifier) {
  std::string_view stem = identifier;
  if (const std::size_t at = stem.find('@'); at != std::string_view::npos) {
    if (!nonEmptyAndAll(stem.substr(at + 1), [](char c) {
          return isAsciiAlnum(c) || c == '=' || c == ';' || c == '-' || c == '_';
        }))
      return std::nullopt;
    stem = stem.substr(0, at);
  }
  if (const std::size_t dot = stem.find('.'); dot != std::string_view::npos) {
    if (!nonEmptyAndAll(stem.substr(dot + 1),
                        [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_'; }))
      return std::nullopt;
    stem = stem.substr(0, dot);
  }
  if (!nonEmptyAndAll(stem, [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_'; }))
    return std::nullopt;

  const std::string tag = base::hyphenated(stem);
  char id[ULOC_FULLNAME_CAPACITY];
  int32_t parsed = 0;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = uloc_forLanguageTag(tag.c_str(), id, sizeof id, &parsed, &status);
  // The whole tag must parse: ICU stops quietly at the first bad subtag.
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0 ||
      parsed != static_cast<int32_t>(tag.size()))
    return std::nullopt;
  std::string result(id, static_cast<std::size_t>(length));

  char language[ULOC_LANG_CAPACITY];
  status = U_ZERO_ERROR;
  const int32_t languageLength =
      uloc_getLanguage(result.c_str(), language, sizeof language, &status);
  if (U_FAILURE(status) || languageLength <= 0) return std::nullopt;  // "und-US", "x-private"
  return result;
}

// The language subtag of an ICU locale ID ("sr_Latn_RS" -> "sr"), or "".
std::string languageOf(const std::string& icuId) {
  char language[ULOC_LANG_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uloc_getLanguage(icuId.c_str(), language, sizeof language, &status);
  if (U_FAILURE(status) || n <= 0) return {};
  return std::string(language, static_cast<std::size_t>(n));
}

// Whether a locale of `language` is the known tag `known`'s: the same
// language of the models, under either subtag ("nb" and "no", "iw" and
// "he").
bool sameLanguage(const std::string& language, const std::string& known) {
  const std::optional<std::string_view> ours = whisper::modelLanguageFor(language);
  return ours && ours == whisper::modelLanguageFor(known);
}

// The canonical BCP 47 tag of an ICU locale ID without its keywords,
// extensions and private use, which do not change the speech:
// "sr_Latn_RS@x=private" -> "sr-Latn-RS".
std::optional<std::string> canonicalTag(const std::string& icuId) {
  const std::string stem = icuId.substr(0, icuId.find('@'));
  char tag[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      uloc_toLanguageTag(stem.c_str(), tag, sizeof tag, /*strict=*/true, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0)
    return std::nullopt;
  return std::string(tag, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<Locale> resolveLocale(const std::string& identifier,
                                    const std::vector<std::string>& knownTags) {
  const std::optional<std::string> wanted = icuLocaleId(identifier);
  if (!wanted) return std::nullopt;
  // The locale is the identifier's own tag, whatever its region and script.
  const std::string language = languageOf(*wanted);
  for (const std::string& known : knownTags)
    if (sameLanguage(language, known)) {
      std::optional<std::string> tag = canonicalTag(*wanted);
      if (!tag) return std::nullopt;
      return Locale{std::move(*tag)};
    }
  return std::nullopt;
}

std::string bcp47Identifier(const Locale& locale) {
  if (const std::optional<std::string> id = icuLocaleId(locale.identifier)) {
    char tag[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uloc_toLanguageTag(id->c_str(), tag, sizeof tag, /*strict=*/false, &status);
    if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING && length > 0)
      return std::string(tag, static_cast<std::size_t>(length));
  }
  return base::hyphenated(locale.identifier);
}

}  // namespace clipwright::linux_platform
