// What the tool and its recognizer process agree on besides the frames:
// where the executable is and which failures come from the system.
// Internal to the speech piece.
#pragma once

#include <cerrno>
#include <string>

namespace clipwright::linux_platform::speech {

// The executable's name, beside the tool in a build tree and under
// lib/clipwright-speech/ once installed.
inline constexpr const char* kRecognizerName = "clipwright-speech-recognizer";

// Failures that come from the system rather than from the model's files.
inline bool isSystemCause(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

}  // namespace clipwright::linux_platform::speech
