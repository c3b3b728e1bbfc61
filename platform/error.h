// Errors as they travel from the place of failure to the one catch point that
// prints them. The message is built where the failure happens ("context:
// cause") and is never inspected on the way; code paths branch on the domain
// and code only.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace clipwright {

class Error : public std::exception {
public:
  Error(std::string domain, std::int64_t code, std::string message)
      : domain_(std::move(domain)), code_(code), message_(std::move(message)) {}

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  // The text shown to the user; for errors raised by the tool itself this is
  // exactly the message it was made with.
  const std::string& localizedDescription() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

private:
  std::string domain_;
  std::int64_t code_;
  std::string message_;
};

// Domains. The tool's own errors use "clipwright"; each platform piece has its
// own so a caller could tell them apart without reading the text.
inline constexpr const char* kToolDomain = "clipwright";
inline constexpr const char* kAudioDomain = "clipwright.audio";
inline constexpr const char* kSpeechDomain = "clipwright.speech";
inline constexpr const char* kAssetDomain = "clipwright.assets";

}  // namespace clipwright
