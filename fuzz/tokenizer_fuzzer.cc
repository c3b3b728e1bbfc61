// The Whisper tokenizer reader over arbitrary bytes: vocab.json's text, a NUL,
// then added_tokens.json's. Besides not crashing, a failure must be the
// tokenizer's error naming one of the two files, and a vocabulary that
// loads must hold what decoding relies on unchecked: every text token below
// eot, the specials below the 1501 consecutive timestamps that end the ids.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "whisper/error.h"
#include "whisper/tokenizer.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "tokenizer_fuzzer: %s\n", what);
  std::abort();
}

void check(const whisper::Tokenizer& t) {
  const int eot = t.eot(), begin = t.timestampBegin();
  if (eot < 0 || eot >= begin) fault("eot not below the timestamps");
  if (t.size() != begin + 1501) fault("ids do not end with the last timestamp");
  if (t.special("<|30.00|>") != begin + 1500) fault("timestamps not consecutive");
  if (!t.special("<|startoftranscript|>") || !t.special("<|transcribe|>") ||
      !t.special("<|notimestamps|>"))
    fault("a special token decoding needs is missing");
  if (t.noSpeech() <= eot || t.noSpeech() >= t.size()) fault("no-speech token not special");
  for (int id = -1; id <= t.size(); ++id) {
    if (t.isText(id) != (id >= 0 && id < eot)) fault("isText disagrees with eot");
    if (t.isTimestamp(id) != (id >= begin && id < t.size())) fault("isTimestamp out of range");
    if (!t.isText(id) && !t.bytes(id).empty()) fault("a special token has bytes");
  }
  // Decoding any token's bytes gives UTF-8 that decodes again unchanged.
  std::string all;
  for (int id = 0; id < eot; ++id) all += t.bytes(id);
  const std::string text = whisper::toUtf8(all);
  if (whisper::toUtf8(text) != text) fault("decoded text is not well-formed UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view vocab = input.substr(0, nul);
  const std::string_view added = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  try {
    check(whisper::Tokenizer::parse(vocab, added));
  } catch (const whisper::Error& e) {
    const std::string_view message = e.what();
    if (e.code() != whisper::ErrorCode::kTokenizerInvalid) fault("an error with another code");
    if (message.rfind("vocab.json: ", 0) != 0 && message.rfind("added_tokens.json: ", 0) != 0)
      fault("an error that names neither file");
  }
  return 0;
}
