// The run sequence: from the command line to the exit status, with the one
// place where every failure ends.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace clipwright::driver {

inline constexpr const char* kUsageMessage =
    "usage: clipwright-speech <audio file> <locale> \xE2\x80\xA6";
inline constexpr const char* kNoSupportedLocaleMessage = "no supported locale";
inline constexpr const char* kOutOfMemoryMessage = "out of memory";
// The message for anything thrown that is neither an Error nor an
// std::exception, and so carries no text of its own.
inline constexpr const char* kUnexpectedFailureMessage = "an unexpected failure";

// The one place where the recognizer's configuration is fixed: no
// transcription or reporting options, and time ranges and confidences on the
// runs of every result.
std::shared_ptr<SpeechTranscriber> transcriber(Platform& platform, const Locale& locale);

// Never returns: ends the process with status 0 after the result event, or
// with status 1 after the error event of whatever failed. An interruption of
// the process (see Platform::onInterruption) is such a failure, whatever the
// run is waiting for at the time: "interrupted by SIGTERM".
Async<void> runSequence(Platform& platform, std::vector<std::string> arguments);

// Ends the process on its interruption `name` ("SIGTERM") through the same
// exit as any failure: the platform abandons its work, then one error
// event, "interrupted by SIGTERM", status 1. What Platform::onInterruption
// is given, whatever the program is waiting for at the time.
[[noreturn]] void endOnInterruption(Platform& platform, const std::string& name);

// The one way a failed run ends: the error event, then status 1. A failure
// to allocate, for the event too, still ends in one event ("out of memory").
[[noreturn]] void endWithError(Platform& platform, std::exception_ptr failure);

}  // namespace clipwright::driver
