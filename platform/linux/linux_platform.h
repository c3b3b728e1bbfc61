// The real platform on Linux: FFmpeg for audio, Whisper for recognition,
// ICU for locales, the model inventory for assets, fd 1 for events, _exit.
#pragma once

#include <memory>

#include "platform/linux/standard_output.h"
#include "platform/platform.h"

namespace clipwright::linux_platform {

// Makes descriptors 0, 1 and 2 open (on /dev/null where one is closed), so
// that no file the process opens later can become its standard output;
// ignores SIGPIPE so that a reader going away cannot kill the process, and
// SIGXFSZ so that a file size limit fails a write instead; gives SIGCHLD
// its default disposition, whatever the host left it; blocks the
// signals that ask the process to end (SIGTERM, SIGINT, SIGHUP), to be
// taken through one signalfd by the main loop and by the writer of standard
// output; gives every thread started later a stack of at least 8 MiB,
// whatever RLIMIT_STACK says; makes an exception that nothing catches end in
// one error event; and silences the libraries' own logging. Called first,
// on the main thread, before any other thread exists: every thread inherits
// the blocked signals from the thread that starts it.
void prepareProcess();

// The writer of the process's standard output that prepareProcess made:
// every event of the process goes through it.
LineWriter& standardOutput();

std::unique_ptr<Platform> makeLinuxPlatform(Executor mainExecutor);

}  // namespace clipwright::linux_platform
