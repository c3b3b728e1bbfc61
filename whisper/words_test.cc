/*
 * Checks groupWords against a table of token sequences, each spelled as raw bytes so that a
 * character can be cut between tokens. Every row gets a fresh vocabulary and tokenizer, and the
 * words returned are compared by text, token indices and position. The rows cover both splitting
 * at spaces and splitting into graphemes.
 */
#include "whisper/words.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "whisper/test_vocabulary.h"

namespace whisper {
namespace {

// The word a row expects. Real positions are not negative, so -1 can stand for "derive it from the
// indices": {1, 2} means 1 to 3. Rows that cut a token into graphemes give fractions instead.
struct Expected {
  std::string text;
  std::vector<int> indices;
  double begin = -1, end = -1;  // -1: a whole word, from its first token to past its last
};

// To add a case, add a row. In the row with 你 split over two tokens, its last byte is the first of
// three in token 1, hence the end at 1 + 1/3.
TEST(Words, GroupTokensAsTheReferenceDoes) {
  const struct {
    const char* name;
    const char* language;
    std::vector<std::string> tokens;  // each token's bytes
    std::vector<Expected> words;
  } cases[] = {
      {"a space starts a word, closing marks join the word before",
       "en",
       {" And", " Mr", ".", " John", " Dash", "wood"},
       {{" And", {0}}, {" Mr.", {1, 2}}, {" John", {3}}, {" Dashwood", {4, 5}}}},
      {"commas and exclamation marks",
       "de",
       {" Hallo", ",", " Welt", "!"},
       {{" Hallo,", {0, 1}}, {" Welt!", {2, 3}}}},
      {"an opening mark with its space joins the word after",
       "en",
       {" Say", " (", " hi", ")"},
       {{" Say", {0}}, {" ( hi)", {1, 2, 3}}}},
      {"quotes close after the word, then the full stop",
       "en",
       {" Say", " \"", "hi", "\"", "."},
       {{" Say", {0}}, {" \"hi\".", {1, 2, 3, 4}}}},
      {"a character split over tokens stays whole",
       "en",
       {" caf", "\xC3", "\xA9", " au", " lait"},
       {{" caf\xC3\xA9", {0, 1, 2}}, {" au", {3}}, {" lait", {4}}}},
      {"punctuation inside a word starts a piece of its own",
       "en",
       {" e", "-", "mail"},
       {{" e", {0}}, {"-mail", {1, 2}}}},
      {"a lone space joins what follows", "en", {" a", " ", "."}, {{" a", {0}}, {" .", {1, 2}}}},
      {"without spaces each character is a word",
       "zh",
       {"\xE4\xBD\xA0", "\xE5\xA5\xBD", "\xE3\x80\x82"},
       {{"\xE4\xBD\xA0", {0}}, {"\xE5\xA5\xBD\xE3\x80\x82", {1, 2}}}},
      {"without spaces, characters split over tokens",
       "ja",
       {"\xE4\xBD", "\xA0\xE5\xA5", "\xBD", "\xE3\x80\x82"},
       {{"\xE4\xBD\xA0", {0, 1}, 0, 1 + 1.0 / 3},
        {"\xE5\xA5\xBD\xE3\x80\x82", {1, 2, 3}, 1 + 1.0 / 3, 4}}},
      {"a token of two characters shares its time",
       "zh",
       {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE3\x80\x82"},
       {{"\xE4\xBD\xA0", {0}, 0, 0.5}, {"\xE5\xA5\xBD\xE3\x80\x82", {0, 1}, 0.5, 2}}},
      {"a mark stays with its letter",
       "th",
       {"\xE0\xB8\x81\xE0\xB9\x88\xE0\xB8\xB2"},
       {{"\xE0\xB8\x81\xE0\xB9\x88", {0}, 0, 2.0 / 3}, {"\xE0\xB8\xB2", {0}, 2.0 / 3, 1}}},
      {"a name amid Chinese stays one word",
       "zh",
       {"\xE5\x8E\xBB", " inst", "agram", "12", "\xE3\x80\x82"},
       {{"\xE5\x8E\xBB", {0}}, {" instagram12\xE3\x80\x82", {1, 2, 3, 4}}}},
      {"nothing", "en", {}, {}},
  };
  for (const auto& c : cases) {
    // Names the row in failure messages, since the assertions are shared by the whole table.
    SCOPED_TRACE(c.name);
    TestVocabulary v;
    std::map<std::string, int> ids;
    std::vector<int> tokens;
    for (const std::string& t : c.tokens) {
      // A string repeated within a row is added once and reuses its id.
      if (!ids.count(t)) ids[t] = v.add(t);
      tokens.push_back(ids[t]);
    }
    // Made only after the row's tokens are in the vocabulary.
    const Tokenizer tokenizer = v.tokenizer();
    const std::vector<WordTokens> got = groupWords(tokenizer, tokens, c.language);
    // Stops the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.words.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.words[i].text);
      EXPECT_EQ(got[i].indices, c.words[i].indices) << got[i].text;
      const Expected& e = c.words[i];
      // Allows for rounding, as shares such as 1/3 are reached by different arithmetic in the code
      // and in the table.
      EXPECT_DOUBLE_EQ(got[i].begin, e.begin >= 0 ? e.begin : e.indices.front()) << got[i].text;
      EXPECT_DOUBLE_EQ(got[i].end, e.end >= 0 ? e.end : e.indices.back() + 1) << got[i].text;
    }
  }
}

}  // namespace
}  // namespace whisper
