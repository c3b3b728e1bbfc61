// What the tool and its recognizer process agree on besides the frames: how
// an ended process is described, and which failures come from the system.
// Internal to the speech piece.
#pragma once

#include <cerrno>

#include "platform/linux/process/child_process.h"

namespace clipwright::linux_platform::speech {

// The executable's name, beside the tool in a build tree and under
// lib/clipwright-speech/ once installed.
inline constexpr const char* kRecognizerName = "clipwright-speech-recognizer";

// Failures that come from the system rather than from the model's files.
inline bool isSystemCause(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// How a process ended, in words (process/child_process.h).
using linux_platform::describeStatus;

}  // namespace clipwright::linux_platform::speech
