// A small vocabulary for tests: text tokens given as bytes, then eot and the
// special tokens a Whisper vocabulary has, then the 1501 timestamps, written
// as vocab.json and added_tokens.json spell them.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "whisper/tokenizer.h"

namespace whisper {

class TestVocabulary {
public:
  // The next text token's id.
  int add(const std::string& bytes) {
    tokens_.push_back(bytes);
    return static_cast<int>(tokens_.size()) - 1;
  }
  int eot() const { return static_cast<int>(tokens_.size()); }

  nlohmann::json vocab() const {
    nlohmann::json v = nlohmann::json::object();
    for (std::size_t i = 0; i < tokens_.size(); ++i) v[spelled(tokens_[i])] = i;
    v["<|endoftext|>"] = eot();
    return v;
  }

  nlohmann::json added() const {
    nlohmann::json a = nlohmann::json::object();
    int id = eot() + 1;
    for (const char* s : {"<|startoftranscript|>", "<|en|>", "<|de|>", "<|zh|>", "<|ja|>",
                          "<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                          "<|nocaptions|>", "<|notimestamps|>"})
      a[s] = id++;
    for (int i = 0; i <= 1500; ++i) {
      char text[16];
      std::snprintf(text, sizeof text, "<|%d.%02d|>", i / 50, i % 50 * 2);
      a[text] = id++;
    }
    return a;
  }

  Tokenizer tokenizer() const { return Tokenizer::parse(vocab().dump(), added().dump()); }

  // GPT-2's spelling: printable Latin-1 bytes as themselves, the others as
  // U+0100 onwards in byte order; as UTF-8.
  static std::string spelled(const std::string& bytes) {
    std::string out;
    for (unsigned char b : bytes) {
      unsigned c = b;
      if (!((b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE)) {
        c = 256;
        for (unsigned k = 0; k < b; ++k)
          if (!((k >= 0x21 && k <= 0x7E) || (k >= 0xA1 && k <= 0xAC) || k >= 0xAE)) ++c;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

private:
  std::vector<std::string> tokens_;
};

}  // namespace whisper
