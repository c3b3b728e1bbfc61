/*
 * Groups token ids into words with positions on the token axis. Token bytes are first decoded into
 * pieces of whole characters, which are then either joined at spaces or cut into graphemes,
 * depending on the language. Both routes yield a list of Piece values, whose punctuation is merged
 * in place before they are converted to WordTokens. Texts stay in UTF-32 until that last step, so
 * that one element is one code point and offsets can be compared directly.
 */
#include "whisper/words.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <memory>

namespace whisper {
namespace {

// The reference's marks (its word timestamps' defaults).
constexpr std::u32string_view kPrepended = U"\"'\u201c\u00a1\u00bf([{-";
// These hold no space, and closing marks are matched unstripped, so a mark with a space before it
// does not count as closing.
constexpr std::u32string_view kAppended = U"\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";
// Matched as a substring, so order matters: "()" is found here as one run, while ")(" is not.
constexpr std::u32string_view kAsciiPunctuation = U"!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// Covers the whitespace Python's strip() removes, including 0x1C to 0x1F, which std::isspace
// leaves out in the C locale.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Returns a view into the caller's characters, so they must outlive it. A text of spaces alone
// becomes empty, and within() finds the empty string in any set; that is how a lone space passes
// as punctuation and as an opening mark.
std::u32string_view strip(std::u32string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Python's `part in whole` for strings: a substring, the empty one included.
bool within(std::u32string_view part, std::u32string_view whole) {
  return whole.find(part) != std::u32string_view::npos;
}

// Encodes by range, one to four bytes per code point. U+4F60 takes the third branch: 0xE0|4,
// 0x80|0x3D, 0x80|0x20, giving E4 BD A0. Grapheme placement relies on these lengths matching the
// token bytes.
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

// A word in the making. Its indices ascend; an empty list marks a piece whose content was moved
// into a neighbour, and its begin and end of 0 then mean nothing.
struct Piece {
  std::u32string text;
  std::vector<int> indices;
  double begin = 0, end = 0;  // as WordTokens'
};

// Joins the bytes of the chosen tokens before decoding, because a character may be split over
// tokens: C3 and A9 mean nothing apart but are é together.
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
  // The whole text decoded at once is the yardstick: it tells a replacement character caused by
  // cutting too early from one that is really in the text.
  const std::u32string full = decoded(tokenizer, tokens, all);

  std::vector<Piece> pieces;
  Piece current;
  // Code points of `full` covered by finished pieces, so offset + bad is the place in `full` of
  // the first replacement character in the current piece.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    current.indices.push_back(static_cast<int>(i));
    current.text = decoded(tokenizer, tokens, current.indices);
    const std::size_t bad = current.text.find(U'\uFFFD');
    // With é split as C3 | A9, the first token decodes to U+FFFD where `full` has é, so it is held
    // back; adding the second token completes the piece. The size test must come before the
    // indexing.
    if (bad == std::u32string::npos || offset + bad >= full.size() ||
        full[offset + bad] == U'\uFFFD') {
      offset += current.text.size();
      current.begin = current.indices.front();
      current.end = current.indices.back() + 1;
      pieces.push_back(std::move(current));
      current = Piece{};
    }
  }
  // Tokens still held back at the end become a last piece, so none is lost.
  if (!current.indices.empty()) {
    current.begin = current.indices.front();
    current.end = current.indices.back() + 1;
    pieces.push_back(std::move(current));
  }
  return pieces;
}

// Builds words from whole-character pieces: " Dash" and "wood" become one word, while "." after "
// Mr" starts its own and is left for mergePunctuation to attach. A piece is judged as non-text by
// its first token alone.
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
      // Pieces come in token order, so only the end moves; begin stays at the word's first token.
      words.back().end = piece.end;
    }
  }
  return words;
}

// Each piece cut into its graphemes (ICU's character boundaries). A
// grapheme's place on the tokens follows its bytes, each token's bytes
// sharing it evenly; its tokens are those its bytes lie in.
std::vector<Piece> splitOnGraphemes(const Tokenizer& tokenizer, std::span<const int> tokens) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::vector<Piece> out;
  for (Piece& piece : splitOnCharacters(tokenizer, tokens)) {
    std::vector<std::u32string> parts;
    // If ICU gave no iterator, `parts` stays empty and the size check below keeps the piece whole,
    // so `graphemes` is not touched after a failure.
    if (U_SUCCESS(status)) {
      const icu::UnicodeString text =
          icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(piece.text.data()),
                                        static_cast<int32_t>(piece.text.size()));
      graphemes->setText(text);
      for (int32_t from = graphemes->first(), to = graphemes->next();
           to != icu::BreakIterator::DONE; from = to, to = graphemes->next()) {
        // ICU's boundaries count UTF-16 units, and a character beyond U+FFFF takes two, so the
        // length in code points has to be counted separately.
        const int32_t count = text.countChar32(from, to - from);
        std::u32string part(static_cast<std::size_t>(count), U'\0');
        // The buffer fits exactly, with no room for a terminator; ICU reports that as a warning,
        // not an error.
        UErrorCode partStatus = U_ZERO_ERROR;
        text.tempSubStringBetween(from, to).toUTF32(reinterpret_cast<UChar32*>(part.data()), count,
                                                    partStatus);
        parts.push_back(std::move(part));
      }
    }
    // Each byte of the piece: its token, and its place [start, end).
    struct Byte {
      int token;
      double start, end;
    };
    std::vector<Byte> bytes;
    for (int i : piece.indices) {
      // For token 1 with three bytes, the places are [1, 1.33), [1.33, 1.67) and [1.67, 2). A
      // token without bytes adds nothing, so n is not used as a divisor when it is 0.
      const double n = static_cast<double>(tokenizer.bytes(tokens[i]).size());
      for (std::size_t o = 0; o < tokenizer.bytes(tokens[i]).size(); ++o)
        bytes.push_back({i, i + static_cast<double>(o) / n, i + static_cast<double>(o + 1) / n});
    }
    // Re-encoding shows whether graphemes can be mapped back to bytes: a stray byte decoded as
    // U+FFFD would take three bytes instead of one, and the running offsets would drift.
    std::size_t partBytes = 0;
    for (const std::u32string& part : parts) partBytes += toUtf8(part).size();
    // One grapheme, or bytes that do not decode as they are: the whole piece.
    if (parts.size() <= 1 || partBytes != bytes.size()) {
      out.push_back(std::move(piece));
      continue;
    }
    std::size_t at = 0;
    for (std::u32string& part : parts) {
      // Taken before the text is moved out. It is at least 1, so at + length - 1 below is a valid
      // byte.
      const std::size_t length = toUtf8(part).size();
      Piece p{std::move(part), {}, bytes[at].start, bytes[at + length - 1].end};
      // Bytes are in token order, so comparing with the last index is enough to list a token once.
      for (std::size_t k = at; k < at + length; ++k)
        if (p.indices.empty() || p.indices.back() != bytes[k].token)
          p.indices.push_back(bytes[k].token);
      at += length;
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Moves marks into neighbouring words and leaves emptied pieces in place until the end, so
// positions stay valid during both passes. Opening marks go first; the word they join then starts
// with their space and cannot be taken for a closing mark.
void mergePunctuation(std::vector<Piece>& words) {
  const auto moveInto = [](Piece& from, Piece& to, bool before) {
    // An emptied piece carries begin 0, and taking the minimum with it would pull the target back
    // to the start.
    if (!from.indices.empty()) {
      if (to.indices.empty()) {
        to.begin = from.begin, to.end = from.end;
      } else {
        to.begin = std::min(to.begin, from.begin);
        to.end = std::max(to.end, from.end);
      }
    }
    if (before) {
      to.text = from.text + to.text;
      to.indices.insert(to.indices.begin(), from.indices.begin(), from.indices.end());
      // Two graphemes of one token both list it, so joining them can put equal indices side by
      // side; unique removes the repeat.
      to.indices.erase(std::unique(to.indices.begin(), to.indices.end()), to.indices.end());
    } else {
      to.text += from.text;
      to.indices.insert(to.indices.end(), from.indices.begin(), from.indices.end());
      to.indices.erase(std::unique(to.indices.begin(), to.indices.end()), to.indices.end());
    }
    from = Piece{};
  };
  // Opening marks (with their space) join the word after, last to first.
  if (words.size() >= 2) {
    // The word that receives marks. It stays put while marks are moved, so several in a row gather
    // on the same word.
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
    // `i` does not advance after a move, so in `hi`, `"`, `.` both marks end up on the first word.
    if ((words[i].text.empty() || words[i].text.back() != U' ') && within(words[j].text, kAppended))
      moveInto(words[j], words[i], false);
    else
      i = j;
  }
  // Also drops pieces whose tokens decoded to no text.
  std::erase_if(words, [](const Piece& w) { return w.text.empty(); });
}

// Whether `c` belongs to a script written without spaces between words.
bool spacelessScript(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(static_cast<UChar32>(c), &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_MYANMAR:
      return true;
    // ASCII digits belong to the script Common and land here, so "12" can join a run of letters.
    default:
      return false;
  }
}

// Graphemes as words, but a run of letters or digits of a script written
// with spaces (a name or a number amid Chinese) stays one word, as the rule
// for spaced languages would make it.
std::vector<Piece> joinSpacedRuns(std::vector<Piece> graphemes) {
  std::vector<Piece> words;
  bool open = false;  // the last word takes letters of a spaced script
  for (Piece& g : graphemes) {
    // Empty text is treated as a space, which avoids reading a first character that is not there.
    const char32_t first = g.text.empty() ? U' ' : g.text.front();
    const bool space = isSpace(first);
    const bool letters = !space && !spacelessScript(first) &&
                         !within(strip(g.text), kAsciiPunctuation) && !within(g.text, kAppended) &&
                         !within(g.text, kPrepended);
    // For 去 followed by " instagram12", the space becomes a new word and opens the run, then the
    // letters and digits are added to it one by one. 去 itself does not open a run.
    if (letters && open && !words.empty()) {
      Piece& w = words.back();
      w.text += g.text;
      for (int i : g.indices)
        if (w.indices.back() != i) w.indices.push_back(i);
      w.end = g.end;
    } else {
      words.push_back(std::move(g));
    }
    open = letters || space;
  }
  return words;
}

// Compares exact codes; another spelling, such as upper case, selects splitting at spaces.
bool spacelessLanguage(std::string_view language) {
  for (std::string_view code : {"zh", "ja", "th", "lo", "my", "yue"})
    if (language == code) return true;
  return false;
}

}  // namespace

// Chooses the splitting by language, then merges punctuation in both cases. Returned indices refer
// to positions in `tokens`, not token ids, and an empty span gives an empty result.
std::vector<WordTokens> groupWords(const Tokenizer& tokenizer, std::span<const int> tokens,
                                   std::string_view language) {
  std::vector<Piece> words = spacelessLanguage(language)
                                 ? joinSpacedRuns(splitOnGraphemes(tokenizer, tokens))
                                 : splitOnSpaces(tokenizer, tokens);
  mergePunctuation(words);
  std::vector<WordTokens> out;
  out.reserve(words.size());
  for (Piece& w : words) out.push_back({toUtf8(w.text), std::move(w.indices), w.begin, w.end});
  return out;
}

}  // namespace whisper
