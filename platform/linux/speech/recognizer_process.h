// What the tool and its recognizer process agree on besides the frames: how
// an ended process is described, and which failures come from the system.
// Internal to the speech piece.
#pragma once

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace clipwright::linux_platform::speech {

// The executable's name, beside the tool in a build tree and under
// lib/clipwright-speech/ once installed.
inline constexpr const char* kRecognizerName = "clipwright-speech-recognizer";

// Failures that come from the system rather than from the model's files.
inline bool isSystemCause(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// "exit status 1", "Segmentation fault", "Killed": how a process ended, as
// waitpid reported it.
inline std::string describeStatus(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return name ? name : "signal " + std::to_string(WTERMSIG(status));
  }
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

}  // namespace clipwright::linux_platform::speech
