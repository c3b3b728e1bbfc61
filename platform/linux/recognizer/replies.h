// How the processes the tool starts (the recognizer, its workers, the audio
// probe) send their frames back, and how they stay tied to their parent.
// Internal to the recognizer executable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace clipwright::linux_platform::speech {

// Every frame this process sends goes to one descriptor: the pipe it was
// started with (kRepliesDescriptor) until a forked worker sends its frames
// to a pipe of its own instead. Set by the process's one thread before it
// sends.
void sendRepliesTo(int fd);

// Writes the whole of `bytes` or ends the process: a reader that went away
// leaves nothing to do.
void send(const std::string& bytes);

// A `failed` frame: `error` at window `index`, its domain, code and text
// unchanged.
void sendFailure(std::uint64_t index, const Error& error);

// A `systemError` frame, built without allocating: memory may be what ran
// out.
void sendSystemError(int error);

// The process dies with its parent; false when the parent is already gone.
bool dieWithParent(pid_t parent);

// The exit status of a process the engine gave up in.
inline constexpr int kEngineGaveUp = 70;

}  // namespace clipwright::linux_platform::speech
