// Words from tokens, as the reference's word timestamps group them: tokens
// are first gathered into pieces that decode to whole characters (a
// character split over tokens stays whole); in languages written with spaces
// a piece that starts with a space, or is punctuation, starts a word and the
// others join the word before. In zh, ja, th, lo, my and yue, written
// without spaces, every grapheme is a word (the reference stops at pieces:
// a token of two characters would be one word), placed on the tokens by
// their bytes. Then punctuation joins its neighbour:
// opening marks the word after, closing marks the word before.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "whisper/tokenizer.h"

namespace whisper {

struct WordTokens {
  std::string text;          // UTF-8, with its leading space
  std::vector<int> indices;  // into the tokens given, in order
  // Where the word lies on the tokens, token i spanning [i, i + 1]: a whole
  // word from its first token's index to one past its last; a grapheme of a
  // token of several characters, a share of it.
  double begin = 0;
  double end = 0;
};

// Groups `tokens` (text tokens) into words for `language` (the model's code).
std::vector<WordTokens> groupWords(const Tokenizer& tokenizer, std::span<const int> tokens,
                                   std::string_view language);

}  // namespace whisper
