#include "whisper/words.h"

#include <algorithm>

namespace whisper {
namespace {

// The reference's marks (its word timestamps' defaults).
constexpr std::u32string_view kPrepended = U"\"'\u201c\u00a1\u00bf([{-";
constexpr std::u32string_view kAppended = U"\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";
constexpr std::u32string_view kAsciiPunctuation = U"!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u32string_view strip(std::u32string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Python's `part in whole` for strings: a substring, the empty one included.
bool within(std::u32string_view part, std::u32string_view whole) {
  return whole.find(part) != std::u32string_view::npos;
}

std::string toUtf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct Piece {
  std::u32string text;
  std::vector<int> indices;
};

std::u32string decoded(const Tokenizer& tokenizer, std::span<const int> tokens,
                       const std::vector<int>& indices) {
  std::string bytes;
  for (int i : indices) bytes += tokenizer.bytes(tokens[i]);
  return codePoints(whisper::toUtf8(bytes));
}

// Pieces that decode to whole characters: a piece ends once its bytes decode
// without a replacement character, or with one the whole text has too.
std::vector<Piece> splitOnCharacters(const Tokenizer& tokenizer, std::span<const int> tokens) {
  std::vector<int> all(tokens.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  const std::u32string full = decoded(tokenizer, tokens, all);

  std::vector<Piece> pieces;
  Piece current;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    current.indices.push_back(static_cast<int>(i));
    current.text = decoded(tokenizer, tokens, current.indices);
    const std::size_t bad = current.text.find(U'\uFFFD');
    if (bad == std::u32string::npos || offset + bad >= full.size() ||
        full[offset + bad] == U'\uFFFD') {
      offset += current.text.size();
      pieces.push_back(std::move(current));
      current = Piece{};
    }
  }
  if (!current.indices.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::vector<Piece> splitOnSpaces(const Tokenizer& tokenizer, std::span<const int> tokens) {
  std::vector<Piece> words;
  for (Piece& piece : splitOnCharacters(tokenizer, tokens)) {
    const bool special = !tokenizer.isText(tokens[piece.indices.front()]);
    const bool withSpace = !piece.text.empty() && piece.text.front() == U' ';
    const bool punctuation = within(strip(piece.text), kAsciiPunctuation);
    if (special || withSpace || punctuation || words.empty()) {
      words.push_back(std::move(piece));
    } else {
      words.back().text += piece.text;
      words.back().indices.insert(words.back().indices.end(), piece.indices.begin(),
                                  piece.indices.end());
    }
  }
  return words;
}

void mergePunctuation(std::vector<Piece>& words) {
  const auto moveInto = [](Piece& from, Piece& to, bool before) {
    if (before) {
      to.text = from.text + to.text;
      to.indices.insert(to.indices.begin(), from.indices.begin(), from.indices.end());
    } else {
      to.text += from.text;
      to.indices.insert(to.indices.end(), from.indices.begin(), from.indices.end());
    }
    from = Piece{};
  };
  // Opening marks (with their space) join the word after, last to first.
  if (words.size() >= 2) {
    std::size_t j = words.size() - 1;
    for (std::size_t i = words.size() - 1; i-- > 0;) {
      if (!words[i].text.empty() && words[i].text.front() == U' ' &&
          within(strip(words[i].text), kPrepended))
        moveInto(words[i], words[j], true);
      else
        j = i;
    }
  }
  // Closing marks join the word before, unless it ends with a space.
  for (std::size_t i = 0, j = 1; j < words.size(); ++j) {
    if ((words[i].text.empty() || words[i].text.back() != U' ') && within(words[j].text, kAppended))
      moveInto(words[j], words[i], false);
    else
      i = j;
  }
  std::erase_if(words, [](const Piece& w) { return w.text.empty(); });
}

bool spacelessLanguage(std::string_view language) {
  for (std::string_view code : {"zh", "ja", "th", "lo", "my", "yue"})
    if (language == code) return true;
  return false;
}

}  // namespace

std::vector<WordTokens> groupWords(const Tokenizer& tokenizer, std::span<const int> tokens,
                                   std::string_view language) {
  std::vector<Piece> words = spacelessLanguage(language) ? splitOnCharacters(tokenizer, tokens)
                                                         : splitOnSpaces(tokenizer, tokens);
  mergePunctuation(words);
  std::vector<WordTokens> out;
  out.reserve(words.size());
  for (Piece& w : words) out.push_back({toUtf8(w.text), std::move(w.indices)});
  return out;
}

}  // namespace whisper
