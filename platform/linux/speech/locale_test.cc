// Locale resolution: every language of the Whisper models in every region
// and script ICU accepts, under the tag the identifier spells; nothing for
// a language the models lack, for garbage, or without a model.
#include <gtest/gtest.h>

#include "platform/linux/speech.h"
#include "whisper/languages.h"

namespace clipwright::linux_platform {
namespace {

// What the inventory lists when a model can serve: each language of the
// models by its BCP 47 language subtag alone.
std::vector<std::string> whisperTags() {
  std::vector<std::string> tags;
  for (const whisper::Language& language : whisper::languages()) tags.emplace_back(language.bcp47);
  return tags;
}

struct Case {
  std::string identifier;
  std::optional<std::string> tag;  // resolved, or unsupported
};

const Case kCases[] = {
    // Every way a user writes en-US.
    {"en-US", "en-US"},
    {"en_US", "en-US"},
    {"en-us", "en-US"},
    {"EN_us", "en-US"},
    {"en_US.UTF-8", "en-US"},
    {"en_US.utf8", "en-US"},
    {"en_US@calendar=gregorian", "en-US"},
    {"en_US.UTF-8@calendar=buddhist", "en-US"},
    {"en-Latn-US", "en-Latn-US"},
    // Keywords, extensions and private use do not change the speech.
    {"en-US-u-ca-buddhist", "en-US"},
    {"en-US-x-private", "en-US"},
    {"de_CH@calendar=gregorian", "de-CH"},
    {"es-419-x-private", "es-419"},
    // A language alone is itself.
    {"en", "en"},
    {"EN", "en"},
    {"de", "de"},
    {"haw", "haw"},
    // One language in several regions.
    {"en-GB", "en-GB"},
    {"en_AU.UTF-8", "en-AU"},
    {"en-IN", "en-IN"},
    {"pt-BR", "pt-BR"},
    {"pt_pt", "pt-PT"},
    {"es-MX", "es-MX"},
    {"es-AR", "es-AR"},
    {"fr-CA", "fr-CA"},
    {"fr_FR.UTF-8", "fr-FR"},
    {"de-AT", "de-AT"},
    {"kk_KZ.UTF-8", "kk-KZ"},
    // Scripts, however they are spelt.
    {"sr-Latn-RS", "sr-Latn-RS"},
    {"sr_Cyrl_RS", "sr-Cyrl-RS"},
    {"sr-Cyrl", "sr-Cyrl"},
    {"zh-Hant-TW", "zh-Hant-TW"},
    {"zh_Hant_TW", "zh-Hant-TW"},
    {"zh-Hans-CN", "zh-Hans-CN"},
    {"ZH-cn", "zh-CN"},
    {"zh-HK", "zh-HK"},
    {"uz-Cyrl-UZ", "uz-Cyrl-UZ"},
    {"en-Cyrl-US", "en-Cyrl-US"},
    // The models' "no" and "jw" under the subtags locales carry, and the
    // old codes of Hebrew and Indonesian.
    {"nb-NO", "nb-NO"},
    {"nn-NO", "nn-NO"},
    {"jv-ID", "jv-ID"},
    {"haw-US", "haw-US"},
    {"he-IL", "he-IL"},
    // Languages the models lack.
    {"tlh", std::nullopt},
    {"tlh-Latn-US", std::nullopt},
    {"ga-IE", std::nullopt},
    {"kl-GL", std::nullopt},
    {"yue", std::nullopt},
    {"xx", std::nullopt},
    {"xx-GB", std::nullopt},
    // The catalog's old sources name Kazakh "kz", which is no language code.
    {"kz", std::nullopt},
    // Empty, blank, padded or malformed.
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"\t", std::nullopt},
    {" en-US", std::nullopt},
    {"en-US ", std::nullopt},
    {"en-US\n", std::nullopt},
    {"en US", std::nullopt},
    {"en GB", std::nullopt},
    {"-en", std::nullopt},
    {"--help", std::nullopt},
    {"en-", std::nullopt},
    {"en--US", std::nullopt},
    {"en_US.", std::nullopt},
    {"en_US@", std::nullopt},
    {".UTF-8", std::nullopt},
    {"en-US-toolongsubtag", std::nullopt},
    {"e", std::nullopt},
    {"C", std::nullopt},
    {"POSIX", std::nullopt},
    {"und-US", std::nullopt},
    {"und-GB", std::nullopt},
    {"x-private", std::nullopt},
    {"../../etc", std::nullopt},
    {"en-US/../../etc", std::nullopt},
    {"/usr/share", std::nullopt},
    {"en\xC3\xA9-US", std::nullopt},
    {std::string("en\0US", 5), std::nullopt},
};

TEST(ResolveLocaleTest, AWhisperLanguageInAnyRegionAndScriptIsItsOwnTag) {
  const std::vector<std::string> known = whisperTags();
  for (const Case& c : kCases) {
    SCOPED_TRACE("identifier \"" + c.identifier + "\"");
    const std::optional<Locale> locale = resolveLocale(c.identifier, known);
    EXPECT_EQ(locale ? std::optional(locale->identifier) : std::nullopt, c.tag);
    if (!locale) continue;
    // The result event names the same tag, whose language the models know.
    EXPECT_EQ(bcp47Identifier(*locale), *c.tag);
    EXPECT_TRUE(whisper::modelLanguageFor(c.tag->substr(0, c.tag->find('-'))));
  }
}

TEST(ResolveLocaleTest, EveryLanguageOfTheModelsResolvesAloneAndInARegion) {
  const std::vector<std::string> known = whisperTags();
  ASSERT_EQ(known.size(), 99u);
  for (const whisper::Language& language : whisper::languages()) {
    const std::string bare(language.bcp47);
    SCOPED_TRACE(bare);
    EXPECT_EQ(resolveLocale(bare, known), Locale{bare});
    EXPECT_EQ(resolveLocale(bare + "_CH.UTF-8", known), Locale{bare + "-CH"});
  }
}

TEST(ResolveLocaleTest, NothingResolvesWithoutAModel) {
  // The inventory lists no language when no model can serve (a model choice
  // that names nothing): then no locale is supported.
  for (const char* identifier : {"en-US", "en", "sr-Latn-RS"}) {
    SCOPED_TRACE(identifier);
    EXPECT_EQ(resolveLocale(identifier, {}), std::nullopt);
  }
  // Only the languages listed resolve.
  EXPECT_EQ(resolveLocale("de-DE", {"en"}), std::nullopt);
  EXPECT_EQ(resolveLocale("en-GB", {"en"}), Locale{"en-GB"});
  EXPECT_EQ(resolveLocale("nb-NO", {"no"}), Locale{"nb-NO"});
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

}  // namespace
}  // namespace clipwright::linux_platform
