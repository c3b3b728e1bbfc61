// The model's byte-level BPE vocabulary, read for decoding only: token id to
// bytes (vocab.json's GPT-2 byte-to-unicode spelling undone), the special
// tokens (added_tokens.json) by text, and which ids are timestamps.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace whisper {

class Tokenizer {
public:
  // Reads `dir`'s vocab.json and added_tokens.json. Throws
  // Error(kTokenizerInvalid) naming the file.
  static Tokenizer load(const std::filesystem::path& dir);

  // The same from the two files' text; `vocabName` and `addedName` name them
  // in errors. Every id is checked (in range, used once across both files),
  // and so are the special tokens decoding needs: <|endoftext|>,
  // <|startoftranscript|>, <|transcribe|>, <|notimestamps|>, the no-speech
  // token and the 1501 timestamps <|0.00|> ... <|30.00|> on consecutive ids.
  static Tokenizer parse(std::string_view vocabJson, std::string_view addedJson,
                         const std::string& vocabName = "vocab.json",
                         const std::string& addedName = "added_tokens.json");

  // The bytes a text token stands for; may be part of a UTF-8 sequence.
  // Empty for special and timestamp tokens.
  const std::string& bytes(int token) const;
  bool isText(int token) const;  // below eot
  bool isTimestamp(int token) const;
  int timestampBegin() const;  // <|0.00|>
  // A special token by its text, "<|en|>", "<|notimestamps|>".
  std::optional<int> special(std::string_view text) const;

  int eot() const { return eot_; }
  // <|nospeech|> in newer vocabularies, <|nocaptions|> in older ones.
  int noSpeech() const { return noSpeech_; }
  // One past the highest id either file names.
  int size() const { return static_cast<int>(bytes_.size()); }
  // The bytes of the text tokens among `tokens`, in order (others add none).
  std::string join(const std::vector<int>& tokens) const;

private:
  std::vector<std::string> bytes_;
  std::unordered_map<std::string, int> special_;
  int eot_ = 0;
  int timestampBegin_ = 0;
  int noSpeech_ = 0;
};

// `bytes` as UTF-8 text, each ill-formed part replaced by U+FFFD as Python's
// bytes.decode("utf-8", "replace") does (one per maximal ill-formed subpart),
// so that text matches the reference tokenizer's byte for byte.
std::string toUtf8(std::string_view bytes);

// The code points of well-formed UTF-8 `text`.
std::u32string codePoints(std::string_view text);

}  // namespace whisper
