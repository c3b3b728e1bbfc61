#include "whisper/tokenizer.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "whisper/error.h"

namespace whisper {
namespace {

// No vocabulary comes near this; a larger id is a damaged file, not a reason
// to allocate gigabytes.
constexpr long long kMaxTokenId = 1 << 20;
constexpr int kTimestampCount = 1501;  // <|0.00|> ... <|30.00|>, 0.02 s apart

[[noreturn]] void invalid(const std::string& file, const std::string& cause) {
  throw Error(ErrorCode::kTokenizerInvalid, file + ": " + cause);
}

// The code point at `i` in `s`, moving `i` past it; negative for an
// ill-formed sequence, which `i` then moves past as its maximal subpart
// (so that each becomes one U+FFFD, as the Unicode standard recommends).
UChar32 nextCodePoint(std::string_view s, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t length = s.size();
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  return c;
}

// GPT-2's spelling of bytes as printable characters: the printable Latin-1
// bytes stand for themselves, the other 68 for U+0100 onwards in byte order.
// Returns the byte a code point spells, or -1.
const std::array<int, 324>& unicodeToByte() {
  static const std::array<int, 324> table = [] {
    std::array<int, 324> t;
    t.fill(-1);
    int next = 256;
    for (int byte = 0; byte < 256; ++byte) {
      const bool printable =
          (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) || (byte >= 0xAE);
      t[printable ? byte : next++] = byte;
    }
    return t;
  }();
  return table;
}

// A vocab.json key back to the bytes it spells, or nullopt when a character
// is not in the byte alphabet. (The multilingual vocabulary has one empty
// token, 50256.)
std::optional<std::string> spelledBytes(std::string_view key) {
  std::string out;
  std::size_t i = 0;
  while (i < key.size()) {
    const UChar32 c = nextCodePoint(key, i);
    const auto& table = unicodeToByte();
    if (c < 0 || static_cast<std::size_t>(c) >= table.size() || table[c] < 0) return std::nullopt;
    out.push_back(static_cast<char>(table[c]));
  }
  return out;
}

// One entry of a token-to-id object: the id, or none when the value is not
// an integer.
struct Entry {
  std::string key;
  std::optional<long long> id;
};

// Reads a JSON object's entries as they stream past (a vocabulary's 50000
// entries take a third of the time a document of them would), in the order
// of their keys, a key given twice keeping its last value, as the document
// would hold them. Values other than integers are marked, nested ones
// skipped.
class EntryReader final : public nlohmann::json_sax<nlohmann::json> {
public:
  std::vector<Entry> entries;
  bool object = false;

  bool null() override { return value(std::nullopt); }
  bool boolean(bool) override { return value(std::nullopt); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override {
    constexpr auto kLargest = std::numeric_limits<long long>::max();
    return value(v > static_cast<number_unsigned_t>(kLargest) ? kLargest
                                                              : static_cast<long long>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
  bool string(string_t&) override { return value(std::nullopt); }
  bool binary(binary_t&) override { return value(std::nullopt); }
  bool start_object(std::size_t) override {
    if (depth_++ == 0) {
      object = true;
      return true;
    }
    return depth_ == 2 ? value(std::nullopt) : true;
  }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return depth_++ == 1 ? value(std::nullopt) : true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    if (depth_ == 1) entries.push_back({std::move(k), std::nullopt});
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // Sorted by key, the last of equal keys kept.
  void settle() {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::vector<Entry> kept;
    kept.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (i + 1 == entries.size() || entries[i + 1].key != entries[i].key)
        kept.push_back(std::move(entries[i]));
    entries = std::move(kept);
  }

private:
  bool value(std::optional<long long> id) {
    if (depth_ == 1 && !entries.empty()) entries.back().id = id;
    return true;
  }
  int depth_ = 0;
};

std::vector<Entry> parseObject(std::string_view text, const std::string& file) {
  EntryReader reader;
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  if (!parsed) invalid(file, "not valid JSON");
  if (!reader.object) invalid(file, "not a JSON object of token to id");
  reader.settle();
  return std::move(reader.entries);
}

bool hasKey(const std::vector<Entry>& entries, const std::string& key) {
  return std::binary_search(entries.begin(), entries.end(), Entry{key, std::nullopt},
                            [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

int checkedId(const Entry& entry, const std::string& file) {
  if (!entry.id) invalid(file, "the id of \"" + entry.key + "\" is not an integer");
  const long long id = *entry.id;
  if (id < 0 || id >= kMaxTokenId)
    invalid(file, "the id " + std::to_string(id) + " of \"" + entry.key + "\" is out of range");
  return static_cast<int>(id);
}

std::string timestampText(int index) {
  char text[16];
  std::snprintf(text, sizeof text, "<|%d.%02d|>", index / 50, index % 50 * 2);
  return text;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Descriptors or memory that ran out say nothing of the file.
    const int opened = errno;
    const bool system = opened == EMFILE || opened == ENFILE || opened == ENOMEM;
    invalid(path.string(), system ? std::string("cannot be opened: ") + std::strerror(opened)
                                  : "cannot be opened");
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) invalid(path.string(), "cannot be read");
  return std::move(text).str();
}

}  // namespace

std::string toUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t at = i;
    if (nextCodePoint(bytes, i) < 0)
      out.append("\xEF\xBF\xBD");
    else
      out.append(bytes.substr(at, i - at));
  }
  return out;
}

std::u32string codePoints(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const UChar32 c = nextCodePoint(text, i);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

Tokenizer Tokenizer::load(const std::filesystem::path& dir) {
  const std::filesystem::path vocab = dir / "vocab.json";
  const std::filesystem::path added = dir / "added_tokens.json";
  return parse(readFile(vocab), readFile(added), vocab.string(), added.string());
}

Tokenizer Tokenizer::parse(std::string_view vocabJson, std::string_view addedJson,
                           const std::string& vocabName, const std::string& addedName) {
  const std::vector<Entry> vocab = parseObject(vocabJson, vocabName);
  const std::vector<Entry> added = parseObject(addedJson, addedName);

  Tokenizer t;
  std::vector<bool> used;
  const auto claim = [&](int id, const std::string& key, const std::string& file) {
    if (static_cast<std::size_t>(id) >= used.size()) {
      used.resize(id + 1, false);
      t.bytes_.resize(id + 1);
    }
    if (used[id])
      invalid(file, "the id " + std::to_string(id) + " of \"" + key + "\" is used twice");
    used[id] = true;
  };

  // Special tokens may sit in either file (<|endoftext|> is in vocab.json).
  const auto isSpecialText = [](const std::string& key) {
    return key.size() >= 4 && key.rfind("<|", 0) == 0 && key.compare(key.size() - 2, 2, "|>") == 0;
  };
  for (const Entry& entry : added) {
    const std::string& key = entry.key;
    const int id = checkedId(entry, addedName);
    claim(id, key, addedName);
    if (!t.special_.emplace(key, id).second) invalid(addedName, "\"" + key + "\" is named twice");
  }
  for (const Entry& entry : vocab) {
    const std::string& key = entry.key;
    const int id = checkedId(entry, vocabName);
    claim(id, key, vocabName);
    if (isSpecialText(key)) {
      if (!t.special_.emplace(key, id).second)
        invalid(vocabName, "\"" + key + "\" is also in " + addedName);
      continue;
    }
    std::optional<std::string> bytes = spelledBytes(key);
    if (!bytes)
      invalid(vocabName,
              "the token " + std::to_string(id) + " is not spelled in the byte alphabet");
    t.bytes_[id] = std::move(*bytes);
  }

  const auto require = [&](const char* text) {
    const auto it = t.special_.find(text);
    if (it == t.special_.end()) invalid(addedName, std::string("no special token ") + text);
    return it->second;
  };
  t.eot_ = require("<|endoftext|>");
  require("<|startoftranscript|>");
  require("<|transcribe|>");
  require("<|notimestamps|>");
  if (auto it = t.special_.find("<|nospeech|>"); it != t.special_.end())
    t.noSpeech_ = it->second;
  else
    t.noSpeech_ = require("<|nocaptions|>");
  t.timestampBegin_ = require("<|0.00|>");
  for (int i = 1; i < kTimestampCount; ++i) {
    const std::string text = timestampText(i);
    const auto it = t.special_.find(text);
    if (it == t.special_.end() || it->second != t.timestampBegin_ + i)
      invalid(addedName, "the timestamp " + text + " is missing or not at id " +
                             std::to_string(t.timestampBegin_ + i));
  }
  if (t.timestampBegin_ + kTimestampCount != t.size())
    invalid(addedName, "ids go past the last timestamp <|30.00|>");
  for (int id = 0; id < t.eot_; ++id)
    if (!used[id]) invalid(vocabName, "no text token has the id " + std::to_string(id));
  for (const auto& [text, id] : t.special_)
    if (id < t.eot_)
      invalid(hasKey(vocab, text) ? vocabName : addedName,
              "the special token " + text + " has a text token's id " + std::to_string(id));
  return t;
}

const std::string& Tokenizer::bytes(int token) const {
  static const std::string kNone;
  if (token < 0 || token >= eot_) return kNone;
  return bytes_[token];
}

bool Tokenizer::isText(int token) const { return token >= 0 && token < eot_; }

bool Tokenizer::isTimestamp(int token) const { return token >= timestampBegin_ && token < size(); }

int Tokenizer::timestampBegin() const { return timestampBegin_; }

std::optional<int> Tokenizer::special(std::string_view text) const {
  const auto it = special_.find(std::string(text));
  if (it == special_.end()) return std::nullopt;
  return it->second;
}

std::string Tokenizer::join(const std::vector<int>& tokens) const {
  std::string out;
  for (int token : tokens) out += bytes(token);
  return out;
}

}  // namespace whisper
