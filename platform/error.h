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

// Every domain of the tool's errors, and the codes of the core's own. The
// tool's own errors use "clipwright"; each platform piece has its own domain
// so a caller could tell them apart without reading the text. The codes of
// the Linux platform's domains are in platform/linux/error_codes.h.
inline constexpr const char* kToolDomain = "clipwright";
inline constexpr const char* kRuntimeDomain = "clipwright.runtime";  // codes: errno values
inline constexpr const char* kAudioDomain = "clipwright.audio";
inline constexpr const char* kSpeechDomain = "clipwright.speech";
inline constexpr const char* kAssetDomain = "clipwright.assets";
inline constexpr const char* kModelsDomain = "clipwright.models";  // the models command

// The text of an errno value, as strerror_r gives it: safe on any thread.
std::string systemMessage(int errnum);

// An error of a failed system call: code `errnum`, message "context: cause".
inline Error systemError(const char* domain, int errnum, const std::string& context) {
  return Error(domain, errnum, context + ": " + systemMessage(errnum));
}

namespace driver {
// Codes of kToolDomain.
inline constexpr int kUsageErrorCode = 2;
inline constexpr int kNoSupportedLocaleCode = 3;
inline constexpr int kInterruptedCode = 4;
}  // namespace driver

}  // namespace clipwright
