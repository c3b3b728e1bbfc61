#include <gtest/gtest.h>

#include "platform/linux/speech.h"
#include "whisper/languages.h"

namespace clipwright::linux_platform {
namespace {

const std::vector<std::string> kEnglishOnly{"en-US"};
const std::vector<std::string> kEnglishAndGerman{"en-US", "de-DE"};

struct Case {
  std::string identifier;
  std::optional<std::string> withEnglishOnly;  // resolved tag, or unsupported
  std::optional<std::string> withEnglishAndGerman;
};

const Case kCases[] = {
    // Every way a user writes en-US.
    {"en-US", "en-US", "en-US"},
    {"en_US", "en-US", "en-US"},
    {"en-us", "en-US", "en-US"},
    {"EN_us", "en-US", "en-US"},
    {"EN-US", "en-US", "en-US"},
    {"en_US.UTF-8", "en-US", "en-US"},
    {"en_US.utf8", "en-US", "en-US"},
    {"en_US@calendar=gregorian", "en-US", "en-US"},
    {"en_US.UTF-8@calendar=buddhist", "en-US", "en-US"},
    {"en-Latn-US", "en-US", "en-US"},
    {"en-US-u-ca-buddhist", "en-US", "en-US"},
    // Private use does not change the language or the region.
    {"en-US-x-private", "en-US", "en-US"},
    // A bare language is its likely region.
    {"en", "en-US", "en-US"},
    {"EN", "en-US", "en-US"},
    {"en-Latn", "en-US", "en-US"},
    {"de", std::nullopt, "de-DE"},
    {"de_DE.UTF-8", std::nullopt, "de-DE"},
    {"de-de", std::nullopt, "de-DE"},
    // Another region or script is another locale.
    {"en-GB", std::nullopt, std::nullopt},
    {"en_AU.UTF-8", std::nullopt, std::nullopt},
    {"en-Cyrl-US", std::nullopt, std::nullopt},
    {"de-AT", std::nullopt, std::nullopt},
    {"xx-YY", std::nullopt, std::nullopt},
    {"xx", std::nullopt, std::nullopt},
    // Empty, blank, padded or malformed.
    {"", std::nullopt, std::nullopt},
    {"   ", std::nullopt, std::nullopt},
    {"\t", std::nullopt, std::nullopt},
    {" en-US", std::nullopt, std::nullopt},
    {"en-US ", std::nullopt, std::nullopt},
    {"en-US\n", std::nullopt, std::nullopt},
    {"en US", std::nullopt, std::nullopt},
    {"-en", std::nullopt, std::nullopt},
    {"--help", std::nullopt, std::nullopt},
    {"en-", std::nullopt, std::nullopt},
    {"en--US", std::nullopt, std::nullopt},
    {"en_US.", std::nullopt, std::nullopt},
    {"en_US@", std::nullopt, std::nullopt},
    {".UTF-8", std::nullopt, std::nullopt},
    {"en-US-toolongsubtag", std::nullopt, std::nullopt},
    {"e", std::nullopt, std::nullopt},
    {"C", std::nullopt, std::nullopt},
    {"POSIX", std::nullopt, std::nullopt},
    {"und-US", std::nullopt, std::nullopt},
    {"x-private", std::nullopt, std::nullopt},
    {"../../etc", std::nullopt, std::nullopt},
    {"en-US/../../etc", std::nullopt, std::nullopt},
    {"/usr/share", std::nullopt, std::nullopt},
    {"en\xC3\xA9-US", std::nullopt, std::nullopt},
    {std::string("en\0US", 5), std::nullopt, std::nullopt},
};

TEST(ResolveLocaleTest, IdentifiersResolveToTheTagOfTheirModel) {
  for (const Case& c : kCases) {
    SCOPED_TRACE("identifier \"" + c.identifier + "\"");
    const std::optional<Locale> englishOnly = resolveLocale(c.identifier, kEnglishOnly);
    const std::optional<Locale> both = resolveLocale(c.identifier, kEnglishAndGerman);
    EXPECT_EQ(englishOnly ? std::optional(englishOnly->identifier) : std::nullopt,
              c.withEnglishOnly)
        << "with {en-US}";
    EXPECT_EQ(both ? std::optional(both->identifier) : std::nullopt, c.withEnglishAndGerman)
        << "with {en-US, de-DE}";
  }
}

TEST(ResolveLocaleTest, NothingResolvesWithoutModels) {
  for (const char* identifier : {"en-US", "en", "de-DE"}) {
    SCOPED_TRACE(identifier);
    EXPECT_EQ(resolveLocale(identifier, {}), std::nullopt);
  }
}

TEST(ResolveLocaleTest, TheLikelyRegionMustHaveTheModel) {
  // "en" means en-US; an English model for another region does not make it
  // supported, while asking for that region explicitly does.
  const std::vector<std::string> britishOnly{"en-GB"};
  EXPECT_EQ(resolveLocale("en", britishOnly), std::nullopt);
  EXPECT_EQ(resolveLocale("en_GB.UTF-8", britishOnly), Locale{"en-GB"});
  EXPECT_EQ(resolveLocale("en", {"en-GB", "en-US"}), Locale{"en-US"});
}

// The tags of Debian's model and of the shipped catalog.
const std::vector<std::string> kShippedTags{
    "en-US", "de-DE", "ca-ES", "el-GR", "en-IN", "es-ES", "es-MX", "fr-FR",
    "hi-IN", "it-IT", "kk-KZ", "nl-NL", "pt-BR", "ru-RU", "zh-CN",
};

TEST(ResolveLocaleTest, IdentifiersResolveToTheShippedCatalogsTags) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      // A bare language is the region its speakers most likely mean.
      {"es", "es-ES"},
      {"pt", "pt-BR"},
      {"kk", "kk-KZ"},
      {"fr", "fr-FR"},
      {"ru", "ru-RU"},
      {"hi", "hi-IN"},
      {"el", "el-GR"},
      {"ca", "ca-ES"},
      {"nl", "nl-NL"},
      {"it", "it-IT"},
      {"en", "en-US"},
      {"de", "de-DE"},
      // Regions and scripts as users write them.
      {"es_MX", "es-MX"},
      {"es-mx", "es-MX"},
      {"es_ES.UTF-8", "es-ES"},
      {"fr_FR.UTF-8", "fr-FR"},
      {"pt_BR", "pt-BR"},
      {"en_IN", "en-IN"},
      {"kk_KZ.UTF-8", "kk-KZ"},
      {"kk-Cyrl-KZ", "kk-KZ"},
      {"ru_RU.KOI8-R", "ru-RU"},
      // Simplified Chinese in China, however it is spelt.
      {"zh", "zh-CN"},
      {"zh-Hans", "zh-CN"},
      {"zh_CN", "zh-CN"},
      {"zh-Hans-CN", "zh-CN"},
      {"zh_CN.UTF-8", "zh-CN"},
      {"ZH-cn", "zh-CN"},
      // Traditional Chinese, or another region, is not that model.
      {"zh-TW", std::nullopt},
      {"zh-Hant", std::nullopt},
      {"zh_TW.UTF-8", std::nullopt},
      {"zh-Hant-CN", std::nullopt},
      {"zh-HK", std::nullopt},
      {"yue", std::nullopt},
      // Regions without a model.
      {"es-AR", std::nullopt},
      {"pt-PT", std::nullopt},
      {"fr-CA", std::nullopt},
      {"kk-Latn-KZ", std::nullopt},
      {"en-GB", std::nullopt},
      // The catalog's sources name Kazakh "kz", which is no language code.
      {"kz", std::nullopt},
  };
  for (const auto& [identifier, tag] : cases) {
    SCOPED_TRACE("identifier \"" + identifier + "\"");
    const std::optional<Locale> locale = resolveLocale(identifier, kShippedTags);
    EXPECT_EQ(locale ? std::optional(locale->identifier) : std::nullopt, tag);
    // The result event names the catalog's tag.
    if (locale) EXPECT_EQ(bcp47Identifier(*locale), *tag);
  }
}

// What a Whisper model's inventory lists: each language of the models by its
// BCP 47 language subtag alone.
std::vector<std::string> whisperTags() {
  std::vector<std::string> tags;
  for (const whisper::Language& language : whisper::languages()) tags.emplace_back(language.bcp47);
  return tags;
}

TEST(ResolveLocaleTest, ALanguageAloneTakesEveryRegionAndScript) {
  const std::vector<std::string> known = whisperTags();
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"en-GB", "en-GB"},
      {"en_GB.UTF-8", "en-GB"},
      {"en-US", "en-US"},
      {"en", "en"},
      {"pt-BR", "pt-BR"},
      {"pt_pt", "pt-PT"},
      {"zh-Hans-CN", "zh-Hans-CN"},
      {"zh_Hant_TW", "zh-Hant-TW"},
      {"sr-Latn-RS", "sr-Latn-RS"},
      {"sr-Cyrl", "sr-Cyrl"},
      // The models' "no" and "jw" under the subtags locales carry.
      {"nb-NO", "nb-NO"},
      {"nn-NO", "nn-NO"},
      {"jv-ID", "jv-ID"},
      {"haw-US", "haw-US"},
      // Keywords, extensions and private use do not change the speech.
      {"de_CH@calendar=gregorian", "de-CH"},
      {"fr-CA-u-ca-buddhist", "fr-CA"},
      {"es-419-x-private", "es-419"},
      // Languages the models do not know, and what is no locale.
      {"tlh", std::nullopt},
      {"tlh-Latn-US", std::nullopt},
      {"xx", std::nullopt},
      {"xx-GB", std::nullopt},
      {"und-GB", std::nullopt},
      {"en GB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [identifier, tag] : cases) {
    SCOPED_TRACE("identifier \"" + identifier + "\"");
    const std::optional<Locale> locale = resolveLocale(identifier, known);
    EXPECT_EQ(locale ? std::optional(locale->identifier) : std::nullopt, tag);
    if (locale) {
      // The result event names the same tag.
      EXPECT_EQ(bcp47Identifier(*locale), *tag);
      // And it is a tag whose language the models know.
      const std::string language = tag->substr(0, tag->find('-'));
      EXPECT_TRUE(whisper::modelLanguageFor(language)) << language;
    }
  }
  // A language alone is never a region's model: the old rule still holds
  // for full tags.
  EXPECT_EQ(resolveLocale("en-GB", {"en-US"}), std::nullopt);
  EXPECT_EQ(resolveLocale("en-GB", {"en"}), Locale{"en-GB"});
}

TEST(Bcp47IdentifierTest, GivesTheHyphenatedTag) {
  const std::pair<std::string, std::string> cases[] = {
      {"en-US", "en-US"}, {"en_US", "en-US"},       {"EN_us", "en-US"},
      {"de_DE", "de-DE"}, {"en_US.UTF-8", "en-US"}, {"zh_Hant_TW", "zh-Hant-TW"},
      {"en", "en"},
  };
  for (const auto& [identifier, tag] : cases) {
    SCOPED_TRACE(identifier);
    EXPECT_EQ(bcp47Identifier(Locale{identifier}), tag);
  }
}

TEST(Bcp47IdentifierTest, ResolvedLocalesKeepTheirTag) {
  for (const std::string& tag : kEnglishAndGerman) {
    SCOPED_TRACE(tag);
    const std::optional<Locale> locale = resolveLocale(tag, kEnglishAndGerman);
    ASSERT_TRUE(locale);
    EXPECT_EQ(bcp47Identifier(*locale), tag);
  }
}

}  // namespace
}  // namespace clipwright::linux_platform
