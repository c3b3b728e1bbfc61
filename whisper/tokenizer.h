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

  // The bytes a text token stands for; may be part of a UTF-8 sequence.
  // Empty for special and timestamp tokens.
  const std::string& bytes(int token) const;
  bool isText(int token) const;  // below eot
  bool isTimestamp(int token) const;
  int timestampBegin() const;  // <|0.00|>
  // A special token by its text, "<|en|>", "<|notimestamps|>".
  std::optional<int> special(std::string_view text) const;

private:
  std::vector<std::string> bytes_;
  std::unordered_map<std::string, int> special_;
  int eot_ = 0;
  int timestampBegin_ = 0;
};

}  // namespace whisper
