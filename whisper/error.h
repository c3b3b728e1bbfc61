// The library's one error type. The message is built where the failure is
// seen as "context: cause" and names the file at fault; callers branch on the
// code only.
#pragma once

#include <stdexcept>
#include <string>

namespace whisper {

enum class ErrorCode {
  kFileUnreadable = 1,    // a model file is missing or cannot be read or mapped
  kWeightsInvalid = 2,    // model.safetensors: header, offsets, dtypes or shapes
  kConfigInvalid = 3,     // config.json or generation_config.json
  kTokenizerInvalid = 4,  // vocab.json, added_tokens.json, special tokens
  kAudioInvalid = 5,      // samples the front end cannot take
};

class Error : public std::runtime_error {
public:
  Error(ErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ErrorCode code() const noexcept { return code_; }

private:
  ErrorCode code_;
};

}  // namespace whisper
